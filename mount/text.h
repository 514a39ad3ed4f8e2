// Bounded text helpers for the fixed-size text fields of the mount records: nothing is read
// beyond the limit a caller gives, and every text written stays terminated.
#pragma once

#include "base/kernel.h"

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

// The room a mount point's name is built in, its terminator included: "\DosDevices\" and what the
// service gave, cut to fit. The name is the DCB's MountPoint and the mount entry's, and the key an
// unmount by mount point looks it up by.
#define MOUNT_POINT_NAME_CHARS 256

// Whether the Chars code units of a service's mount point text name a drive letter rather than a
// folder: one to three characters ("M", "M:", "M:\"). Nothing past a terminator counts.
BOOLEAN IsDriveLetterText(PCWSTR Text, SIZE_T Chars);

// Builds, into Name (MOUNT_POINT_NAME_CHARS code units, left terminated), the mount point name of
// the service's text Text of at most Chars code units (read no further, nor past a terminator):
// nothing for an empty text; "\DosDevices\" and the first character upper-cased with a colon for
// a drive letter; "\DosDevices\" and the text as given for a folder, cut to fit. Both the mount and
// the unmount by mount point build names this way, so that the same text finds the same mount.
VOID BuildMountPointName(PCWSTR Text, SIZE_T Chars, PWCHAR Name);
