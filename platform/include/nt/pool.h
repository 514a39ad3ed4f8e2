// Pool allocation with tags, and lookaside lists of fixed-size blocks.
#pragma once

#include "nt/ke.h"

// The cache-aligned kinds are their base kinds plus 4: 0 + 4 = 4, 1 + 5 - 1 = 5 for paged, and 512
// + 4 = 516 for the no-execute kind.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    // NonPagedPoolExecute has the same value as NonPagedPool, so no routine that takes a POOL_TYPE
    // can tell the two apart.
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// These are bit values, and POOL_NX_ALLOCATION is the same 512 as NonPagedPoolNx.
#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16
#define POOL_COLD_ALLOCATION 256
#define POOL_NX_ALLOCATION 512

// ExAllocatePool2 takes these 64-bit POOL_FLAGS. The required range spans the low 32 bits up to
// 0x80000000, and optional flags start at bit 32.
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_REQUIRED_END 0x0000000080000000ULL
#define POOL_FLAG_OPTIONAL_START 0x0000000100000000ULL

#define PAGE_SIZE 0x1000

// Returns NULL when the pool cannot satisfy the request. The block must be freed with
// ExFreePoolWithTag and the same Tag, or with ExFreePool.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// The allocation is charged against the current process's quota.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Unlike ExAllocatePoolWithTag, the block is zero-filled unless POOL_FLAG_UNINITIALIZED is passed.
NTKERNELAPI PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// The untagged form supplies a fixed tag of its own, so a matching free must use ExFreePool or
// pass that same constant.
FORCEINLINE PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN');
}

// A zero-filled block from the pool kind that PoolType names.
FORCEINLINE PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    // The block is zeroed only when the allocation succeeded, so a NULL result goes straight back
    // to the caller without touching memory.
    PVOID Block = ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
    if (Block != NULL) {
        __builtin_memset(Block, 0, NumberOfBytes);
    }
    return Block;
}

// A plain tagged allocation whose contents are indeterminate; it exists to set itself apart from
// ExAllocatePoolZero.
FORCEINLINE PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
}

// ---------------------------------------------------------------------------------------------
// Lookaside lists. The counters are kept for inspection; the cached blocks and the verifier's
// bookkeeping live with the platform and are reached through the list's address.

#define LOOKASIDE_MINIMUM_BLOCK_SIZE 8
// Values for the Flags argument of ExInitializeLookasideListEx; they choose what the list does
// when a block cannot be allocated.
#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL 0x00000001
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002

struct _LOOKASIDE_LIST_EX;

// Optional callbacks that a list uses in place of the pool to get and return blocks. The Ex forms
// also receive the list, so one callback can serve several lists.
typedef PVOID NTAPI ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef VOID NTAPI FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;
typedef PVOID NTAPI ALLOCATE_FUNCTION_EX(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                         struct _LOOKASIDE_LIST_EX* Lookaside);
typedef ALLOCATE_FUNCTION_EX* PALLOCATE_FUNCTION_EX;
typedef VOID NTAPI FREE_FUNCTION_EX(PVOID Buffer, struct _LOOKASIDE_LIST_EX* Lookaside);
typedef FREE_FUNCTION_EX* PFREE_FUNCTION_EX;

// The header is aligned to 16 bytes, and each of the three list types below embeds it as its only
// member, so each keeps that alignment.
typedef struct alignas(16) _GENERAL_LOOKASIDE {
    SINGLE_LIST_ENTRY ListHead;  // cached blocks, linked through their first pointer
    // Depth and MaximumDepth bound how many freed blocks ListHead holds before further frees go
    // back to the pool.
    USHORT Depth;
    USHORT MaximumDepth;
    // A miss is an allocation the cache could not serve, or a free it could not keep. For example,
    // 100 allocates with 25 misses means 75 of them came from ListHead.
    ULONG TotalAllocates;
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    // Size is the byte size of every block. Because a cached block holds its list link in its
    // first pointer, no block can be smaller than LOOKASIDE_MINIMUM_BLOCK_SIZE.
    ULONG Size;
    // These are stored untyped. Which signature they carry depends on which initializer filled the
    // list, so they are called only through that family's routines.
    PVOID Allocate;  // PALLOCATE_FUNCTION or PALLOCATE_FUNCTION_EX
    PVOID Free;      // PFREE_FUNCTION or PFREE_FUNCTION_EX
    LIST_ENTRY ListEntry;
    ULONG Flags;
    KSPIN_LOCK Lock;
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

// The three wrappers have identical layouts and differ only in type, so each family of routines
// accepts only its own kind of list.
typedef struct alignas(16) _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

typedef struct alignas(16) _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

typedef struct alignas(16) _LOOKASIDE_LIST_EX {
    GENERAL_LOOKASIDE L;
} LOOKASIDE_LIST_EX, *PLOOKASIDE_LIST_EX;

// Depth, Size and Tag go into the header above. Any list initialized this way must be deleted
// before its storage is freed, which returns the cached blocks to the pool.
NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                                       PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                                       ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);

NTKERNELAPI VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
                                                      PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                                      ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
NTKERNELAPI PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
NTKERNELAPI VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);

// Unlike the older initializers, this one takes the pool type explicitly and reports failure as an
// NTSTATUS.
NTKERNELAPI NTSTATUS NTAPI ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside,
                                                       PALLOCATE_FUNCTION_EX Allocate,
                                                       PFREE_FUNCTION_EX Free, POOL_TYPE PoolType,
                                                       ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
// Returns NULL when neither the cache nor the allocator can supply a block.
NTKERNELAPI PVOID NTAPI ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry);
// Returns the cached blocks to the pool while leaving the list usable, whereas
// ExDeleteLookasideListEx ends the list.
NTKERNELAPI VOID NTAPI ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
NTKERNELAPI VOID NTAPI ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
