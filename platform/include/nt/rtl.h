// Run-time library: memory and counted-string helpers, GUIDs, formatted text and debugger output.
#pragma once

#include <stdarg.h>

#include "nt/ntstatus.h"

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef STRING* PCANSI_STRING;

#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlCopyMemory(Destination, Source, Length) __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))
#define RtlEqualMemory(Destination, Source, Length) (!__builtin_memcmp((Destination), (Source), (Length)))

// A counted string over a literal: RTL_CONSTANT_STRING(L"\\Device\\X").
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), (PWSTR)(s) }
#define DECLARE_CONST_UNICODE_STRING(name, s) const UNICODE_STRING name = RTL_CONSTANT_STRING(s)

NTSYSAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
// Return addresses of the calling thread's stack, innermost first, after FramesToSkip frames (this
// routine's own frame not counted); optionally their sum as a hash. Returns how many were captured.
NTSYSAPI USHORT NTAPI RtlCaptureStackBackTrace(ULONG FramesToSkip, ULONG FramesToCapture, PVOID* BackTrace,
                                              PULONG BackTraceHash);
NTSYSAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI VOID NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
NTSYSAPI VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal, in a buffer of its own that
// RtlFreeUnicodeString frees; STATUS_NO_MEMORY when none can be had.
NTSYSAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
NTSYSAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// The kernel's C run-time routines on UTF-16 text. towupper maps one code unit as
// RtlUpcaseUnicodeChar does; it has C++ linkage and takes a WCHAR, so it overloads rather than
// clashes with a C library's towupper(wint_t) in a unit that sees both. _wcsnicmp compares at
// most Count code units ignoring case and stops after a NUL in both strings: 0 when they match,
// else negative or positive as the first differing pair orders (letters compared in lower case).
WCHAR __cdecl towupper(WCHAR Character);
extern "C" int __cdecl _wcsnicmp(const wchar_t* String1, const wchar_t* String2, size_t Count);

// Debugger output: printf-style, with the kernel's directives (%wZ, %ws, %S, %Z, %I64x, ...).
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_DEFAULT_ID 101
extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...);
extern "C" ULONG __cdecl DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
extern "C" ULONG NTAPI vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list Arguments);

// Formatted wide text as the kernel's C run-time formats it: at most Count characters are written;
// returns the number written, or -1 when the text did not fit (the buffer then holds Count
// characters and no terminator).
extern "C" int __cdecl _vsnwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, va_list Arguments);
extern "C" int __cdecl _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...);
extern "C" int __cdecl _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list Arguments);
