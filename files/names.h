// Name routines of create and of the file control blocks.
#pragma once

#include "base/kernel.h"

// True when Prefix is absent or empty, or when Name is at least as long as Prefix and begins with
// its characters, compared exactly.
BOOLEAN PivraNameStartsWith(PCUNICODE_STRING Name, PCUNICODE_STRING Prefix);

// The parent of a terminated path, in a new pool block (PIVRA_POOL_TAG) of room for the path's
// length plus one character, terminated: the path up to its last backslash (a backslash at the end
// does not count), "\" when that leaves nothing, with a backslash appended when the path ended with
// one and the parent is longer than "\". STATUS_INVALID_PARAMETER for an empty path,
// STATUS_ACCESS_DENIED for "\" itself, STATUS_INSUFFICIENT_RESOURCES without memory.
NTSTATUS PivraParentName(PCWSTR Path, PWCHAR* Parent, PULONG ParentLengthBytes);

// The index of the first occurrence of Character in Name; -1 when there is none.
LONG PivraFindChar(PCUNICODE_STRING Name, WCHAR Character);

// The index, in UTF-16 units, of the last backslash of Name, one backslash at its end aside; -1 for
// an empty name, a lone "\" or a name without another backslash.
LONG PivraLastSeparatorIndex(PCUNICODE_STRING Name);

// Whether two paths have the same parent: their last separators are at the same index, and either
// that index is 0 or -1 or the units before it are equal (compared exactly).
BOOLEAN PivraSameParent(PCUNICODE_STRING OldName, PCUNICODE_STRING NewName);
