// Name routines of create and of the file control blocks.

#include "files/names.h"

#include "base/global.h"

// PivraNameStartsWith: an exact, case-sensitive prefix test on counted names. Reads only the
// characters the two lengths cover.
BOOLEAN PivraNameStartsWith(PCUNICODE_STRING Name, PCUNICODE_STRING Prefix) {
    if (Prefix == NULL || Prefix->Length == 0) {
        return TRUE;
    }
    if (Name == NULL || Name->Length < Prefix->Length) {
        return FALSE;
    }
    USHORT chars = Prefix->Length / sizeof(WCHAR);
    for (USHORT i = 0; i < chars; i++) {
        if (Name->Buffer[i] != Prefix->Buffer[i]) {
            return FALSE;
        }
    }
    return TRUE;
}

// PivraParentName: see the header. Reads the path up to its terminator.
NTSTATUS PivraParentName(PCWSTR Path, PWCHAR* Parent, PULONG ParentLengthBytes) {
    SIZE_T chars = 0;
    while (Path[chars] != L'\0') {
        chars++;
    }
    *Parent = NULL;
    *ParentLengthBytes = 0;
    if (chars == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (chars == 1 && Path[0] == L'\\') {
        return STATUS_ACCESS_DENIED;
    }
    BOOLEAN trailing = Path[chars - 1] == L'\\';
    SIZE_T searchEnd = trailing ? chars - 1 : chars;
    SIZE_T cut = 0;
    for (SIZE_T i = 0; i < searchEnd; i++) {
        if (Path[i] == L'\\') {
            cut = i;
        }
    }
    PWCHAR buffer = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, (chars + 1) * sizeof(WCHAR), PIVRA_POOL_TAG);
    if (buffer == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SIZE_T length = cut;
    if (length == 0) {
        buffer[0] = L'\\';
        length = 1;
    } else {
        RtlCopyMemory(buffer, Path, length * sizeof(WCHAR));
        if (trailing) {
            buffer[length++] = L'\\';
        }
    }
    buffer[length] = L'\0';
    *Parent = buffer;
    *ParentLengthBytes = (ULONG)(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// PivraFindChar: see the header. Reads only the characters the name's length covers.
LONG PivraFindChar(PCUNICODE_STRING Name, WCHAR Character) {
    if (Name == NULL || Name->Length < sizeof(WCHAR)) {
        return -1;
    }
    USHORT chars = Name->Length / sizeof(WCHAR);
    for (USHORT i = 0; i < chars; i++) {
        if (Name->Buffer[i] == Character) {
            return i;
        }
    }
    return -1;
}

// PivraLastSeparatorIndex: see the header. Reads only the characters the name's length covers.
LONG PivraLastSeparatorIndex(PCUNICODE_STRING Name) {
    LONG chars = Name->Length / sizeof(WCHAR);
    if (chars == 0) {
        return -1;
    }
    if (Name->Buffer[chars - 1] == L'\\') {
        chars--;
    }
    for (LONG i = chars - 1; i >= 0; i--) {
        if (Name->Buffer[i] == L'\\') {
            return i;
        }
    }
    return -1;
}

// PivraSameParent: see the header. Reads only the characters the names' lengths cover.
BOOLEAN PivraSameParent(PCUNICODE_STRING OldName, PCUNICODE_STRING NewName) {
    LONG oldIndex = PivraLastSeparatorIndex(OldName);
    if (oldIndex != PivraLastSeparatorIndex(NewName)) {
        return FALSE;
    }
    if (oldIndex <= 0) {
        return TRUE;
    }
    for (LONG i = 0; i < oldIndex; i++) {
        if (OldName->Buffer[i] != NewName->Buffer[i]) {
            return FALSE;
        }
    }
    return TRUE;
}
