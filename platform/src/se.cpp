// The security reference monitor: the token object type. Tokens of processes and threads are not
// modelled yet; the type exists so that drivers can open token handles by type.

#include "ki.h"
#include "nt/se.h"

namespace {
_OBJECT_TYPE gTokenType{"Token", nullptr, nullptr};
POBJECT_TYPE gTokenTypePointer = &gTokenType;
}  // namespace

POBJECT_TYPE* SeTokenObjectType = &gTokenTypePointer;
