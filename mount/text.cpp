// Bounded text helpers for the mount records.

#include "mount/text.h"

// BoundedLength: see the header.
SIZE_T BoundedLength(PCWSTR Text, SIZE_T Limit) {
    // Counts up to Limit even without a terminator, so a Limit of 0 returns 0 without reading
    // Text.
    SIZE_T length = 0;
    while (length < Limit && Text[length] != L'\0') {
        length++;
    }
    return length;
}

// AppendCut: see the header.
VOID AppendCut(PWCHAR Buffer, SIZE_T Capacity, PCWSTR Text, SIZE_T Count) {
    // The last code unit is kept for the terminator. A buffer with no terminator within Capacity -
    // 1 counts as full, so nothing is appended.
    SIZE_T used = BoundedLength(Buffer, Capacity - 1);
    for (SIZE_T i = 0; i < Count && Text[i] != L'\0' && used < Capacity - 1; i++) {
        Buffer[used++] = Text[i];
    }
    // used never passes Capacity - 1, so the terminator always fits.
    Buffer[used] = L'\0';
}

// CopyField: see the header.
VOID CopyField(wchar_t* Field, SIZE_T Chars, PCWSTR Text, SIZE_T TextLimit) {
    SIZE_T length = BoundedLength(Text, TextLimit);
    // Example: Chars 4 and the text "ABCDEF" keep 3 characters, so Field holds "ABC".
    if (length > Chars - 1) {
        length = Chars - 1;
    }
    RtlCopyMemory(Field, Text, length * sizeof(WCHAR));
    Field[length] = L'\0';
}

// HasDosDevicesPrefix: see the header.
BOOLEAN HasDosDevicesPrefix(PCWSTR Text, SIZE_T Chars) {
    const SIZE_T prefixBytes = DOS_DEVICES_PREFIX_CHARS * sizeof(WCHAR);
    // The length test comes first, so the prefix is compared only when Chars reaches 12.
    return Chars >= DOS_DEVICES_PREFIX_CHARS && RtlCompareMemory(Text, DOS_DEVICES_PREFIX, prefixBytes) == prefixBytes;
}

// IsDriveLetterText: see the header.
BOOLEAN IsDriveLetterText(PCWSTR Text, SIZE_T Chars) {
    SIZE_T length = BoundedLength(Text, Chars);
    return length >= 1 && length <= 3;
}

// BuildMountPointName: see the header.
VOID BuildMountPointName(PCWSTR Text, SIZE_T Chars, PWCHAR Name) {
    SIZE_T length = BoundedLength(Text, Chars);
    Name[0] = L'\0';
    // An empty text leaves Name empty, without the prefix.
    if (length == 0) {
        return;
    }
    AppendCut(Name, MOUNT_POINT_NAME_CHARS, DOS_DEVICES_PREFIX, DOS_DEVICES_PREFIX_CHARS);
    if (IsDriveLetterText(Text, length)) {
        // Example: "m:\" gives "\DosDevices\M:"; everything after the first character is dropped.
        WCHAR letter[3] = {RtlUpcaseUnicodeChar(Text[0]), L':', L'\0'};
        AppendCut(Name, MOUNT_POINT_NAME_CHARS, letter, 2);
    } else {
        AppendCut(Name, MOUNT_POINT_NAME_CHARS, Text, length);
    }
}
