// Interlocked operations: atomic read-modify-write with a full barrier.
//
// Each operand must be aligned to its size; a misaligned operand is reported by the verifier.
#pragma once

#include "nt/ntbase.h"

// Called by KI_INTERLOCKED_CHECK with the operand's address and its size in bytes; the operation
// itself still goes ahead after the report.
NTKERNELAPI VOID NTAPI KiReportMisalignedInterlocked(const volatile void* Address, SIZE_T Size);

// Tests the address's low bits against the operand size minus one, which works because every size
// used here is a power of two: a LONG64 at an address ending in 0x4 gives 4 & 7 = 4 and is
// reported, while a CHAR's mask is 0 so it is never reported. p is expanded more than once, so
// pass it no expression with side effects.
#define KI_INTERLOCKED_CHECK(p)                                              \
    do {                                                                     \
        if (((ULONG_PTR)(p) & (sizeof(*(p)) - 1)) != 0) {                    \
            KiReportMisalignedInterlocked((const volatile void*)(p), sizeof(*(p))); \
        }                                                                    \
    } while (0)

// Generates nine inline operations for one type, each checking alignment first. Increment,
// Decrement and Add return the new value; Exchange, ExchangeAdd, Or, And and Xor return the old
// one. CompareExchange returns the value it found: with *p = 5, (p, 9, 5) stores 9 and returns 5,
// while (p, 9, 4) leaves 5 and returns 5, so a caller tests success by comparing the result with
// its Comparand.
#define KI_DEFINE_INTERLOCKED(Suffix, Type)                                                        \
    FORCEINLINE Type InterlockedIncrement##Suffix(Type volatile* Addend) {                         \
        KI_INTERLOCKED_CHECK(Addend);                                                              \
        return __atomic_add_fetch(Addend, (Type)1, __ATOMIC_SEQ_CST);                              \
    }                                                                                              \
    FORCEINLINE Type InterlockedDecrement##Suffix(Type volatile* Addend) {                         \
        KI_INTERLOCKED_CHECK(Addend);                                                              \
        return __atomic_sub_fetch(Addend, (Type)1, __ATOMIC_SEQ_CST);                              \
    }                                                                                              \
    FORCEINLINE Type InterlockedExchange##Suffix(Type volatile* Target, Type Value) {              \
        KI_INTERLOCKED_CHECK(Target);                                                              \
        return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);                               \
    }                                                                                              \
    FORCEINLINE Type InterlockedCompareExchange##Suffix(Type volatile* Destination, Type Exchange, \
                                                        Type Comparand) {                          \
        KI_INTERLOCKED_CHECK(Destination);                                                         \
        __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,    \
                                    __ATOMIC_SEQ_CST);                                             \
        return Comparand;                                                                          \
    }                                                                                              \
    FORCEINLINE Type InterlockedExchangeAdd##Suffix(Type volatile* Addend, Type Value) {           \
        KI_INTERLOCKED_CHECK(Addend);                                                              \
        return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);                                \
    }                                                                                              \
    FORCEINLINE Type InterlockedAdd##Suffix(Type volatile* Addend, Type Value) {                   \
        KI_INTERLOCKED_CHECK(Addend);                                                              \
        return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);                                \
    }                                                                                              \
    FORCEINLINE Type InterlockedOr##Suffix(Type volatile* Destination, Type Value) {               \
        KI_INTERLOCKED_CHECK(Destination);                                                         \
        return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);                            \
    }                                                                                              \
    FORCEINLINE Type InterlockedAnd##Suffix(Type volatile* Destination, Type Value) {              \
        KI_INTERLOCKED_CHECK(Destination);                                                         \
        return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);                           \
    }                                                                                              \
    FORCEINLINE Type InterlockedXor##Suffix(Type volatile* Destination, Type Value) {              \
        KI_INTERLOCKED_CHECK(Destination);                                                         \
        return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);                           \
    }

// The unsuffixed set works on LONG; the 64, 16 and 8 sets work on LONG64, SHORT and CHAR. The
// generator is undefined right after, so no other type gets a set.
KI_DEFINE_INTERLOCKED(, LONG)
KI_DEFINE_INTERLOCKED(64, LONG64)
KI_DEFINE_INTERLOCKED(16, SHORT)
KI_DEFINE_INTERLOCKED(8, CHAR)

#undef KI_DEFINE_INTERLOCKED

FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    // Alignment is checked against the pointer size.
    KI_INTERLOCKED_CHECK(Target);
    // Returns the pointer that Target held before.
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}

// Same contract as the integer CompareExchange: the result equals Comparand only when Exchange was
// stored.
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                    PVOID Comparand) {
    KI_INTERLOCKED_CHECK(Destination);
    // On failure the builtin writes the value it found into Comparand; on success Comparand
    // already equals it.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    // So Comparand holds the prior contents of Destination in both cases.
    return Comparand;
}

// A full memory barrier.
FORCEINLINE VOID KeMemoryBarrier(VOID) {
    // Orders every load and store on either side, including plain accesses that are not
    // interlocked.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// Reads and writes of shared words that other threads change with interlocked operations.
FORCEINLINE LONG ReadAcquire(const volatile LONG* Source) {
    // No later access by this thread can move before the load, so it sees what a writer published
    // before its matching WriteRelease. Unlike the interlocked operations, no alignment check is
    // made.
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteRelease(volatile LONG* Destination, LONG Value) {
    // Every earlier write by this thread becomes visible before Value does to a thread that reads
    // it with ReadAcquire.
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
