// Pool: tagged blocks from the host allocator, with the checks a verifier makes on them.
//
// Each block sits between two guard areas filled with a known byte: a block smaller than a page
// is 16-byte aligned (64 when cache alignment is asked for) with a 32-byte guard on each side; a
// block of a page or more starts on a page, the page before it being its front guard. The
// guards are checked when the block is freed. The blocks' records live in a table ordered by
// address, apart from the blocks themselves, so that a free of any pointer (interior, foreign,
// already freed) is diagnosed without touching the memory it points to. Freed memory is filled
// with another known byte before it goes back to the host allocator.

#include "platform/pool.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "ki.h"
#include "platform/fault.h"
#include "platform/verifier.h"

namespace platform::pool {
namespace {

constexpr UCHAR kUninitialisedFill = 0xA7;  // what ExAllocatePoolWithTag hands out
constexpr UCHAR kGuardFill = 0xB3;
constexpr UCHAR kFreedFill = 0xE9;
constexpr size_t kGuardBytes = 32;
constexpr size_t kRememberedFrees = 4096;           // freed addresses kept for double-free reports
constexpr SIZE_T kLargestBlock = SIZE_T(1) << 30;   // larger requests fail as the pool would

constexpr ULONG kBadPoolCaller = 0xC2;
constexpr ULONG kVerifierViolation = 0xC4;
constexpr ULONG kPoolCorruption = 0xC1;  // special pool detected memory corruption

constexpr ULONG kPoolModifiers =
    POOL_QUOTA_FAIL_INSTEAD_OF_RAISE | POOL_RAISE_IF_ALLOCATION_FAILURE | POOL_COLD_ALLOCATION | POOL_NX_ALLOCATION;
constexpr ULONG kCacheAlignedBit = 4;

constexpr POOL_FLAGS kPool2Kinds = POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
constexpr POOL_FLAGS kPool2Known = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                   POOL_FLAG_CACHE_ALIGNED | POOL_FLAG_RAISE_ON_FAILURE | kPool2Kinds;
constexpr POOL_FLAGS kPool2Required = 0xFFFFFFFFULL;

struct Block {
    UCHAR* host;        // the host allocation: front guard, block, rear guard
    size_t hostSize;
    size_t alignment;
    size_t front;       // bytes before the block
    SIZE_T bytes;       // the caller's bytes
    ULONG tag;
    bool paged;
    uint64_t serial;
};

struct State {
    std::mutex lock;
    std::map<ULONG_PTR, Block> blocks;  // by the address handed out
    std::map<ULONG, TagUsage> tags;
    // Recently freed addresses, for double-free reports: address -> tag and the number of the
    // free; the oldest are forgotten first.
    std::unordered_map<ULONG_PTR, std::pair<ULONG, uint64_t>> freed;
    std::deque<std::pair<ULONG_PTR, uint64_t>> freedOrder;
    uint64_t frees = 0;
};

void CheckLeaks(uint64_t since);

State& S() {
    static State* state = [] {
        auto* s = new State;
        verifier::RegisterLeakCheck([](uint64_t since) { CheckLeaks(since); });
        return s;
    }();
    return *state;
}

std::string Quoted(ULONG tag) {
    return "'" + TagName(tag) + "'";
}

std::string Plural(uint64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string DescribeBlock(ULONG_PTR address, const Block& block) {
    return "pool block " + ki::Hex(address) + " " + Quoted(block.tag) + " of " + Plural(block.bytes, "byte");
}

// Fails an allocation as the pool does: NULL, or a raise when the caller asked for one.
PVOID Fail(bool raise) {
    if (raise) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    return nullptr;
}

void RequireIrql(bool paged, const char* routine) {
    ki::RequireIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, routine);
}

// Allocates, fills and records a block; NULL when the host has no memory for it. The first
// `initialLength` bytes are copied from `initial` rather than filled.
PVOID AllocateBlock(bool paged, bool cacheAligned, SIZE_T bytes, ULONG tag, bool zero, const void* initial = nullptr,
                    SIZE_T initialLength = 0) {
    if (bytes > kLargestBlock) {
        return nullptr;
    }
    Block block{};
    block.alignment = bytes >= PAGE_SIZE ? PAGE_SIZE : cacheAligned ? 64 : 16;
    block.front = bytes >= PAGE_SIZE ? PAGE_SIZE : std::max(block.alignment, kGuardBytes);
    block.hostSize = block.front + ALIGN_UP_BY(bytes + kGuardBytes, 16);
    block.bytes = bytes;
    block.tag = tag;
    block.paged = paged;
    block.host = static_cast<UCHAR*>(
        ::operator new(block.hostSize, std::align_val_t(block.alignment), std::nothrow));
    if (block.host == nullptr) {
        return nullptr;
    }
    UCHAR* user = block.host + block.front;
    std::memset(block.host, kGuardFill, block.front);
    if (initialLength != 0) {
        std::memcpy(user, initial, initialLength);
    }
    std::memset(user + initialLength, zero ? 0 : kUninitialisedFill, bytes - initialLength);
    std::memset(user + bytes, kGuardFill, block.hostSize - block.front - bytes);
    block.serial = verifier::NextSerial();

    auto& s = S();
    auto address = reinterpret_cast<ULONG_PTR>(user);
    std::lock_guard guard(s.lock);
    s.blocks.emplace(address, block);
    s.freed.erase(address);
    auto& usage = s.tags[tag];
    usage.Tag = tag;
    usage.Blocks++;
    usage.Bytes += bytes;
    usage.Allocations++;
    return user;
}

// Whether `length` bytes from `from` all still hold the guard fill: whole runs are compared at
// once, so that the check of a page-sized guard costs little on every free.
bool GuardIntact(const UCHAR* from, size_t length) {
    static const UCHAR* fill = [] {
        auto* bytes = new UCHAR[PAGE_SIZE];
        std::memset(bytes, kGuardFill, PAGE_SIZE);
        return bytes;
    }();
    while (length > 0) {
        size_t run = std::min<size_t>(length, PAGE_SIZE);
        if (std::memcmp(from, fill, run) != 0) {
            return false;
        }
        from += run;
        length -= run;
    }
    return true;
}

// Reports changed guard bytes around a block that is being freed; the walk that names the first
// changed byte runs only when a guard is not intact.
void CheckGuards(ULONG_PTR address, const Block& block, const char* routine) {
    const UCHAR* user = reinterpret_cast<const UCHAR*>(address);
    size_t rear = block.hostSize - block.front - block.bytes;
    if (GuardIntact(user - block.front, block.front) && GuardIntact(user + block.bytes, rear)) {
        return;
    }
    for (size_t before = 1; before <= block.front; before++) {
        if (user[-static_cast<ptrdiff_t>(before)] != kGuardFill) {
            verifier::Report(kPoolCorruption, "pool-underrun",
                             std::string(routine) + ": " + DescribeBlock(address, block) +
                                 " was written before its start: the byte " + std::to_string(before) +
                                 " before it changed");
            break;
        }
    }
    for (size_t after = 0; after < rear; after++) {
        if (user[block.bytes + after] != kGuardFill) {
            verifier::Report(kPoolCorruption, "pool-overrun",
                             std::string(routine) + ": " + DescribeBlock(address, block) +
                                 " was written past its end: the byte at offset " +
                                 std::to_string(block.bytes + after) + " changed");
            break;
        }
    }
}

// Frees a block: checks the pointer, then the IRQL and the tag (when asked to) and the guards,
// lets the other packages check what lived in the memory, and gives it back.
void FreeBlock(PVOID pointer, bool checkIrql, bool checkTag, ULONG tag, const char* routine) {
    if (pointer == nullptr) {
        verifier::Report(kBadPoolCaller, "pool-free-null", std::string(routine) + ": freeing a NULL pointer");
        return;
    }
    auto& s = S();
    auto address = reinterpret_cast<ULONG_PTR>(pointer);
    Block block;
    {
        std::unique_lock guard(s.lock);
        auto it = s.blocks.find(address);
        if (it == s.blocks.end()) {
            std::string message = std::string(routine) + ": " + ki::Hex(pointer);
            auto after = s.blocks.upper_bound(address);
            if (after != s.blocks.begin()) {
                auto& [start, candidate] = *std::prev(after);
                if (address < start + (candidate.hostSize - candidate.front)) {
                    message += " points " + std::to_string(address - start) + " bytes into " +
                               DescribeBlock(start, candidate) + ", not to its start";
                    guard.unlock();
                    verifier::Report(kBadPoolCaller, "pool-free-interior", message);
                    return;
                }
            }
            auto freed = s.freed.find(address);
            if (freed != s.freed.end()) {
                message += " is a pool block " + Quoted(freed->second.first) + " that was already freed";
                guard.unlock();
                verifier::Report(kBadPoolCaller, "pool-double-free", message);
                return;
            }
            guard.unlock();
            verifier::Report(kBadPoolCaller, "pool-free-not-pool", message + " is not a pool block");
            return;
        }
        block = it->second;
        s.blocks.erase(it);
        uint64_t number = ++s.frees;
        s.freed[address] = {block.tag, number};
        s.freedOrder.emplace_back(address, number);
        while (s.freedOrder.size() > kRememberedFrees) {
            auto [oldest, oldestNumber] = s.freedOrder.front();
            s.freedOrder.pop_front();
            // The address may have been freed again since: that newer free stays remembered.
            auto remembered = s.freed.find(oldest);
            if (remembered != s.freed.end() && remembered->second.second == oldestNumber) {
                s.freed.erase(remembered);
            }
        }
        auto& usage = s.tags[block.tag];
        usage.Blocks--;
        usage.Bytes -= block.bytes;
        usage.Frees++;
    }

    if (checkIrql) {
        RequireIrql(block.paged, routine);
    }
    if (checkTag && tag != block.tag) {
        verifier::Report(kBadPoolCaller, "pool-tag-mismatch",
                         std::string(routine) + ": tag " + Quoted(tag) + " given to free " +
                             DescribeBlock(address, block));
    }
    CheckGuards(address, block, routine);
    // The description is made without the host allocator: it is read only when a check reports.
    char what[40];
    std::snprintf(what, sizeof(what), "pool block '%s'", TagName(block.tag).c_str());
    verifier::CheckFreedRange(pointer, block.bytes, what);
    std::memset(block.host, kFreedFill, block.hostSize);
    ::operator delete(block.host, std::align_val_t(block.alignment));
}

// ExAllocatePoolWithTag and ExAllocatePoolWithQuotaTag: `raiseByDefault` is the quota form's
// raise-unless-told-otherwise.
PVOID AllocateWithType(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* routine, bool raiseByDefault) {
    auto bits = static_cast<ULONG>(type);
    bool raise = raiseByDefault ? (bits & POOL_QUOTA_FAIL_INSTEAD_OF_RAISE) == 0
                                : (bits & POOL_RAISE_IF_ALLOCATION_FAILURE) != 0;
    if (!IsValidPoolType(type)) {
        verifier::Report(kBadPoolCaller, "pool-bad-type",
                         std::string(routine) + ": invalid pool type " + ki::Hex(ULONG_PTR(bits)) + " for tag " +
                             Quoted(tag));
        return Fail(raise);
    }
    bool paged = IsPagedPoolType(type);
    RequireIrql(paged, routine);
    if (bytes == 0) {
        verifier::Report(kVerifierViolation, "pool-zero-size",
                         std::string(routine) + ": zero-byte allocation with tag " + Quoted(tag));
    }
    if (fault::ShouldFail(routine, tag)) {
        return Fail(raise);
    }
    PVOID block = AllocateBlock(paged, (bits & kCacheAlignedBit) != 0, bytes, tag, false);
    return block != nullptr ? block : Fail(raise);
}

void CheckLeaks(uint64_t since) {
    auto& s = S();
    struct Leak {
        uint64_t blocks = 0;
        uint64_t bytes = 0;
        ULONG_PTR first = 0;
    };
    std::map<std::string, Leak> leaks;
    {
        std::lock_guard guard(s.lock);
        for (auto& [address, block] : s.blocks) {
            if (block.serial > since) {
                auto& leak = leaks[TagName(block.tag)];
                if (leak.blocks++ == 0) {
                    leak.first = address;
                }
                leak.bytes += block.bytes;
            }
        }
    }
    for (auto& [name, leak] : leaks) {
        verifier::Report(kVerifierViolation, "pool-leak",
                         "pool blocks never freed: " + name + ": " + Plural(leak.blocks, "block") + ", " +
                             Plural(leak.bytes, "byte") + " (one at " + ki::Hex(leak.first) + ")");
    }
}

}  // namespace

bool IsValidPoolType(POOL_TYPE type) {
    auto base = static_cast<ULONG>(type) & ~kPoolModifiers;
    return base == NonPagedPool || base == PagedPool || base == NonPagedPoolCacheAligned ||
           base == PagedPoolCacheAligned;
}

bool IsPagedPoolType(POOL_TYPE type) {
    return (static_cast<ULONG>(type) & PagedPool) != 0;
}

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* routine) {
    if (!IsValidPoolType(type)) {
        verifier::Report(kBadPoolCaller, "pool-bad-type",
                         std::string(routine) + ": invalid pool type " +
                             ki::Hex(ULONG_PTR(static_cast<ULONG>(type))));
        return nullptr;
    }
    return AllocateBlock(IsPagedPoolType(type), (static_cast<ULONG>(type) & kCacheAlignedBit) != 0, bytes, tag, false);
}

void Free(PVOID block, const char* routine) {
    FreeBlock(block, false, false, 0, routine);
}

TagUsage Usage(ULONG tag) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    auto it = s.tags.find(tag);
    if (it == s.tags.end()) {
        TagUsage none;
        none.Tag = tag;
        return none;
    }
    return it->second;
}

std::vector<TagUsage> AllUsage() {
    std::vector<TagUsage> all;
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        for (auto& [tag, usage] : s.tags) {
            all.push_back(usage);
        }
    }
    std::sort(all.begin(), all.end(),
              [](const TagUsage& a, const TagUsage& b) { return TagName(a.Tag) < TagName(b.Tag); });
    return all;
}

std::string TagName(ULONG tag) {
    std::string name;
    for (int i = 0; i < 4; i++) {
        auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c <= 0x7E) {
            name += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789ABCDEF";
            name += "\\x";
            name += digits[c >> 4];
            name += digits[c & 0xF];
        }
    }
    return name;
}

std::string LeakReport(uint64_t since) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> leaks;  // name -> blocks, bytes
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        for (auto& [address, block] : s.blocks) {
            if (block.serial > since) {
                auto& leak = leaks[TagName(block.tag)];
                leak.first++;
                leak.second += block.bytes;
            }
        }
    }
    std::string report;
    for (auto& [name, leak] : leaks) {
        report += name + ": " + Plural(leak.first, "block") + ", " + Plural(leak.second, "byte") + "\n";
    }
    return report;
}

}  // namespace platform::pool

using namespace platform;

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return pool::AllocateWithType(PoolType, NumberOfBytes, Tag, "ExAllocatePoolWithTag", false);
}

extern "C" PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return pool::AllocateWithType(PoolType, NumberOfBytes, Tag, "ExAllocatePoolWithQuotaTag", true);
}

extern "C" PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    return platform::pool::AllocateCopy(Flags, NumberOfBytes, Tag, nullptr, 0, "ExAllocatePool2");
}

PVOID platform::pool::AllocateCopy(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag, const void* initial,
                                   SIZE_T initialLength, const char* routine) {
    bool raise = (Flags & POOL_FLAG_RAISE_ON_FAILURE) != 0;
    POOL_FLAGS required = Flags & pool::kPool2Required;
    // Unknown required bits fail the call, and so does session pool, which this system has not.
    if ((required & ~pool::kPool2Known) != 0 || (required & POOL_FLAG_SESSION) != 0 ||
        std::popcount(required & pool::kPool2Kinds) != 1 || Tag == 0) {
        return pool::Fail(raise);
    }
    bool paged = (required & POOL_FLAG_PAGED) != 0;
    pool::RequireIrql(paged, routine);
    if (NumberOfBytes == 0) {
        verifier::Report(pool::kVerifierViolation, "pool-zero-size",
                         std::string(routine) + ": zero-byte allocation with tag " + pool::Quoted(Tag));
        return pool::Fail(raise);
    }
    if (fault::ShouldFail(routine, Tag)) {
        return pool::Fail(raise);
    }
    PVOID block = pool::AllocateBlock(paged, (required & POOL_FLAG_CACHE_ALIGNED) != 0, NumberOfBytes, Tag,
                                      (required & POOL_FLAG_UNINITIALIZED) == 0, initial,
                                      initialLength < NumberOfBytes ? initialLength : NumberOfBytes);
    return block != nullptr ? block : pool::Fail(raise);
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    pool::FreeBlock(P, true, true, Tag, "ExFreePoolWithTag");
}

extern "C" VOID NTAPI ExFreePool(PVOID P) {
    pool::FreeBlock(P, true, false, 0, "ExFreePool");
}
