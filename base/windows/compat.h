// The Windows side of base/kernel.h: the Driver Kit's headers as Debian's mingw-w64 installs
// them, and what they lack.
//
// The kit's headers are older than some routines and names that the driver uses. Each missing
// piece is declared here from its documented Windows signature or value; routines that the kit's
// import library lacks are imported through ntoskrnl-extra.def. Nothing here is driver logic:
// a name that Windows does not document does not belong in this file.
#pragma once

#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000000  // Windows 10
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif

// The kit's intrinsics header includes the compiler's 3DNow! header, which clang 19 deprecates with
// a warning; the kit uses none of those intrinsics.
#define _CLANG_DISABLE_CRT_DEPRECATION_WARNINGS

// wdm.h defines InterlockedBitTestAndSet/Reset itself, and so does the compiler-intrinsics header
// that it includes first; these two names tell that header to leave them to wdm.h.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

#include <ntifs.h>
#include <mountdev.h>
#include <mountmgr.h>
#include <ntdddisk.h>
#include <ntddstor.h>
#include <ntddvol.h>
#include <stdarg.h>

// IoCreateDeviceSecure lives in the kit's static library, not in the kernel: wdmsec.h maps the
// name to WdmlibIoCreateDeviceSecure, which base/windows/device_secure.cpp implements. The two
// other routines that wdmsec.h maps are kernel exports and keep their names.
#include <wdmsec.h>
#undef RtlInitUnicodeStringEx
#undef IoValidateDeviceIoControlAccess

// ---------------------------------------------------------------------------------------------
// Counted strings over literals. The kit's form hands a string literal to a PWSTR member, which
// C++ refuses; this one drops the const as the Windows headers do for C++.

template <class Character>
constexpr Character* VintaConstantBuffer(const Character* Literal) {
    return const_cast<Character*>(Literal);
}
#undef RTL_CONSTANT_STRING
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), VintaConstantBuffer(s) }

// ---------------------------------------------------------------------------------------------
// Pool

#ifndef POOL_NX_ALLOCATION
#define POOL_NX_ALLOCATION 512
#endif

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
#define POOL_FLAG_REQUIRED_END 0x0000000080000000ULL
#define POOL_FLAG_OPTIONAL_START 0x0000000100000000ULL

// Windows 10 version 2004 and later.
extern "C" NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);

// The kit's inline allocation helpers, in their form for every Windows 10: a tagged allocation,
// zero-filled or not.
FORCEINLINE PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID Block = ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
    if (Block != NULL) {
        RtlZeroMemory(Block, NumberOfBytes);
    }
    return Block;
}

FORCEINLINE PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
}

// The function types behind the kit's lookaside callback pointers, for declaring callbacks.
typedef PVOID NTAPI ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID NTAPI FREE_FUNCTION(PVOID Buffer);
typedef PVOID NTAPI ALLOCATE_FUNCTION_EX(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                         PLOOKASIDE_LIST_EX Lookaside);
typedef VOID NTAPI FREE_FUNCTION_EX(PVOID Buffer, PLOOKASIDE_LIST_EX Lookaside);

// ---------------------------------------------------------------------------------------------
// Clocks (Windows 8 and 8.1 and later)

extern "C" NTKERNELAPI VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
extern "C" NTKERNELAPI ULONGLONG NTAPI KeQueryInterruptTimePrecise(PULONGLONG QpcTimeStamp);

// ---------------------------------------------------------------------------------------------
// Byte-range locks (Windows Vista and later)

extern "C" NTKERNELAPI BOOLEAN NTAPI FsRtlAreThereWaitingFileLocks(PFILE_LOCK FileLock);

// ---------------------------------------------------------------------------------------------
// Interlocked operations and barriers that the kit declares for 32-bit x86 only, or not at all.

FORCEINLINE VOID KeMemoryBarrier(VOID) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

FORCEINLINE LONG ReadAcquire(const volatile LONG* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

FORCEINLINE VOID WriteRelease(volatile LONG* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

#define VINTA_INTERLOCKED_16(Name, Operation)                                    \
    FORCEINLINE SHORT Interlocked##Name##16(SHORT volatile* Target, SHORT Value) { \
        return Operation(Target, Value, __ATOMIC_SEQ_CST);                     \
    }
VINTA_INTERLOCKED_16(Exchange, __atomic_exchange_n)
VINTA_INTERLOCKED_16(ExchangeAdd, __atomic_fetch_add)
VINTA_INTERLOCKED_16(And, __atomic_fetch_and)
VINTA_INTERLOCKED_16(Or, __atomic_fetch_or)
VINTA_INTERLOCKED_16(Xor, __atomic_fetch_xor)
#undef VINTA_INTERLOCKED_16

FORCEINLINE SHORT InterlockedIncrement16(SHORT volatile* Addend) {
    return __atomic_add_fetch(Addend, (SHORT)1, __ATOMIC_SEQ_CST);
}

FORCEINLINE SHORT InterlockedDecrement16(SHORT volatile* Addend) {
    return __atomic_sub_fetch(Addend, (SHORT)1, __ATOMIC_SEQ_CST);
}

FORCEINLINE SHORT InterlockedCompareExchange16(SHORT volatile* Destination, SHORT Exchange, SHORT Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

#define VINTA_INTERLOCKED_8(Name, Operation)                                   \
    FORCEINLINE CHAR Interlocked##Name##8(CHAR volatile* Target, CHAR Value) { \
        return Operation(Target, Value, __ATOMIC_SEQ_CST);                     \
    }
VINTA_INTERLOCKED_8(Exchange, __atomic_exchange_n)
VINTA_INTERLOCKED_8(ExchangeAdd, __atomic_fetch_add)
VINTA_INTERLOCKED_8(And, __atomic_fetch_and)
VINTA_INTERLOCKED_8(Or, __atomic_fetch_or)
VINTA_INTERLOCKED_8(Xor, __atomic_fetch_xor)
#undef VINTA_INTERLOCKED_8

FORCEINLINE CHAR InterlockedCompareExchange8(CHAR volatile* Destination, CHAR Exchange, CHAR Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

// ---------------------------------------------------------------------------------------------
// Fast fail

#ifndef FAST_FAIL_CORRUPT_LIST_ENTRY
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#endif
#ifndef KERNEL_SECURITY_CHECK_FAILURE
#define KERNEL_SECURITY_CHECK_FAILURE ((ULONG)0x00000139L)
#endif

// Ends at once: the processor's fast-fail trap (interrupt 0x29) with Code, which the kernel turns
// into bug check KERNEL_SECURITY_CHECK_FAILURE.
DECLSPEC_NORETURN FORCEINLINE VOID RtlFailFast(ULONG Code) {
    __fastfail(Code);
}

// ---------------------------------------------------------------------------------------------
// I/O manager

#ifndef FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL
#define FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL 0x00020000
#endif
#ifndef FILE_PORTABLE_DEVICE
#define FILE_PORTABLE_DEVICE 0x00040000
#endif

// Mapping options that the caller ORs into the page priority (Windows 8 and later).
#ifndef MdlMappingNoWrite
#define MdlMappingNoWrite 0x80000000
#endif
#ifndef MdlMappingNoExecute
#define MdlMappingNoExecute 0x40000000
#endif

// The kit types the page priority as the enumeration; current Windows takes a ULONG so that the
// mapping options above can be ORed in. This overload takes such a value.
FORCEINLINE PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority) {
    return MmMapLockedPagesSpecifyCache(MemoryDescriptorList, AccessMode, CacheType, RequestedAddress,
                                        BugCheckOnFailure, (MM_PAGE_PRIORITY)Priority);
}

// The probes take volatile addresses in current Windows; the kit's do not.
FORCEINLINE VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    ProbeForRead((const VOID*)Address, Length, Alignment);
}

FORCEINLINE VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    ProbeForWrite((PVOID)Address, Length, Alignment);
}

typedef VOID NTAPI IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

typedef NTSTATUS NTAPI FS_FILTER_CALLBACK(PFS_FILTER_CALLBACK_DATA Data, PVOID* CompletionContext);
typedef VOID NTAPI FS_FILTER_COMPLETION_CALLBACK(PFS_FILTER_CALLBACK_DATA Data, NTSTATUS OperationStatus,
                                                 PVOID CompletionContext);

// ---------------------------------------------------------------------------------------------
// Processes and threads

#ifndef THREAD_QUERY_INFORMATION
#define THREAD_QUERY_INFORMATION 0x0040
#endif

extern "C" NTKERNELAPI PEPROCESS NTAPI PsGetThreadProcess(PETHREAD Thread);

// ---------------------------------------------------------------------------------------------
// Formatted text: the kernel exports these C run-time routines; the kit declares them only in
// its user-mode headers.

extern "C" int __cdecl _vsnwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, va_list Arguments);
extern "C" int __cdecl _snwprintf(wchar_t* Buffer, size_t Count, const wchar_t* Format, ...);
extern "C" int __cdecl _vsnprintf(char* Buffer, size_t Count, const char* Format, va_list Arguments);

// ---------------------------------------------------------------------------------------------
// Volume control codes and attributes newer than the kit's headers

#ifndef IOCTL_VOLUME_POST_ONLINE
#define IOCTL_VOLUME_POST_ONLINE CTL_CODE(IOCTL_VOLUME_BASE, 19, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#endif
#ifndef GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY
#define GPT_BASIC_DATA_ATTRIBUTE_READ_ONLY 0x1000000000000000ULL
#endif
