// Pool accounting by tag, for tests, tools and the leak report; the platform's own allocations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nt/pool.h"

namespace platform::pool {

struct TagUsage {
    ULONG Tag = 0;
    uint64_t Blocks = 0;       // outstanding blocks
    uint64_t Bytes = 0;        // outstanding bytes
    uint64_t Allocations = 0;  // blocks ever allocated
    uint64_t Frees = 0;        // blocks ever freed
};

TagUsage Usage(ULONG tag);
std::vector<TagUsage> AllUsage();

// A tag as it is shown: its four bytes in memory order ('RVIP' shows as "PIVR").
std::string TagName(ULONG tag);

// One line per tag with blocks allocated after `since` (a verifier mark) still outstanding, such as
// "PIVR: 2 blocks, 96 bytes"; empty when there are none.
std::string LeakReport(uint64_t since);

// Pool types that ExAllocatePoolWithTag accepts: a base type (NonPagedPool, PagedPool or their
// cache-aligned forms) with any of the POOL_* modifier bits.
bool IsValidPoolType(POOL_TYPE type);
bool IsPagedPoolType(POOL_TYPE type);

// The platform's own allocations, such as the blocks of a lookaside list with the default
// callbacks: ordinary pool blocks, checked and accounted by tag like any other, but fault
// injection does not see them, and the IRQL is not checked again (the routine that needs them
// has done both). `routine` names the caller in reports. Allocate returns NULL on failure,
// whatever the type's modifier bits.
PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* routine);
// Frees such a block (or any pool block), without a tag or IRQL check.
void Free(PVOID block, const char* routine);

// ExAllocatePool2 for a block whose first `initialLength` bytes are a copy of `initial` (the I/O
// manager's system buffers, which start with the caller's input): checked, accounted and open to
// fault injection as ExAllocatePool2 under the name `routine`, and filled (zeroed, unless
// POOL_FLAG_UNINITIALIZED) only past the copy, which a large buffer would otherwise pay for twice.
PVOID AllocateCopy(POOL_FLAGS flags, SIZE_T bytes, ULONG tag, const void* initial, SIZE_T initialLength,
                   const char* routine);

}  // namespace platform::pool
