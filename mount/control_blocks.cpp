// The names of a mount: counted strings that the DCB owns.

#include "mount/control_blocks.h"

#include "base/caller_rights.h"

// AllocateCountedString: copies the zero-terminated Text into a new counted string. Two
// allocations (the structure and the buffer); when the second fails the first is freed. Takes no
// lock.
PUNICODE_STRING AllocateCountedString(PCWSTR Text) {
    // The text with its NUL must fit MaximumLength, a 16-bit byte count.
    const SIZE_T maxChars = MAXUSHORT / sizeof(WCHAR) - 1;
    SIZE_T chars = 0;
    while (chars <= maxChars && Text[chars] != L'\0') {
        chars++;
    }
    if (chars > maxChars) {
        return NULL;
    }
    PUNICODE_STRING string =
        (PUNICODE_STRING)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(UNICODE_STRING), PIVRA_POOL_TAG);
    if (string == NULL) {
        return NULL;
    }
    SIZE_T bufferSize = (chars + 1) * sizeof(WCHAR);
    string->Buffer = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, bufferSize, PIVRA_POOL_TAG);
    if (string->Buffer == NULL) {
        ExFreePoolWithTag(string, PIVRA_POOL_TAG);
        return NULL;
    }
    RtlCopyMemory(string->Buffer, Text, bufferSize);
    string->Length = (USHORT)(chars * sizeof(WCHAR));
    string->MaximumLength = (USHORT)bufferSize;
    return string;
}

// FreeCountedString: frees the buffer, then the structure. Takes no lock.
VOID FreeCountedString(PUNICODE_STRING String) {
    if (String == NULL) {
        return;
    }
    if (String->Buffer != NULL) {
        ExFreePoolWithTag(String->Buffer, PIVRA_POOL_TAG);
    }
    ExFreePoolWithTag(String, PIVRA_POOL_TAG);
}

// FreeDcbNames: frees the four names that exist and the owner's SID and nulls every pointer, so
// that a second call frees nothing. The caller is the only user of the names at this point (creation failing, or
// the devices being deleted); no lock is taken.
VOID FreeDcbNames(struct DCB* Dcb) {
    FreeCountedString(Dcb->MountPoint);
    Dcb->MountPoint = NULL;
    FreeCountedString(Dcb->SymbolicLinkName);
    Dcb->SymbolicLinkName = NULL;
    FreeCountedString(Dcb->DiskDeviceName);
    Dcb->DiskDeviceName = NULL;
    FreeCountedString(Dcb->UNCName);
    Dcb->UNCName = NULL;
    FreePivraSid(Dcb->OwnerSid);
    Dcb->OwnerSid = NULL;
}
