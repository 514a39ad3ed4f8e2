// Executive: resources, fast mutexes, raised statuses and the interlocked list routines.
#pragma once

#include "nt/ke.h"
#include "nt/ob.h"

// ---------------------------------------------------------------------------------------------
// Executive resources: reader/writer locks owned by threads, with recursion.

typedef ULONG_PTR ERESOURCE_THREAD;
// A pointer to one resource-thread value, the form ExGetCurrentResourceThread returns.
typedef ERESOURCE_THREAD* PERESOURCE_THREAD;

// Pairs a thread, by the value ExGetCurrentResourceThread returns, with how many times that thread
// holds the resource. A recursive acquire by the same thread raises OwnerCount rather than taking
// a second entry.
typedef struct _OWNER_ENTRY {
    ERESOURCE_THREAD OwnerThread;
    ULONG OwnerCount;
} OWNER_ENTRY, *POWNER_ENTRY;

// The counters mirror the resource's state for inspection; the owner table and the waiters
// live with the platform, found through the resource's address.
typedef struct _ERESOURCE {
    // The platform keeps the real owner table and waiters, keyed by this structure's address. An
    // initialised resource must therefore stay where it is and must not be copied until it is
    // deleted.
    LIST_ENTRY SystemResourcesList;
    PVOID OwnerTable;
    SHORT ActiveCount;
    USHORT Flag;
    PVOID SharedWaiters;
    PVOID ExclusiveWaiters;
    OWNER_ENTRY OwnerEntry;
    ULONG ActiveEntries;
    ULONG ContentionCount;
    ULONG NumberOfSharedWaiters;
    ULONG NumberOfExclusiveWaiters;
    PVOID Address;
    KSPIN_LOCK SpinLock;
} ERESOURCE, *PERESOURCE;

// Each resource is initialised before its first acquire and deleted once no thread owns it any
// more.
NTKERNELAPI NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource);
NTKERNELAPI NTSTATUS NTAPI ExReinitializeResourceLite(PERESOURCE Resource);
NTKERNELAPI NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource);
// With Wait FALSE the call returns FALSE at once when the resource cannot be granted. With Wait
// TRUE it blocks until the resource is granted.
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait);
// StarveExclusive grants shared access even while exclusive waiters queue; WaitForExclusive queues
// behind them.
NTKERNELAPI BOOLEAN NTAPI ExAcquireSharedStarveExclusive(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI BOOLEAN NTAPI ExAcquireSharedWaitForExclusive(PERESOURCE Resource, BOOLEAN Wait);
NTKERNELAPI VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource);
// Releases on behalf of the given thread value rather than the caller, for a resource acquired in
// one thread and released in another.
NTKERNELAPI VOID NTAPI ExReleaseResourceForThreadLite(PERESOURCE Resource, ERESOURCE_THREAD ResourceThreadId);
// The caller keeps its hold throughout, so no other writer can slip in between the exclusive and
// the shared phases.
NTKERNELAPI VOID NTAPI ExConvertExclusiveToSharedLite(PERESOURCE Resource);
NTKERNELAPI VOID NTAPI ExSetResourceOwnerPointer(PERESOURCE Resource, PVOID OwnerPointer);
NTKERNELAPI BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource);
// Returns how many times the current thread holds the resource, so zero means not held. The
// ExIsResourceAcquiredLite alias below relies on that.
NTKERNELAPI ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource);
NTKERNELAPI ULONG NTAPI ExGetExclusiveWaiterCount(PERESOURCE Resource);
NTKERNELAPI ULONG NTAPI ExGetSharedWaiterCount(PERESOURCE Resource);
NTKERNELAPI ERESOURCE_THREAD NTAPI ExGetCurrentResourceThread(VOID);
// These enter a critical region before acquiring, waiting if they must; pair each with
// ExReleaseResourceAndLeaveCriticalRegion.
NTKERNELAPI PVOID NTAPI ExEnterCriticalRegionAndAcquireResourceExclusive(PERESOURCE Resource);
NTKERNELAPI PVOID NTAPI ExEnterCriticalRegionAndAcquireResourceShared(PERESOURCE Resource);
NTKERNELAPI PVOID NTAPI ExEnterCriticalRegionAndAcquireSharedWaitForExclusive(PERESOURCE Resource);
NTKERNELAPI VOID NTAPI ExReleaseResourceAndLeaveCriticalRegion(PERESOURCE Resource);
// The older names map onto the Lite routines, so either spelling reaches the same code.
#define ExIsResourceAcquiredLite ExIsResourceAcquiredSharedLite
#define ExAcquireResourceShared ExAcquireResourceSharedLite
#define ExAcquireResourceExclusive ExAcquireResourceExclusiveLite
#define ExReleaseResource ExReleaseResourceLite

// ---------------------------------------------------------------------------------------------
// Event objects: the object type of events, for references to them by handle or pointer.

extern "C" POBJECT_TYPE* ExEventObjectType;

// ---------------------------------------------------------------------------------------------
// Fast mutexes: not recursive; acquiring raises to APC_LEVEL.

#define FM_LOCK_BIT 0x1

typedef struct _FAST_MUTEX {
    // Owner and Contention record the holder and how often acquirers had to wait on Event. OldIrql
    // keeps the IRQL from before the acquire, so release can restore it.
    volatile LONG Count;  // FM_LOCK_BIT set while free
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

// Not recursive: a thread that acquires a fast mutex it already holds waits for itself.
NTKERNELAPI VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex);
// Returns FALSE without waiting when the mutex is held.
NTKERNELAPI BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex);
// These leave the IRQL alone. The caller must already be at APC_LEVEL or in a critical region, and
// must pair them only with each other, because OldIrql is not saved for the release to restore.
NTKERNELAPI VOID NTAPI ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex);
NTKERNELAPI VOID NTAPI ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex);

// ---------------------------------------------------------------------------------------------
// Raised statuses.

NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI ExRaiseStatus(NTSTATUS Status);
// None of these return. As nt/except.h shows, the status travels as a C++ exception to the nearest
// SEH_TRY whose filter accepts it.
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI ExRaiseAccessViolation(VOID);
NTKERNELAPI DECLSPEC_NORETURN VOID NTAPI ExRaiseDatatypeMisalignment(VOID);

// ---------------------------------------------------------------------------------------------
// Lists guarded by a spin lock that only these routines take; callable at any IRQL.

NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
// Both inserts return the entry that stood at that end before the insert, or NULL when the list
// was empty. Every call on one list must pass the same lock.
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry,
                                                          PKSPIN_LOCK Lock);
// Returns the removed entry, or NULL when the list is empty.
NTKERNELAPI PLIST_ENTRY NTAPI ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
// Push returns the previous first entry, or NULL. Pop returns the removed entry, or NULL when the
// list is empty.
NTKERNELAPI PSINGLE_LIST_ENTRY NTAPI ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead,
                                                                PSINGLE_LIST_ENTRY ListEntry,
                                                                PKSPIN_LOCK Lock);
NTKERNELAPI PSINGLE_LIST_ENTRY NTAPI ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock);
