// Change reports: a path of a volume changed, for the directory watches of that volume.
#pragma once

#include "base/control_blocks.h"

// Reports a change of the FCB's own path (FILE_NOTIFY_CHANGE_* filter, FILE_ACTION_* action).
VOID PivraReportFcbChange(struct FCB* Fcb, ULONG Filter, ULONG Action);

// Reports a change of Path on the FCB's volume.
VOID PivraReportPathChange(struct FCB* Fcb, PUNICODE_STRING Path, ULONG Filter, ULONG Action);

// The last occurrence of Character among the first Limit characters of String (Limit is cut to the
// string's length): its index plus one in mode 1, its index in any other mode; 0 when Limit is 0 or
// the character is not there.
ULONG PivraFindLastChar(PCUNICODE_STRING String, WCHAR Character, ULONG Limit, ULONG Mode);
