// Lookaside lists: caches of fixed-size blocks in front of an allocator.
//
// The platform keeps each initialised list's state in a table found by the list's address, and
// every entry a list has handed out or holds in its cache in another, so that a free to the wrong
// list, a double free, or memory going back with a cached entry or a live list inside it is
// caught. The list header shows the counters and the cache (linked through each entry's first
// pointer, as the classic kernel does), but the table is what the list trusts.
//
// Verifier behaviour: every entry handed out is filled with a scribble pattern, fresh or
// recycled, so that code relying on its contents fails visibly; a cached entry is filled with
// another pattern, checked when the entry leaves the cache, so that a write after free shows.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "ki.h"
#include "platform/fault.h"
#include "platform/pool.h"
#include "platform/verifier.h"

namespace platform::lookaside {
namespace {

constexpr UCHAR kScribbleFill = 0x5B;  // entries handed out
constexpr UCHAR kCachedFill = 0x6D;    // entries held in the cache
constexpr USHORT kDepth = 256;         // entries a list caches at most
constexpr ULONG kViolation = 0xC4;

enum class Kind { NPaged, Paged, Ex };

struct Routines {
    const char* initialize;
    const char* allocate;
    const char* free;
    const char* flush;
    const char* remove;
    const char* noun;
};

const Routines& RoutinesOf(Kind kind) {
    static const Routines npaged{"ExInitializeNPagedLookasideList", "ExAllocateFromNPagedLookasideList",
                                 "ExFreeToNPagedLookasideList", "", "ExDeleteNPagedLookasideList",
                                 "nonpaged lookaside list"};
    static const Routines paged{"ExInitializePagedLookasideList", "ExAllocateFromPagedLookasideList",
                                "ExFreeToPagedLookasideList", "", "ExDeletePagedLookasideList",
                                "paged lookaside list"};
    static const Routines ex{"ExInitializeLookasideListEx", "ExAllocateFromLookasideListEx",
                             "ExFreeToLookasideListEx", "ExFlushLookasideListEx", "ExDeleteLookasideListEx",
                             "lookaside list"};
    switch (kind) {
    case Kind::NPaged:
        return npaged;
    case Kind::Paged:
        return paged;
    case Kind::Ex:
        break;
    }
    return ex;
}

// What calling a list's allocator and freer needs, copied out of the table so that no lock is
// held while they run.
struct Callbacks {
    PGENERAL_LOOKASIDE header = nullptr;
    Kind kind = Kind::NPaged;
    PVOID allocate = nullptr;  // NULL: the pool
    PVOID free = nullptr;      // NULL: the pool
    POOL_TYPE type = NonPagedPool;
    SIZE_T size = 0;
    ULONG tag = 0;
};

struct List {
    Callbacks calls;
    uint64_t serial = 0;
    bool paged = false;
    bool raise = false;                 // a failed allocation raises
    std::vector<PVOID> cache;           // the top is the entry handed out next
    std::unordered_set<PVOID> outstanding;
};

struct State {
    std::mutex lock;
    std::map<ULONG_PTR, List> lists;        // by header address
    std::map<ULONG_PTR, ULONG_PTR> entries;  // entry -> its list's header, cached or handed out
};

void CheckLeaks(uint64_t since);
void CheckFreedRange(const void* begin, size_t size, std::string_view what);

State& S() {
    static State* state = [] {
        auto* s = new State;
        verifier::RegisterLeakCheck([](uint64_t since) { CheckLeaks(since); });
        verifier::RegisterFreedRangeCheck(
            [](const void* begin, size_t size, std::string_view what) { CheckFreedRange(begin, size, what); });
        return s;
    }();
    return *state;
}

ULONG_PTR Address(const void* p) {
    return reinterpret_cast<ULONG_PTR>(p);
}

std::string Describe(const List& list) {
    return RoutinesOf(list.calls.kind).noun + std::string(" ") + ki::Hex(list.calls.header) + " '" +
           pool::TagName(list.calls.tag) + "' of " + std::to_string(list.calls.size) + "-byte entries";
}

// Makes the header's chain of cached entries match the cache.
void Relink(List& list) {
    PSINGLE_LIST_ENTRY next = nullptr;
    for (PVOID entry : list.cache) {
        static_cast<PSINGLE_LIST_ENTRY>(entry)->Next = next;
        next = static_cast<PSINGLE_LIST_ENTRY>(entry);
    }
    list.calls.header->ListHead.Next = next;
}

// An entry enters the cache: linked in, the rest of it filled.
void Cache(List& list, PVOID entry) {
    auto* link = static_cast<PSINGLE_LIST_ENTRY>(entry);
    std::memset(link + 1, kCachedFill, list.calls.size - sizeof(*link));
    link->Next = list.calls.header->ListHead.Next;
    list.calls.header->ListHead.Next = link;
    list.cache.push_back(entry);
}

// An entry leaves the cache (its link having pointed to `next`): reports a write made to it
// while it was cached.
void CheckCached(const Callbacks& calls, PVOID entry, PVOID next, const char* routine) {
    const auto* bytes = static_cast<const UCHAR*>(entry);
    size_t changed = calls.size;
    if (static_cast<const SINGLE_LIST_ENTRY*>(entry)->Next != next) {
        changed = 0;
    } else {
        for (size_t i = sizeof(SINGLE_LIST_ENTRY); i < calls.size; i++) {
            if (bytes[i] != kCachedFill) {
                changed = i;
                break;
            }
        }
    }
    if (changed < calls.size) {
        verifier::Report(kViolation, "lookaside-write-after-free",
                         std::string(routine) + ": entry " + ki::Hex(entry) + " of " + RoutinesOf(calls.kind).noun +
                             " " + ki::Hex(calls.header) + " '" + pool::TagName(calls.tag) +
                             "' was written after it was freed to the list (offset " + std::to_string(changed) + ")");
    }
}

PVOID CallAllocate(const Callbacks& calls, const char* routine) {
    if (calls.allocate == nullptr) {
        return pool::Allocate(calls.type, calls.size, calls.tag, routine);
    }
    if (calls.kind == Kind::Ex) {
        return reinterpret_cast<PALLOCATE_FUNCTION_EX>(calls.allocate)(
            calls.type, calls.size, calls.tag, CONTAINING_RECORD(calls.header, LOOKASIDE_LIST_EX, L));
    }
    return reinterpret_cast<PALLOCATE_FUNCTION>(calls.allocate)(calls.type, calls.size, calls.tag);
}

void CallFree(const Callbacks& calls, PVOID entry, const char* routine) {
    if (calls.free == nullptr) {
        pool::Free(entry, routine);
    } else if (calls.kind == Kind::Ex) {
        reinterpret_cast<PFREE_FUNCTION_EX>(calls.free)(entry, CONTAINING_RECORD(calls.header, LOOKASIDE_LIST_EX, L));
    } else {
        reinterpret_cast<PFREE_FUNCTION>(calls.free)(entry);
    }
}

// Gives back a list's cached entries, taken out of the table, through the list's freer.
void Release(const Callbacks& calls, const std::vector<PVOID>& cache, const char* routine) {
    for (size_t i = 0; i < cache.size(); i++) {
        CheckCached(calls, cache[i], i == 0 ? nullptr : cache[i - 1], routine);
        CallFree(calls, cache[i], routine);
    }
}

// Takes an entry of the list at `header` out of the entry table. Caller holds the lock.
void ForgetEntry(State& s, PVOID entry, PGENERAL_LOOKASIDE header) {
    auto it = s.entries.find(Address(entry));
    if (it != s.entries.end() && it->second == Address(header)) {
        s.entries.erase(it);
    }
}

// Takes all a list's entries out of the entry table. Caller holds the lock.
void ForgetEntries(State& s, const List& list) {
    for (PVOID entry : list.cache) {
        ForgetEntry(s, entry, list.calls.header);
    }
    for (PVOID entry : list.outstanding) {
        ForgetEntry(s, entry, list.calls.header);
    }
}

// Reports a call above the IRQL the list allows. `irql` is read before the lock is taken.
void CheckIrql(KIRQL irql, bool paged, const char* routine) {
    KIRQL maximum = paged ? APC_LEVEL : DISPATCH_LEVEL;
    if (irql > maximum) {
        verifier::Report(kViolation, "irql",
                         std::string(routine) + " called at IRQL " + std::to_string(irql) + " (at most " +
                             std::to_string(maximum) + " allowed)");
    }
}

// The list at `header`, or NULL after reporting why it cannot be used. Caller holds the lock.
List* Find(State& s, PVOID header, Kind kind, KIRQL irql, const char* routine) {
    auto it = s.lists.find(Address(header));
    if (it == s.lists.end()) {
        verifier::Report(kViolation, "lookaside-not-initialised",
                         std::string(routine) + ": " + ki::Hex(header) + " is not an initialised " +
                             RoutinesOf(kind).noun);
        return nullptr;
    }
    if (it->second.calls.kind != kind) {
        verifier::Report(kViolation, "lookaside-wrong-kind",
                         std::string(routine) + ": " + ki::Hex(header) + " is a " + Describe(it->second) +
                             ", not a " + RoutinesOf(kind).noun);
        return nullptr;
    }
    List& list = it->second;
    CheckIrql(irql, list.paged, routine);
    return &list;
}

void Initialize(PGENERAL_LOOKASIDE header, Kind kind, PVOID allocate, PVOID free, POOL_TYPE type, ULONG flags,
                SIZE_T size, ULONG tag) {
    const char* routine = RoutinesOf(kind).initialize;
    if ((Address(header) & 15) != 0) {
        verifier::Report(kViolation, "lookaside-misaligned",
                         std::string(routine) + ": list header " + ki::Hex(header) + " is not 16-byte aligned");
    }
    if (size < LOOKASIDE_MINIMUM_BLOCK_SIZE) {
        verifier::Report(kViolation, "lookaside-size",
                         std::string(routine) + ": entries of " + std::to_string(size) + " bytes for list " +
                             ki::Hex(header) + " '" + pool::TagName(tag) + "' (at least " +
                             std::to_string(LOOKASIDE_MINIMUM_BLOCK_SIZE) + " needed)");
        size = LOOKASIDE_MINIMUM_BLOCK_SIZE;
    }
    List list;
    list.calls = Callbacks{header, kind, allocate, free, type, size, tag};
    list.serial = verifier::NextSerial();
    list.paged = pool::IsPagedPoolType(type);
    list.raise = (static_cast<ULONG>(type) & POOL_RAISE_IF_ALLOCATION_FAILURE) != 0;

    auto& s = S();
    Callbacks previous;
    std::vector<PVOID> previousCache;
    {
        std::lock_guard guard(s.lock);
        auto it = s.lists.find(Address(header));
        if (it != s.lists.end()) {
            verifier::Report(kViolation, "lookaside-initialised-twice",
                             std::string(routine) + ": " + Describe(it->second) +
                                 " is initialised again without having been deleted");
            previous = it->second.calls;
            previousCache = it->second.cache;
            ForgetEntries(s, it->second);
            s.lists.erase(it);
        }
        std::memset(header, 0, sizeof(*header));
        header->Depth = kDepth;
        header->MaximumDepth = kDepth;
        header->Type = type;
        header->Tag = tag;
        header->Size = static_cast<ULONG>(size);
        header->Allocate = allocate;
        header->Free = free;
        InitializeListHead(&header->ListEntry);
        header->Flags = flags;
        KeInitializeSpinLock(&header->Lock);
        s.lists.emplace(Address(header), std::move(list));
    }
    // The entries the list cached before it was initialised again go back as a delete would.
    Release(previous, previousCache, routine);
}

PVOID AllocateEntry(PGENERAL_LOOKASIDE header, Kind kind) {
    const char* routine = RoutinesOf(kind).allocate;
    KIRQL irql = KeGetCurrentIrql();
    auto& s = S();
    Callbacks calls;
    bool raise = false;
    bool injected = false;
    PVOID entry = nullptr;
    PVOID next = nullptr;
    {
        std::lock_guard guard(s.lock);
        List* list = Find(s, header, kind, irql, routine);
        if (list == nullptr) {
            return nullptr;
        }
        calls = list->calls;
        raise = list->raise;
        header->TotalAllocates++;
        injected = fault::ShouldFail(routine, calls.tag);
        if (injected || list->cache.empty()) {
            header->AllocateMisses++;
        } else {
            entry = list->cache.back();
            list->cache.pop_back();
            next = list->cache.empty() ? nullptr : list->cache.back();
            header->ListHead.Next = static_cast<PSINGLE_LIST_ENTRY>(next);
            list->outstanding.insert(entry);
        }
    }
    if (entry != nullptr) {
        CheckCached(calls, entry, next, routine);
    } else if (!injected) {
        entry = CallAllocate(calls, routine);
        if (entry != nullptr) {
            std::lock_guard guard(s.lock);
            auto it = s.lists.find(Address(header));
            if (it != s.lists.end()) {
                // The allocator may hand out memory that another list still counts as its own
                // (it was given back some other way): it is this list's now.
                auto& owner = s.entries[Address(entry)];
                if (owner != 0 && owner != Address(header)) {
                    s.lists.at(owner).outstanding.erase(entry);
                }
                owner = Address(header);
                it->second.outstanding.insert(entry);
            }
        }
    }
    if (entry == nullptr) {
        if (raise) {
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        }
        return nullptr;
    }
    std::memset(entry, kScribbleFill, calls.size);
    return entry;
}

void FreeEntry(PGENERAL_LOOKASIDE header, Kind kind, PVOID entry) {
    const char* routine = RoutinesOf(kind).free;
    KIRQL irql = KeGetCurrentIrql();
    auto& s = S();
    Callbacks calls;
    {
        std::lock_guard guard(s.lock);
        List* list = Find(s, header, kind, irql, routine);
        if (list == nullptr) {
            return;
        }
        if (entry == nullptr) {
            verifier::Report(kViolation, "lookaside-free-null",
                             std::string(routine) + ": freeing NULL to " + Describe(*list));
            return;
        }
        if (list->outstanding.count(entry) == 0) {
            std::string message = std::string(routine) + ": entry " + ki::Hex(entry);
            if (std::find(list->cache.begin(), list->cache.end(), entry) != list->cache.end()) {
                verifier::Report(kViolation, "lookaside-double-free",
                                 message + " is freed twice to " + Describe(*list));
                return;
            }
            auto owner = s.entries.find(Address(entry));
            if (owner != s.entries.end()) {
                message += " came from " + Describe(s.lists.at(owner->second)) + ", not from ";
            } else {
                message += " did not come from ";
            }
            verifier::Report(kViolation, "lookaside-wrong-list", message + Describe(*list));
            return;
        }
        header->TotalFrees++;
        list->outstanding.erase(entry);
        if (list->cache.size() < kDepth) {
            Cache(*list, entry);
            return;
        }
        header->FreeMisses++;
        ForgetEntry(s, entry, header);
        calls = list->calls;
    }
    CallFree(calls, entry, routine);
}

// Takes a list's cached entries out (and the list itself when `remove`), then gives them back.
void Empty(PGENERAL_LOOKASIDE header, Kind kind, bool remove) {
    const char* routine = remove ? RoutinesOf(kind).remove : RoutinesOf(kind).flush;
    KIRQL irql = KeGetCurrentIrql();
    auto& s = S();
    Callbacks calls;
    std::vector<PVOID> cache;
    {
        std::lock_guard guard(s.lock);
        List* list = Find(s, header, kind, irql, routine);
        if (list == nullptr) {
            return;
        }
        calls = list->calls;
        cache = std::move(list->cache);
        list->cache.clear();
        header->ListHead.Next = nullptr;
        for (PVOID entry : cache) {
            ForgetEntry(s, entry, header);
        }
        if (remove) {
            // Entries still handed out are the caller's from now on.
            ForgetEntries(s, *list);
            s.lists.erase(Address(header));
        }
    }
    Release(calls, cache, routine);
}

void CheckLeaks(uint64_t since) {
    auto& s = S();
    std::vector<std::string> leaks;
    {
        std::lock_guard guard(s.lock);
        for (auto& [address, list] : s.lists) {
            if (list.serial > since) {
                leaks.push_back(Describe(list) + " was initialised and never deleted (" +
                                std::to_string(list.cache.size()) + " cached, " +
                                std::to_string(list.outstanding.size()) + " handed out)");
            }
        }
    }
    for (auto& leak : leaks) {
        verifier::Report(kViolation, "lookaside-leak", leak);
    }
}

void CheckFreedRange(const void* begin, size_t size, std::string_view what) {
    auto& s = S();
    ULONG_PTR first = Address(begin);
    ULONG_PTR end = first + size;
    std::vector<std::string> reports;
    {
        std::lock_guard guard(s.lock);
        // A live list inside the memory: reported, then forgotten, as the memory is gone. Its
        // cached entries stay where they are.
        auto it = s.lists.lower_bound(first > sizeof(GENERAL_LOOKASIDE) ? first - sizeof(GENERAL_LOOKASIDE) + 1 : 0);
        while (it != s.lists.end() && it->first < end) {
            reports.push_back(Describe(it->second) + " is still initialised in " + std::string(what) +
                              " being freed");
            ForgetEntries(s, it->second);
            it = s.lists.erase(it);
        }
        // Entries inside it: a handed-out entry freed some other way is merely forgotten; a
        // cached one is still the list's, and is taken out of its cache.
        auto entry = s.entries.lower_bound(first);
        while (entry != s.entries.end() && entry->first < end) {
            List& list = s.lists.at(entry->second);
            auto* p = reinterpret_cast<PVOID>(entry->first);
            auto cached = std::find(list.cache.begin(), list.cache.end(), p);
            if (cached != list.cache.end()) {
                reports.push_back("entry " + ki::Hex(p) + " cached by " + Describe(list) + " is in " +
                                  std::string(what) + " being freed");
                list.cache.erase(cached);
                Relink(list);
            } else {
                list.outstanding.erase(p);
            }
            entry = s.entries.erase(entry);
        }
    }
    for (auto& report : reports) {
        verifier::Report(kViolation, "lookaside-freed", report);
    }
}

POOL_TYPE ClassicType(POOL_TYPE base, ULONG flags, const char* routine) {
    constexpr ULONG known = POOL_RAISE_IF_ALLOCATION_FAILURE | POOL_NX_ALLOCATION;
    if ((flags & ~known) != 0) {
        verifier::Report(kViolation, "lookaside-flags",
                         std::string(routine) + ": unknown flags " + ki::Hex(ULONG_PTR(flags & ~known)) +
                             " (ignored)");
    }
    flags &= known;
    if (base == PagedPool) {
        flags &= ~ULONG(POOL_NX_ALLOCATION);  // paged pool is never executable
    }
    return static_cast<POOL_TYPE>(static_cast<ULONG>(base) | flags);
}

}  // namespace
}  // namespace platform::lookaside

using namespace platform;
using platform::lookaside::Kind;

extern "C" VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                      PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                      USHORT Depth) {
    UNREFERENCED_PARAMETER(Depth);  // reserved: the system manages the depth
    const char* routine = "ExInitializeNPagedLookasideList";
    ki::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
    lookaside::Initialize(&Lookaside->L, Kind::NPaged, reinterpret_cast<PVOID>(Allocate),
                          reinterpret_cast<PVOID>(Free), lookaside::ClassicType(NonPagedPool, Flags, routine),
                          Flags, Size, Tag);
}

extern "C" PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    return lookaside::AllocateEntry(&Lookaside->L, Kind::NPaged);
}

extern "C" VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    lookaside::FreeEntry(&Lookaside->L, Kind::NPaged, Entry);
}

extern "C" VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    lookaside::Empty(&Lookaside->L, Kind::NPaged, true);
}

extern "C" VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                     USHORT Depth) {
    UNREFERENCED_PARAMETER(Depth);
    const char* routine = "ExInitializePagedLookasideList";
    ki::RequireIrqlAtMost(APC_LEVEL, routine);
    lookaside::Initialize(&Lookaside->L, Kind::Paged, reinterpret_cast<PVOID>(Allocate),
                          reinterpret_cast<PVOID>(Free), lookaside::ClassicType(PagedPool, Flags, routine), Flags,
                          Size, Tag);
}

extern "C" PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    return lookaside::AllocateEntry(&Lookaside->L, Kind::Paged);
}

extern "C" VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    lookaside::FreeEntry(&Lookaside->L, Kind::Paged, Entry);
}

extern "C" VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    lookaside::Empty(&Lookaside->L, Kind::Paged, true);
}

extern "C" NTSTATUS NTAPI ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                                      PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
                                                      SIZE_T Size, ULONG Tag, USHORT Depth) {
    UNREFERENCED_PARAMETER(Depth);
    const char* routine = "ExInitializeLookasideListEx";
    if (!pool::IsValidPoolType(PoolType)) {
        ki::RequireIrqlAtMost(DISPATCH_LEVEL, routine);
        return STATUS_INVALID_PARAMETER_4;
    }
    ki::RequireIrqlAtMost(pool::IsPagedPoolType(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, routine);
    constexpr ULONG known = EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE;
    if ((Flags & ~known) != 0 || Flags == known ||
        ((Flags & EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE) != 0 && Allocate == nullptr)) {
        return STATUS_INVALID_PARAMETER_5;
    }
    if (fault::ShouldFail(routine, Tag)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto type = static_cast<ULONG>(PoolType);
    if ((Flags & EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL) != 0) {
        type |= POOL_RAISE_IF_ALLOCATION_FAILURE;
    }
    if ((Flags & EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE) != 0) {
        type |= POOL_QUOTA_FAIL_INSTEAD_OF_RAISE;
    }
    lookaside::Initialize(&Lookaside->L, Kind::Ex, reinterpret_cast<PVOID>(Allocate), reinterpret_cast<PVOID>(Free),
                          static_cast<POOL_TYPE>(type), Flags, Size, Tag);
    return STATUS_SUCCESS;
}

extern "C" PVOID NTAPI ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    return lookaside::AllocateEntry(&Lookaside->L, Kind::Ex);
}

extern "C" VOID NTAPI ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry) {
    lookaside::FreeEntry(&Lookaside->L, Kind::Ex, Entry);
}

extern "C" VOID NTAPI ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    lookaside::Empty(&Lookaside->L, Kind::Ex, false);
}

extern "C" VOID NTAPI ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) {
    lookaside::Empty(&Lookaside->L, Kind::Ex, true);
}
