// Name routines of create and of the file control blocks.
#pragma once

#include "driver/kernel.h"

// True when Prefix is absent or empty, or when Name is at least as long as Prefix and begins with
// its characters, compared exactly.
BOOLEAN PivraNameStartsWith(PCUNICODE_STRING Name, PCUNICODE_STRING Prefix);
