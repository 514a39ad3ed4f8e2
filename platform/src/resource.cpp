// Executive resources: reader/writer locks owned by threads, with recursion, anti-starvation of
// exclusive waiters, and owner transfer.
//
// The owner table and the waiter queues of each resource live in a record found through the
// resource's address, under the dispatcher lock; a resource that is not in the table was never
// initialised (or was deleted), which the verifier reports. The table is ordered by address, so
// that freed memory is checked for live resources by looking at its own range only, and the
// number of resources each thread owns is kept as ownership changes, so that the checks at every
// critical-region exit cost the same however many resources exist. Waiters queue in arrival order and
// are granted by the releasing thread, so ownership never passes through an unowned state while
// someone waits.

#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>

#include "ki.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

// One thread blocked in an acquire. It lives on that thread's stack and is queued by pointer. The
// releasing thread sets `granted` under the dispatcher lock after it has already recorded `owner`
// as an owner, so the woken thread owns the resource without taking any further step.
struct Waiter {
    Thread* thread;
    ERESOURCE_THREAD owner;
    bool exclusive;
    bool granted = false;
};

// The bookkeeping for one resource. A nonzero `exclusiveCount` and a nonempty `shared` never occur
// together: exclusive ownership is only taken when the resource is unowned, and shared ownership
// is only granted while `exclusiveCount` is zero. `serial` orders initialisations for the leak
// check.
struct Resource {
    uint64_t serial = 0;
    ERESOURCE_THREAD exclusiveOwner = 0;
    ULONG exclusiveCount = 0;
    std::map<ERESOURCE_THREAD, ULONG> shared;  // shared owners and their recursion counts
    std::deque<Waiter*> exclusiveWaiters;
    std::deque<Waiter*> sharedWaiters;
    // Counts the acquisitions that had to queue. It is shown to callers as ContentionCount and
    // cleared by ExReinitializeResourceLite.
    ULONG contention = 0;
};

// Declared ahead because CheckFreedResources uses the table, while the table's first use registers
// CheckFreedResources.
std::map<PERESOURCE, Resource>& Table();

// How many resources each owner (a thread, or an owner pointer) owns, exclusively or shared.
// Dispatcher lock held.
std::unordered_map<ERESOURCE_THREAD, size_t>& Owners() {
    static auto* owners = new std::unordered_map<ERESOURCE_THREAD, size_t>;
    return *owners;
}

// Counts resources, not acquisitions. AddShared calls this only when an owner's entry is new, so
// recursion never raises the count.
void Gain(ERESOURCE_THREAD owner) {
    Owners()[owner]++;
}

// The entry is erased at zero so that ResourcesOwnedBy finds nothing and returns 0. An owner with
// no entry is ignored.
void Lose(ERESOURCE_THREAD owner) {
    auto found = Owners().find(owner);
    if (found != Owners().end() && --found->second == 0) {
        Owners().erase(found);
    }
}

// Adds `count` shared acquisitions of `owner`, which owns the resource from the first on.
void AddShared(Resource& r, ERESOURCE_THREAD owner, ULONG count) {
    // try_emplace leaves an existing entry alone. For example, an owner already holding 2 that
    // adds 3 reaches 5 and counts as owner once.
    auto [entry, added] = r.shared.try_emplace(owner, 0);
    if (added) {
        Gain(owner);
    }
    entry->second += count;
}

// Precondition: the resource is unowned. The recursion count starts at 1.
void SetExclusive(Resource& r, ERESOURCE_THREAD owner) {
    r.exclusiveOwner = owner;
    r.exclusiveCount = 1;
    Gain(owner);
}

// The owners of a resource whose record goes while it is owned own it no more.
void LoseAll(const Resource& r) {
    // Only the per-owner counts change here; the caller then erases or replaces the record.
    if (r.exclusiveCount != 0) {
        Lose(r.exclusiveOwner);
    }
    for (const auto& [owner, count] : r.shared) {
        Lose(owner);
    }
}

// Reports live resources inside memory that goes back, and forgets them: the memory is gone, so
// they can no longer be deleted, and leaving their records would report them again as leaks and
// take a later resource initialised at the same address for a double initialisation.
void CheckFreedResources(const void* begin, size_t size, std::string_view what) {
    // The range end is computed as an integer so that each record address can be compared against
    // begin + size.
    auto first = reinterpret_cast<ULONG_PTR>(begin);
    std::lock_guard guard(DispatcherLock());
    // The table is ordered by address, so the scan starts at the first record at or after `begin`
    // and stops at the first record past the freed range. Memory outside the range is never
    // visited. erase returns the next record.
    for (auto it = Table().lower_bound(static_cast<PERESOURCE>(const_cast<void*>(begin)));
         it != Table().end() && reinterpret_cast<ULONG_PTR>(it->first) < first + size;) {
        verifier::Report(0xC4, "free-live-resource", std::string(what) + " at " + Hex(begin) +
                                                         " is freed while the resource at " + Hex(it->first) +
                                                         " is not deleted");
        // Owner counts are dropped before the record goes, so ResourcesOwnedBy stops counting a
        // resource that no longer exists.
        LoseAll(it->second);
        it = Table().erase(it);
    }
}

// Only resources initialised after the `since` serial are reported, so resources that already
// existed at that point are not called leaks.
void CheckLeakedResources(uint64_t since) {
    std::lock_guard guard(DispatcherLock());
    for (auto& [address, resource] : Table()) {
        if (resource.serial > since) {
            verifier::Report(0, "resource-leak", "the resource at " + Hex(address) + " was never deleted");
        }
    }
}

std::map<PERESOURCE, Resource>& Table() {
    // The first call to Table registers both verifier checks, exactly once, through the
    // function-local static.
    static auto* table = [] {
        auto* state = new std::map<PERESOURCE, Resource>;
        verifier::RegisterFreedRangeCheck(CheckFreedResources);
        verifier::RegisterLeakCheck(CheckLeakedResources);
        return state;
    }();
    return *table;
}

// The owner identity is the address of the current thread's object; ExGetCurrentResourceThread
// hands out the same value.
ERESOURCE_THREAD Me() {
    return reinterpret_cast<ERESOURCE_THREAD>(CurrentThread()->Object);
}

// The record of an initialised resource; null (with a report) otherwise. Dispatcher lock held.
Resource* Find(PERESOURCE resource, const char* routine) {
    auto found = Table().find(resource);
    if (found == Table().end()) {
        verifier::Report(0xC4, "resource-uninitialized",
                         std::string(routine) + " on " + Hex(resource) + ", which is not an initialised resource");
        return nullptr;
    }
    return &found->second;
}

// Copies the state into the caller-visible counters of the ERESOURCE.
void Mirror(PERESOURCE address, const Resource& r) {
    // When the resource is held exclusively, ActiveCount and ActiveEntries are 1 whatever the
    // recursion. Otherwise they give the number of distinct shared owners, so three recursive
    // acquisitions by one owner still show 1.
    address->ActiveCount = static_cast<SHORT>(r.exclusiveCount != 0 ? 1 : r.shared.size());
    address->ActiveEntries = static_cast<ULONG>(r.exclusiveCount != 0 ? 1 : r.shared.size());
    address->Flag = r.exclusiveCount != 0 ? 0x80 : 0;
    // These are zero when the resource is shared-only, because every path that ends exclusive
    // ownership resets exclusiveOwner to 0.
    address->OwnerEntry.OwnerThread = r.exclusiveOwner;
    address->OwnerEntry.OwnerCount = r.exclusiveCount;
    address->NumberOfSharedWaiters = static_cast<ULONG>(r.sharedWaiters.size());
    address->NumberOfExclusiveWaiters = static_cast<ULONG>(r.exclusiveWaiters.size());
    address->ContentionCount = r.contention;
}

bool Unowned(const Resource& r) {
    return r.exclusiveCount == 0 && r.shared.empty();
}

// Hands the resource to its waiters after it became free or shared-only. Dispatcher lock held.
void Grant(Resource& r, bool afterExclusive) {
    // Grants every queued shared waiter at once, in arrival order. Each waiter is recorded as an
    // owner before it is unblocked.
    auto grantShared = [&] {
        while (!r.sharedWaiters.empty()) {
            Waiter* w = r.sharedWaiters.front();
            r.sharedWaiters.pop_front();
            AddShared(r, w->owner, 1);
            w->granted = true;
            Unblock(w->thread);
        }
    };
    // Grants only the first exclusive waiter. The caller makes sure the queue is not empty.
    auto grantExclusive = [&] {
        Waiter* w = r.exclusiveWaiters.front();
        r.exclusiveWaiters.pop_front();
        SetExclusive(r, w->owner);
        w->granted = true;
        Unblock(w->thread);
    };
    // After one shared owner leaves, others may still share the resource; the waiters then stay
    // queued until the last one leaves.
    if (!Unowned(r)) {
        return;
    }
    // Queued sharers go first after an exclusive release, and a queued exclusive waiter goes first
    // after a shared release, so neither kind can starve the other. For example, releasing an
    // exclusive hold with two sharers and one exclusive waiter queued grants both sharers; the
    // exclusive waiter is granted when the second of them releases.
    if (afterExclusive && !r.sharedWaiters.empty()) {
        grantShared();
    } else if (!r.exclusiveWaiters.empty()) {
        grantExclusive();
    } else {
        // No exclusive waiter is queued here. Any sharers still queued are granted, and an empty
        // queue does nothing.
        grantShared();
    }
}

// Lite grants a new sharer only when no exclusive waiter is queued. StarveExclusive ignores queued
// exclusive waiters. WaitForExclusive also makes an existing shared owner wait behind them.
enum class SharedKind { Lite, StarveExclusive, WaitForExclusive };

// This only reports; the acquire goes on. At APC_LEVEL, disabled APCs are implied, so the
// critical-region check applies only at PASSIVE_LEVEL with both disable counts at zero.
void CheckAcquireContext(const char* routine) {
    Thread* self = CurrentThread();
    if (self->Irql > APC_LEVEL) {
        verifier::Report(0xC4, "resource-irql", std::string(routine) + " at IRQL " + std::to_string(self->Irql) +
                                                    " by " + Describe(self));
    } else if (self->Irql == PASSIVE_LEVEL && self->KernelApcDisable == 0 && self->SpecialApcDisable == 0) {
        verifier::Report(0xC4, "resource-apcs-enabled",
                         std::string(routine) + " with normal kernel APCs enabled (outside a critical region) by " +
                             Describe(self));
    }
}

// Waits until `waiter` is granted. Dispatcher lock held through `lock`.
void WaitForGrant(std::unique_lock<std::mutex>& lock, Resource& r, Waiter& waiter, PERESOURCE address) {
    // Waiters join their queue in arrival order, and Mirror runs before blocking so the waiter
    // counts show the new entry.
    r.contention++;
    (waiter.exclusive ? r.exclusiveWaiters : r.sharedWaiters).push_back(&waiter);
    Mirror(address, r);
    // The loop re-checks `granted`, so a return from Block without a grant simply waits again.
    while (!waiter.granted) {
        Block(lock, waiter.thread);
    }
    Mirror(address, r);
}

BOOLEAN AcquireShared(PERESOURCE address, BOOLEAN wait, SharedKind kind, const char* routine) {
    CheckAcquireContext(routine);
    ERESOURCE_THREAD me = Me();
    std::unique_lock lock(DispatcherLock());
    Resource* r = Find(address, routine);
    if (r == nullptr) {
        return FALSE;
    }
    // When the exclusive owner asks for shared access, it deepens its exclusive recursion instead.
    // Its later release then decrements exclusiveCount.
    if (r->exclusiveCount != 0 && r->exclusiveOwner == me) {
        r->exclusiveCount++;
        Mirror(address, *r);
        return TRUE;
    }
    bool owner = r->shared.count(me) != 0;
    bool exclusiveWaiting = !r->exclusiveWaiters.empty();
    bool grant = false;
    // Nothing is granted while the resource is held exclusively by another owner. For example, if
    // A shares the resource and exclusive waiter B is queued, a Lite call by C waits, while A's
    // recursive Lite call is granted, because making A wait would block B and therefore A.
    if (r->exclusiveCount == 0) {
        if (owner) {
            grant = !(kind == SharedKind::WaitForExclusive && exclusiveWaiting);
        } else {
            grant = kind == SharedKind::StarveExclusive || !exclusiveWaiting;
        }
    }
    if (grant) {
        AddShared(*r, me, 1);
        Mirror(address, *r);
        return TRUE;
    }
    // A caller that does not wait gets FALSE without being queued, and contention is not counted.
    if (!wait) {
        return FALSE;
    }
    // The call reports the problem but still queues, as the Wait argument asks.
    if (owner && kind == SharedKind::WaitForExclusive) {
        // Its own shared acquisition keeps the exclusive waiter, and so itself, waiting: only a
        // release on its behalf can end this wait.
        verifier::Report(0xC4, "resource-shared-wait-for-exclusive",
                         std::string(routine) + " with Wait by " + Describe(CurrentThread()) +
                             ", which owns the resource at " + Hex(address) +
                             " shared while an exclusive waiter is queued: it waits behind its own acquisition");
    }
    // The waiter must outlive its queue entry. WaitForGrant returns only after a grantor has
    // popped the waiter from the queue.
    Waiter waiter{CurrentThread(), me, false};
    WaitForGrant(lock, *r, waiter, address);
    return TRUE;
}

// `owner` may be a thread or an owner pointer set by ExSetResourceOwnerPointer. The exclusive
// branch is tested first because `shared` is empty whenever exclusiveCount is nonzero.
void Release(PERESOURCE address, ERESOURCE_THREAD owner, const char* routine) {
    std::lock_guard guard(DispatcherLock());
    Resource* r = Find(address, routine);
    if (r == nullptr) {
        return;
    }
    if (r->exclusiveCount != 0) {
        if (r->exclusiveOwner != owner) {
            verifier::Report(0xE3, "resource-not-owned", std::string(routine) + " of the resource at " +
                                                             Hex(address) + " by " + Hex(owner) +
                                                             ", which does not own it (exclusive owner " +
                                                             Hex(r->exclusiveOwner) + ")");
            return;
        }
        // Only the release that brings the recursion to zero frees the resource and hands it on,
        // sharers first.
        if (--r->exclusiveCount == 0) {
            r->exclusiveOwner = 0;
            Lose(owner);
            Grant(*r, true);
        }
    } else {
        auto found = r->shared.find(owner);
        if (found == r->shared.end()) {
            verifier::Report(0xE3, "resource-not-owned", std::string(routine) + " of the resource at " +
                                                             Hex(address) + " by " + Hex(owner) +
                                                             ", which does not own it");
            return;
        }
        // A shared owner with recursion 2 must release twice before its entry goes and waiters are
        // considered.
        if (--found->second == 0) {
            r->shared.erase(found);
            Lose(owner);
            Grant(*r, false);
        }
    }
    // Runs after Grant, so the mirrored counters include the newly granted owners. The not-owned
    // paths return without mirroring.
    Mirror(address, *r);
}

}  // namespace

// The answer is a single lookup in the per-owner map. It is the number of distinct resources
// owned, not the number of acquisitions.
size_t ResourcesOwnedBy(ERESOURCE_THREAD owner) {
    std::lock_guard guard(DispatcherLock());
    auto found = Owners().find(owner);
    return found == Owners().end() ? 0 : found->second;
}

}  // namespace platform::ki

using namespace platform::ki;

extern "C" NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExInitializeResourceLite");
    // Wipes the caller's structure before the record is checked, so after a double initialisation
    // the visible fields are reset as well.
    std::memset(Resource, 0, sizeof(*Resource));
    InitializeListHead(&Resource->SystemResourcesList);
    std::lock_guard guard(DispatcherLock());
    if (Table().count(Resource) != 0) {
        platform::verifier::Report(0xC4, "resource-double-init", "ExInitializeResourceLite of the resource at " +
                                                                     Hex(Resource) + ", which was never deleted");
        // The old owners stop counting it. Its record is then replaced by a fresh one with a new
        // serial.
        LoseAll(Table()[Resource]);
    }
    Table()[Resource] = platform::ki::Resource{};
    Table()[Resource].serial = platform::verifier::NextSerial();
    // OwnerTable points at the map node, which stays at the same address until the record is
    // erased.
    Resource->OwnerTable = &Table()[Resource];
    return STATUS_SUCCESS;
}

// Only the contention count is cleared. A resource that is owned or has waiters is refused, and
// its record is left unchanged.
extern "C" NTSTATUS NTAPI ExReinitializeResourceLite(PERESOURCE Resource) {
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExReinitializeResourceLite");
    if (r == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Unowned(*r) || !r->sharedWaiters.empty() || !r->exclusiveWaiters.empty()) {
        platform::verifier::Report(0xC4, "resource-busy", "ExReinitializeResourceLite of the resource at " +
                                                              Hex(Resource) + " while it is owned or waited for");
        return STATUS_INVALID_PARAMETER;
    }
    r->contention = 0;
    Mirror(Resource, *r);
    return STATUS_SUCCESS;
}

// Every path returns STATUS_SUCCESS. A busy resource keeps its record, so it can still be used and
// is still counted by the leak check.
extern "C" NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource) {
    RequireIrqlAtMost(APC_LEVEL, "ExDeleteResourceLite");
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExDeleteResourceLite");
    if (r == nullptr) {
        return STATUS_SUCCESS;
    }
    if (!Unowned(*r) || !r->sharedWaiters.empty() || !r->exclusiveWaiters.empty()) {
        platform::verifier::Report(0xC4, "resource-busy", "ExDeleteResourceLite of the resource at " +
                                                              Hex(Resource) + " while it is owned or waited for");
        return STATUS_SUCCESS;
    }
    // Once the record is erased, any later call on this address reports an uninitialised resource.
    Table().erase(Resource);
    Resource->OwnerTable = nullptr;
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    CheckAcquireContext("ExAcquireResourceExclusiveLite");
    ERESOURCE_THREAD me = Me();
    std::unique_lock lock(DispatcherLock());
    auto* r = Find(Resource, "ExAcquireResourceExclusiveLite");
    if (r == nullptr) {
        return FALSE;
    }
    // Recursion by the exclusive owner is always granted, even with waiters queued.
    if (r->exclusiveCount != 0 && r->exclusiveOwner == me) {
        r->exclusiveCount++;
        Mirror(Resource, *r);
        return TRUE;
    }
    if (Unowned(*r)) {
        SetExclusive(*r, me);
        Mirror(Resource, *r);
        return TRUE;
    }
    if (!Wait) {
        return FALSE;
    }
    // A shared owner waiting for exclusive access would wait behind its own hold. The dispatcher
    // lock is released before BugCheck.
    if (r->shared.count(me) != 0) {
        lock.unlock();
        platform::verifier::BugCheck(0xC4, "ExAcquireResourceExclusiveLite with Wait by " +
                                               Describe(CurrentThread()) + ", which owns the resource at " +
                                               Hex(Resource) + " shared: this wait can never end",
                                     0, reinterpret_cast<ULONG_PTR>(Resource));
    }
    Waiter waiter{CurrentThread(), me, true};
    WaitForGrant(lock, *r, waiter, Resource);
    return TRUE;
}

// The three shared acquires differ only in the SharedKind passed to AcquireShared.
extern "C" BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireShared(Resource, Wait, SharedKind::Lite, "ExAcquireResourceSharedLite");
}

extern "C" BOOLEAN NTAPI ExAcquireSharedStarveExclusive(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireShared(Resource, Wait, SharedKind::StarveExclusive, "ExAcquireSharedStarveExclusive");
}

extern "C" BOOLEAN NTAPI ExAcquireSharedWaitForExclusive(PERESOURCE Resource, BOOLEAN Wait) {
    return AcquireShared(Resource, Wait, SharedKind::WaitForExclusive, "ExAcquireSharedWaitForExclusive");
}

extern "C" VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExReleaseResourceLite");
    Release(Resource, Me(), "ExReleaseResourceLite");
}

// ResourceThreadId may be an owner pointer from ExSetResourceOwnerPointer, which makes it possible
// to release on behalf of another thread.
extern "C" VOID NTAPI ExReleaseResourceForThreadLite(PERESOURCE Resource, ERESOURCE_THREAD ResourceThreadId) {
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExReleaseResourceForThreadLite");
    Release(Resource, ResourceThreadId, "ExReleaseResourceForThreadLite");
}

extern "C" VOID NTAPI ExConvertExclusiveToSharedLite(PERESOURCE Resource) {
    ERESOURCE_THREAD me = Me();
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExConvertExclusiveToSharedLite");
    if (r == nullptr) {
        return;
    }
    if (r->exclusiveCount == 0 || r->exclusiveOwner != me) {
        platform::verifier::Report(0xE3, "resource-not-owned", "ExConvertExclusiveToSharedLite of the resource at " +
                                                                   Hex(Resource) + ", which the caller does not own "
                                                                                   "exclusively");
        return;
    }
    // The exclusive recursion becomes the shared recursion; for example, exclusive count 3 becomes
    // shared count 3. The caller stays an owner of this one resource, so its per-owner count is
    // neither gained nor lost.
    r->shared[me] = r->exclusiveCount;
    r->exclusiveCount = 0;
    r->exclusiveOwner = 0;
    // All queued sharers are granted alongside the caller. Exclusive waiters stay queued until
    // every sharer releases.
    while (!r->sharedWaiters.empty()) {
        Waiter* w = r->sharedWaiters.front();
        r->sharedWaiters.pop_front();
        AddShared(*r, w->owner, 1);
        w->granted = true;
        Unblock(w->thread);
    }
    Mirror(Resource, *r);
}

extern "C" VOID NTAPI ExSetResourceOwnerPointer(PERESOURCE Resource, PVOID OwnerPointer) {
    auto pointer = reinterpret_cast<ERESOURCE_THREAD>(OwnerPointer);
    // The value must have both low bits set (value & 3 equal to 3). Any other value is refused
    // before the resource is looked up.
    if ((pointer & 3) != 3) {
        platform::verifier::Report(0xC4, "resource-owner-pointer",
                                   "ExSetResourceOwnerPointer with " + Hex(OwnerPointer) +
                                       ", whose low two bits are not set");
        return;
    }
    ERESOURCE_THREAD me = Me();
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExSetResourceOwnerPointer");
    if (r == nullptr) {
        return;
    }
    // Ownership moves to the pointer with its recursion count unchanged, and the per-owner counts
    // move with it.
    if (r->exclusiveCount != 0 && r->exclusiveOwner == me) {
        r->exclusiveOwner = pointer;
        Lose(me);
        Gain(pointer);
    } else if (auto found = r->shared.find(me); found != r->shared.end()) {
        ULONG count = found->second;
        r->shared.erase(found);
        Lose(me);
        // If the pointer already shares the resource, the counts merge into its one entry.
        AddShared(*r, pointer, count);
    } else {
        platform::verifier::Report(0xE3, "resource-not-owned", "ExSetResourceOwnerPointer on the resource at " +
                                                                   Hex(Resource) + ", which the caller does not own");
    }
    // Mirror also runs after a not-owned report; in that case the state is unchanged.
    Mirror(Resource, *r);
}

extern "C" BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
    ERESOURCE_THREAD me = Me();
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExIsResourceAcquiredExclusiveLite");
    return r != nullptr && r->exclusiveCount != 0 && r->exclusiveOwner == me;
}

extern "C" ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
    ERESOURCE_THREAD me = Me();
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExIsResourceAcquiredSharedLite");
    if (r == nullptr) {
        return 0;
    }
    // The exclusive owner gets its exclusive recursion count back, so a nonzero result does not
    // prove shared ownership.
    if (r->exclusiveCount != 0) {
        return r->exclusiveOwner == me ? r->exclusiveCount : 0;
    }
    auto found = r->shared.find(me);
    return found == r->shared.end() ? 0 : found->second;
}

extern "C" ULONG NTAPI ExGetExclusiveWaiterCount(PERESOURCE Resource) {
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExGetExclusiveWaiterCount");
    return r == nullptr ? 0 : static_cast<ULONG>(r->exclusiveWaiters.size());
}

extern "C" ULONG NTAPI ExGetSharedWaiterCount(PERESOURCE Resource) {
    std::lock_guard guard(DispatcherLock());
    auto* r = Find(Resource, "ExGetSharedWaiterCount");
    return r == nullptr ? 0 : static_cast<ULONG>(r->sharedWaiters.size());
}

extern "C" ERESOURCE_THREAD NTAPI ExGetCurrentResourceThread(VOID) {
    return Me();
}

extern "C" PVOID NTAPI ExEnterCriticalRegionAndAcquireResourceExclusive(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(Resource, TRUE);
    // Returns the record pointer stored at initialisation. Because Wait is TRUE, the acquire
    // returns only once it is granted, unless the resource was never initialised.
    return Resource->OwnerTable;
}

extern "C" PVOID NTAPI ExEnterCriticalRegionAndAcquireResourceShared(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    ExAcquireResourceSharedLite(Resource, TRUE);
    return Resource->OwnerTable;
}

extern "C" PVOID NTAPI ExEnterCriticalRegionAndAcquireSharedWaitForExclusive(PERESOURCE Resource) {
    KeEnterCriticalRegion();
    ExAcquireSharedWaitForExclusive(Resource, TRUE);
    return Resource->OwnerTable;
}

extern "C" VOID NTAPI ExReleaseResourceAndLeaveCriticalRegion(PERESOURCE Resource) {
    // The resource is released while APCs are still disabled, and only then is the critical region
    // left.
    ExReleaseResourceLite(Resource);
    KeLeaveCriticalRegion();
}
