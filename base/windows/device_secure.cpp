// IoCreateDeviceSecure for the Windows build.
//
// The kit ships this routine in a static library rather than in the kernel, and its header maps
// the name to WdmlibIoCreateDeviceSecure; this file is that routine. It reads the SDDL string into
// a self-relative security descriptor, creates the device with IoCreateDevice, and sets the
// descriptor's DACL on the new device object through a kernel handle.
//
// The strings it reads are those that device objects use: "D:" with the flags P, AI, AR, then
// (type;flags;rights;;;sid) entries, type A (allow) or D (deny), flags among OI CI NP IO ID,
// rights as two-letter codes (GA GR GW GX, FA FR FW FX, RC SD WD WO) or a 0x hexadecimal mask, sid
// one of SY BA BU WD RC AU LS NS. Generic rights are mapped with the file mapping, which device
// objects use. The class GUID selects no registry override here: the string is the descriptor.
#include "base/kernel.h"

namespace {

constexpr ULONG kSddlTag = 'dSfV';

struct WellKnownSid {
    WCHAR Alias[2];
    UCHAR Authority;     // last byte of the big-endian identifier authority
    UCHAR SubAuthorityCount;
    ULONG SubAuthority[2];
};

constexpr WellKnownSid kSids[] = {
    {{L'S', L'Y'}, 5, 1, {18, 0}},    // LocalSystem               S-1-5-18
    {{L'B', L'A'}, 5, 2, {32, 544}},  // Builtin Administrators    S-1-5-32-544
    {{L'B', L'U'}, 5, 2, {32, 545}},  // Builtin Users             S-1-5-32-545
    {{L'W', L'D'}, 1, 1, {0, 0}},     // Everyone                  S-1-1-0
    {{L'R', L'C'}, 5, 1, {12, 0}},    // Restricted code           S-1-5-12
    {{L'A', L'U'}, 5, 1, {11, 0}},    // Authenticated users       S-1-5-11
    {{L'L', L'S'}, 5, 1, {19, 0}},    // Local service             S-1-5-19
    {{L'N', L'S'}, 5, 1, {20, 0}},    // Network service           S-1-5-20
};

struct Code {
    WCHAR Letters[2];
    ULONG Value;
};

constexpr Code kRights[] = {
    {{L'G', L'A'}, GENERIC_ALL},  {{L'G', L'R'}, GENERIC_READ},       {{L'G', L'W'}, GENERIC_WRITE},
    {{L'G', L'X'}, GENERIC_EXECUTE}, {{L'F', L'A'}, FILE_ALL_ACCESS}, {{L'F', L'R'}, FILE_GENERIC_READ},
    {{L'F', L'W'}, FILE_GENERIC_WRITE}, {{L'F', L'X'}, FILE_GENERIC_EXECUTE}, {{L'R', L'C'}, READ_CONTROL},
    {{L'S', L'D'}, DELETE},       {{L'W', L'D'}, WRITE_DAC},          {{L'W', L'O'}, WRITE_OWNER},
};

constexpr Code kAceFlags[] = {
    {{L'O', L'I'}, OBJECT_INHERIT_ACE},       {{L'C', L'I'}, CONTAINER_INHERIT_ACE},
    {{L'N', L'P'}, NO_PROPAGATE_INHERIT_ACE}, {{L'I', L'O'}, INHERIT_ONLY_ACE},
    {{L'I', L'D'}, INHERITED_ACE},
};

constexpr Code kDaclFlags[] = {
    {{L'P', 0}, SE_DACL_PROTECTED},
    {{L'A', L'I'}, SE_DACL_AUTO_INHERITED},
    {{L'A', L'R'}, SE_DACL_AUTO_INHERIT_REQ},
};

// The generic rights of device objects, as for files.
ULONG MapGenericRights(ULONG Mask) {
    if (Mask & GENERIC_READ) {
        Mask |= FILE_GENERIC_READ;
    }
    if (Mask & GENERIC_WRITE) {
        Mask |= FILE_GENERIC_WRITE;
    }
    if (Mask & GENERIC_EXECUTE) {
        Mask |= FILE_GENERIC_EXECUTE;
    }
    if (Mask & GENERIC_ALL) {
        Mask |= FILE_ALL_ACCESS;
    }
    return Mask & ~(ULONG)(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

// A cursor over the counted string.
struct Reader {
    PCWSTR Next;
    PCWSTR End;

    bool AtEnd() const { return Next == End; }
    bool Take(WCHAR Character) {
        if (Next != End && *Next == Character) {
            Next++;
            return true;
        }
        return false;
    }
    // Takes the code of Table that starts here (a one-letter code has 0 as second letter).
    const Code* TakeCode(const Code* Table, SIZE_T Count) {
        for (SIZE_T i = 0; i < Count; i++) {
            SIZE_T Length = Table[i].Letters[1] == 0 ? 1 : 2;
            if ((SIZE_T)(End - Next) >= Length && Next[0] == Table[i].Letters[0] &&
                (Length == 1 || Next[1] == Table[i].Letters[1])) {
                Next += Length;
                return &Table[i];
            }
        }
        return NULL;
    }
};

bool IsHexDigit(WCHAR Character, ULONG* Value) {
    if (Character >= L'0' && Character <= L'9') {
        *Value = Character - L'0';
    } else if (Character >= L'a' && Character <= L'f') {
        *Value = Character - L'a' + 10;
    } else if (Character >= L'A' && Character <= L'F') {
        *Value = Character - L'A' + 10;
    } else {
        return false;
    }
    return true;
}

// rights: two-letter codes, or 0x and up to eight hexadecimal digits.
bool ReadRights(Reader* In, ULONG* Mask) {
    *Mask = 0;
    if (In->Take(L'0')) {
        if (!In->Take(L'x') && !In->Take(L'X')) {
            return false;
        }
        ULONG Digits = 0;
        ULONG Digit = 0;
        while (!In->AtEnd() && IsHexDigit(*In->Next, &Digit)) {
            if (++Digits > 8) {
                return false;
            }
            *Mask = (*Mask << 4) | Digit;
            In->Next++;
        }
        return Digits > 0;
    }
    bool Any = false;
    while (const Code* Right = In->TakeCode(kRights, ARRAYSIZE(kRights))) {
        *Mask |= Right->Value;
        Any = true;
    }
    return Any;
}

const WellKnownSid* ReadSid(Reader* In) {
    for (const WellKnownSid& Sid : kSids) {
        if (In->End - In->Next >= 2 && In->Next[0] == Sid.Alias[0] && In->Next[1] == Sid.Alias[1]) {
            In->Next += 2;
            return &Sid;
        }
    }
    return NULL;
}

ULONG SidLength(const WellKnownSid* Sid) {
    return 8 + 4 * (ULONG)Sid->SubAuthorityCount;
}

VOID WriteSid(const WellKnownSid* Known, PSID Destination) {
    PISID Sid = (PISID)Destination;
    Sid->Revision = SID_REVISION;
    Sid->SubAuthorityCount = Known->SubAuthorityCount;
    RtlZeroMemory(&Sid->IdentifierAuthority, sizeof(Sid->IdentifierAuthority));
    Sid->IdentifierAuthority.Value[5] = Known->Authority;
    for (ULONG i = 0; i < Known->SubAuthorityCount; i++) {
        Sid->SubAuthority[i] = Known->SubAuthority[i];
    }
}

// Reads the string and, when Descriptor is not NULL, writes the self-relative descriptor there.
// Returns the descriptor's length, or 0 when the string is not one this routine reads.
ULONG BuildDescriptor(PCUNICODE_STRING Sddl, PISECURITY_DESCRIPTOR_RELATIVE Descriptor) {
    Reader In = {Sddl->Buffer, Sddl->Buffer + Sddl->Length / sizeof(WCHAR)};
    if (!In.Take(L'D') || !In.Take(L':')) {
        return 0;
    }
    USHORT Control = SE_SELF_RELATIVE | SE_DACL_PRESENT;
    while (const Code* Flag = In.TakeCode(kDaclFlags, ARRAYSIZE(kDaclFlags))) {
        Control |= (USHORT)Flag->Value;
    }

    const ULONG AclOffset = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
    PACL Acl = Descriptor != NULL ? (PACL)((PUCHAR)Descriptor + AclOffset) : NULL;
    ULONG AclSize = sizeof(ACL);
    USHORT AceCount = 0;
    while (In.Take(L'(')) {
        UCHAR AceType;
        if (In.Take(L'A')) {
            AceType = ACCESS_ALLOWED_ACE_TYPE;
        } else if (In.Take(L'D')) {
            AceType = ACCESS_DENIED_ACE_TYPE;
        } else {
            return 0;
        }
        UCHAR AceFlags = 0;
        ULONG Mask = 0;
        const WellKnownSid* Sid = NULL;
        if (!In.Take(L';')) {
            return 0;
        }
        while (const Code* Flag = In.TakeCode(kAceFlags, ARRAYSIZE(kAceFlags))) {
            AceFlags |= (UCHAR)Flag->Value;
        }
        // rights, then the two object GUIDs (empty), then the trustee
        if (!In.Take(L';') || !ReadRights(&In, &Mask) || !In.Take(L';') || !In.Take(L';') || !In.Take(L';') ||
            (Sid = ReadSid(&In)) == NULL || !In.Take(L')')) {
            return 0;
        }
        ULONG AceSize = FIELD_OFFSET(ACCESS_ALLOWED_ACE, SidStart) + SidLength(Sid);
        if (AclSize + AceSize > MAXUSHORT || AceCount == MAXUSHORT) {
            return 0;
        }
        if (Acl != NULL) {
            PACCESS_ALLOWED_ACE Ace = (PACCESS_ALLOWED_ACE)((PUCHAR)Acl + AclSize);
            Ace->Header.AceType = AceType;
            Ace->Header.AceFlags = AceFlags;
            Ace->Header.AceSize = (USHORT)AceSize;
            // An inherit-only entry keeps its generic rights for the objects that inherit it.
            Ace->Mask = (AceFlags & INHERIT_ONLY_ACE) ? Mask : MapGenericRights(Mask);
            WriteSid(Sid, (PSID)&Ace->SidStart);
        }
        AclSize += AceSize;
        AceCount++;
    }
    if (!In.AtEnd()) {
        return 0;
    }
    if (Descriptor != NULL) {
        RtlZeroMemory(Descriptor, AclOffset + sizeof(ACL));
        Descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
        Descriptor->Control = Control;
        Descriptor->Dacl = AclOffset;
        Acl->AclRevision = ACL_REVISION;
        Acl->AclSize = (USHORT)AclSize;
        Acl->AceCount = AceCount;
    }
    return AclOffset + AclSize;
}

}  // namespace

// Creates a device object whose DACL is DefaultSDDLString. On failure no device is left and
// *DeviceObject is NULL. PASSIVE_LEVEL.
extern "C" NTSTATUS WdmlibIoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                               PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                               ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                               PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                                               PDEVICE_OBJECT* DeviceObject) {
    UNREFERENCED_PARAMETER(DeviceClassGuid);
    *DeviceObject = NULL;
    if (DefaultSDDLString == NULL || DefaultSDDLString->Buffer == NULL || DefaultSDDLString->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG Length = BuildDescriptor(DefaultSDDLString, NULL);
    if (Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    auto Descriptor = (PISECURITY_DESCRIPTOR_RELATIVE)ExAllocatePoolWithTag(PagedPool, Length, kSddlTag);
    if (Descriptor == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildDescriptor(DefaultSDDLString, Descriptor);
    if (!RtlValidRelativeSecurityDescriptor(Descriptor, Length, DACL_SECURITY_INFORMATION)) {
        ExFreePoolWithTag(Descriptor, kSddlTag);
        return STATUS_INVALID_PARAMETER;
    }

    PDEVICE_OBJECT Device = NULL;
    NTSTATUS Status = IoCreateDevice(DriverObject, DeviceExtensionSize, DeviceName, DeviceType,
                                     DeviceCharacteristics, Exclusive, &Device);
    if (NT_SUCCESS(Status)) {
        HANDLE Handle = NULL;
        Status = ObOpenObjectByPointer(Device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &Handle);
        if (NT_SUCCESS(Status)) {
            Status = ZwSetSecurityObject(Handle, DACL_SECURITY_INFORMATION, Descriptor);
            ZwClose(Handle);
        }
        if (NT_SUCCESS(Status)) {
            *DeviceObject = Device;
        } else {
            IoDeleteDevice(Device);
        }
    }
    ExFreePoolWithTag(Descriptor, kSddlTag);
    return Status;
}
