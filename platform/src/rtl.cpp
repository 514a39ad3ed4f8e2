// Run-time library: counted strings, case mapping and memory comparison.

#include <cstring>

#include "ki.h"
#include "nt/rtl.h"

namespace {

// The simple upper case of every UTF-16 code unit, generated at build time from the Unicode
// character database (kUpcaseShift, kUpcaseIndex, kUpcaseDelta): a unit maps to itself unless
// it has an upper case of one unit in the Basic Multilingual Plane, so surrogate halves and
// letters whose capital lies in another plane or takes several characters stay as they are.
#include "upcase_table.inc"

}  // namespace

// Returns the upper case of one UTF-16 code unit: two table reads, no locks, any IRQL.
extern "C" WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter) {
    unsigned c = static_cast<unsigned short>(SourceCharacter);
    unsigned block = kUpcaseIndex[c >> kUpcaseShift];
    unsigned delta = kUpcaseDelta[(block << kUpcaseShift) | (c & ((1u << kUpcaseShift) - 1))];
    return static_cast<WCHAR>((c + delta) & 0xFFFFu);
}

extern "C" SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    auto* a = static_cast<const UCHAR*>(Source1);
    auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i]) {
        i++;
    }
    return i;
}

extern "C" VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T length = 0;
    while (SourceString[length] != 0) {
        length++;
    }
    SIZE_T bytes = length * sizeof(WCHAR);
    if (bytes > MAXUSHORT - sizeof(WCHAR)) {
        bytes = MAXUSHORT - sizeof(WCHAR) - 1;
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

extern "C" VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString) {
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T length = std::strlen(SourceString);
    if (length > MAXUSHORT - 1) {
        length = MAXUSHORT - 1;
    }
    DestinationString->Length = static_cast<USHORT>(length);
    DestinationString->MaximumLength = static_cast<USHORT>(length + 1);
}

extern "C" VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                          : DestinationString->MaximumLength;
    std::memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (Source->Length == 0) {
        return STATUS_SUCCESS;
    }
    ULONG total = ULONG(Destination->Length) + Source->Length;
    if (total > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memmove(reinterpret_cast<PCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = static_cast<USHORT>(total);
    if (total + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[total / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (Source == nullptr) {
        return STATUS_SUCCESS;
    }
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, Source);
    return RtlAppendUnicodeStringToString(Destination, &source);
}

extern "C" LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive) {
    SIZE_T n1 = String1->Length / sizeof(WCHAR);
    SIZE_T n2 = String2->Length / sizeof(WCHAR);
    SIZE_T n = n1 < n2 ? n1 : n2;
    for (SIZE_T i = 0; i < n; i++) {
        WCHAR a = String1->Buffer[i];
        WCHAR b = String2->Buffer[i];
        if (CaseInSensitive) {
            a = RtlUpcaseUnicodeChar(a);
            b = RtlUpcaseUnicodeChar(b);
        }
        if (a != b) {
            return static_cast<LONG>(static_cast<unsigned short>(a)) - static_cast<LONG>(static_cast<unsigned short>(b));
        }
    }
    return static_cast<LONG>(n1) - static_cast<LONG>(n2);
}

extern "C" BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                               BOOLEAN CaseInSensitive) {
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// The pool tag of the strings the run-time library allocates for its callers.
constexpr ULONG kRtlStringTag = 'grtS';

extern "C" NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString) {
    constexpr USHORT kChars = 38;  // braces, 32 digits, four hyphens
    auto* buffer = static_cast<PWCHAR>(
        ExAllocatePool2(POOL_FLAG_PAGED, (kChars + 1) * sizeof(WCHAR), kRtlStringTag));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    const char* digits = "0123456789ABCDEF";
    size_t at = 0;
    auto put = [&](unsigned long long value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            buffer[at++] = static_cast<WCHAR>(digits[(value >> (4 * i)) & 0xF]);
        }
    };
    buffer[at++] = L'{';
    put(Guid.Data1, 8);
    buffer[at++] = L'-';
    put(Guid.Data2, 4);
    buffer[at++] = L'-';
    put(Guid.Data3, 4);
    buffer[at++] = L'-';
    put(Guid.Data4[0], 2);
    put(Guid.Data4[1], 2);
    buffer[at++] = L'-';
    for (int i = 2; i < 8; i++) {
        put(Guid.Data4[i], 2);
    }
    buffer[at++] = L'}';
    buffer[at] = L'\0';
    GuidString->Buffer = buffer;
    GuidString->Length = kChars * sizeof(WCHAR);
    GuidString->MaximumLength = (kChars + 1) * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString) {
    if (UnicodeString->Buffer != nullptr) {
        ExFreePool(UnicodeString->Buffer);
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

WCHAR __cdecl towupper(WCHAR Character) {
    return RtlUpcaseUnicodeChar(Character);
}

namespace {

// The case-blind form of a code unit: its upper case, with the ASCII letters then put in lower
// case so that they order against '_' and the other punctuation between the two alphabets as
// the C run time's lower-case comparison orders them.
unsigned CaseBlind(wchar_t c) {
    unsigned u = static_cast<unsigned short>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
    return (u >= 'A' && u <= 'Z') ? u + 0x20 : u;
}

}  // namespace

extern "C" int __cdecl _wcsnicmp(const wchar_t* String1, const wchar_t* String2, size_t Count) {
    for (size_t i = 0; i < Count; ++i) {
        unsigned a = CaseBlind(String1[i]);
        unsigned b = CaseBlind(String2[i]);
        if (a != b) {
            return static_cast<int>(a) - static_cast<int>(b);
        }
        if (a == 0) {
            break;
        }
    }
    return 0;
}
