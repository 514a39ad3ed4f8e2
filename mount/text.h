// Bounded text helpers for the fixed-size text fields of the mount records: nothing is read
// beyond the limit a caller gives, and every text written stays terminated.
#pragma once

#include "driver/kernel.h"

// The characters of Text before its terminator, at most Limit.
SIZE_T BoundedLength(PCWSTR Text, SIZE_T Limit);

// Appends up to Count characters of Text to the terminated text in Buffer (Capacity code units),
// cutting what does not fit; the buffer stays terminated.
VOID AppendCut(PWCHAR Buffer, SIZE_T Capacity, PCWSTR Text, SIZE_T Count);

// Copies a terminated text (read up to TextLimit characters) into a fixed field of Chars code
// units, cut so that the terminator fits.
VOID CopyField(wchar_t* Field, SIZE_T Chars, PCWSTR Text, SIZE_T TextLimit);

// "\DosDevices\", the start of every mount point, and its length in code units.
#define DOS_DEVICES_PREFIX L"\\DosDevices\\"
#define DOS_DEVICES_PREFIX_CHARS 12

// Whether the Chars code units of Text begin with "\DosDevices\" (case-sensitive).
BOOLEAN HasDosDevicesPrefix(PCWSTR Text, SIZE_T Chars);
