// Basic types, calling conventions and helper macros of the kernel interface.
//
// The widths are those of 64-bit Windows (LLP64): LONG and ULONG are 32 bits, pointers and
// the _PTR types 64 bits, WCHAR 16 bits (the project builds with a 16-bit wchar_t).
#pragma once

#include <stddef.h>
#include <stdint.h>

// WCHAR is wchar_t, and UNICODE_STRING lengths, L"..." literals and the record layouts in the
// other headers all count two bytes per character. A 4-byte wchar_t would double those byte
// counts, so the build stops here instead.
static_assert(sizeof(wchar_t) == 2, "the kernel interface needs a 16-bit wchar_t (-fshort-wchar)");
static_assert(sizeof(void*) == 8, "the kernel interface is 64-bit only");

#define NTAPI
#define __cdecl
#define FASTCALL
// Kernel routines get C linkage so their names are not mangled. extern "C", the nullptr form of
// NULL and the REFGUID reference make these headers C++ only.
#define NTSYSAPI extern "C"
#define NTKERNELAPI extern "C"
// Each including file gets its own static copy, so the inline list routines add no external
// symbols, and always_inline makes the compiler inline every call.
#define FORCEINLINE static inline __attribute__((always_inline))
// Lets the compiler assume that a call such as RtlFailFast never returns, so it needs no code
// after it.
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_

#define VOID void
typedef void* PVOID;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;

typedef char CHAR;
typedef char CCHAR;
typedef short CSHORT;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef CHAR* PCHAR;
typedef const CHAR* PCSTR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
// int, not long, keeps LONG and ULONG at 32 bits even where long is 64 bits.
typedef int LONG;
typedef LONG* PLONG;
typedef unsigned int ULONG;
typedef ULONG* PULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef long long LONG64;
typedef unsigned long long ULONG64;
typedef LONG64* PLONG64;
typedef int LONG32;
typedef unsigned int ULONG32;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef ULONG_PTR KAFFINITY;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef wchar_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
// Signed 32-bit, so status codes with the top bit set, which are the error codes, compare below
// zero.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
typedef ULONG LOGICAL;
typedef LONG KPRIORITY;
typedef ULONGLONG POOL_FLAGS;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif
#define MAXLONG 0x7fffffff
#define MAXULONG 0xffffffffu
#define MAXUSHORT 0xffff

// On a little-endian target LowPart and HighPart are the low and high halves of QuadPart. For
// example, QuadPart 0x100000002 gives LowPart 2 and HighPart 1, and QuadPart -1 gives HighPart -1
// because HighPart is signed. The named u member holds the same fields.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// The string "abc" has Length 6, and if its buffer also holds a terminator, MaximumLength is at
// least 8. USHORT limits a string to 65535 bytes.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;

// A GUID passed by reference, as C++ callers pass it.
typedef const GUID& REFGUID;

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// Steps back from a pointer to an embedded field to the record that holds it. For a LIST_ENTRY
// field at offset 16, the record starts 16 bytes before the entry.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)
// The alignment must be a power of two for the mask to work. Aligning 13 by 8 gives (13+7)&~7 =
// 16, and 16 stays 16.
#define ALIGN_UP_BY(length, alignment) (((ULONG_PTR)(length) + (alignment) - 1) & ~((ULONG_PTR)(alignment) - 1))

// Processor modes and IRQL.
typedef CHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

// Object attributes as passed to the object manager and to PsCreateSystemThread.
#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L
#define OBJ_VALID_ATTRIBUTES 0x00001FF2L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

// The do/while(0) makes the macro one statement, so it works after an unbraced if.
// SecurityQualityOfService is always set to NULL.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// Access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define THREAD_TERMINATE 0x0001
#define THREAD_QUERY_INFORMATION 0x0040
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// The pseudo-handles -1 and -2 stand for the calling process and thread. They are not entries in a
// handle table.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()
