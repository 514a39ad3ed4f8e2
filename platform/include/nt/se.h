// The security reference monitor, as far as the platform models it: the token object type.
#pragma once

#include "nt/ob.h"

// The object type of access tokens: handles to tokens are opened with it.
extern "C" POBJECT_TYPE* SeTokenObjectType;
