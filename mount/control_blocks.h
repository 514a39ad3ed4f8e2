// The counted strings of a mount's names and their release with the DCB.
#pragma once

#include "base/control_blocks.h"

// A counted string and its buffer, from non-paged pool: the text and a terminating NUL, which
// Length excludes and MaximumLength includes. Null when either allocation fails or the text does
// not fit a counted string.
PUNICODE_STRING AllocateCountedString(PCWSTR Text);

// Frees a counted string made by AllocateCountedString, its buffer first; null is allowed.
VOID FreeCountedString(PUNICODE_STRING String);

// Frees the DCB's names (MountPoint, SymbolicLinkName, DiskDeviceName, UNCName, in that order)
// and nulls each pointer.
VOID FreeDcbNames(struct DCB* Dcb);
