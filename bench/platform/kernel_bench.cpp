// Costs of the kernel primitives on the request path, each beside its host equivalent.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>

#include "nt/kernel.h"
#include "platform/clock.h"

namespace {

// Pool tag for every allocation in this file; ExFreePoolWithTag and the lookaside list are given
// the same tag that the allocation used.
constexpr ULONG kTag = 'hcnB';

void SpinLockAcquireRelease(benchmark::State& state) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        // KeAcquireSpinLock stores the previous IRQL in old, and the release must be handed that
        // value to restore it; with one thread the lock is never contended.
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
}
BENCHMARK(SpinLockAcquireRelease);

void HostMutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(HostMutexLockUnlock);

void ResourceExclusiveAcquireRelease(benchmark::State& state) {
    ERESOURCE resource;
    ExInitializeResourceLite(&resource);
    // Executive resources are acquired with normal kernel APCs disabled, so the critical region is
    // entered once around the loop and only the acquire and release are timed.
    KeEnterCriticalRegion();
    for (auto _ : state) {
        ExAcquireResourceExclusiveLite(&resource, TRUE);
        ExReleaseResourceLite(&resource);
    }
    KeLeaveCriticalRegion();
    // The resource is deleted only after the last release and after leaving the critical region.
    ExDeleteResourceLite(&resource);
}
BENCHMARK(ResourceExclusiveAcquireRelease);

void EventSetAndConsume(benchmark::State& state) {
    KEVENT event;
    // A synchronization event resets itself when a wait is satisfied, so each set is consumed by
    // the wait that follows it; that wait never blocks, and every iteration starts non-signaled.
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    for (auto _ : state) {
        KeSetEvent(&event, 0, FALSE);
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
}
BENCHMARK(EventSetAndConsume);

void PoolAllocateFree(benchmark::State& state) {
    auto size = static_cast<SIZE_T>(state.range(0));
    for (auto _ : state) {
        PVOID block = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kTag);
        // Keeps the compiler from dropping the allocation whose result is otherwise unused.
        benchmark::DoNotOptimize(block);
        ExFreePoolWithTag(block, kTag);
    }
}
// 32 KiB and 128 KiB: the system buffer of a service's parked wait, as the kit sizes it now and did before.
BENCHMARK(PoolAllocateFree)->Arg(64)->Arg(4096)->Arg(32 << 10)->Arg(128 << 10);

void HostMallocFree(benchmark::State& state) {
    auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // calloc is used because ExAllocatePool2 zeroes its block, so both sides pay for clearing.
        void* block = std::calloc(1, size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    }
}
// Only the two smaller sizes have a host counterpart.
BENCHMARK(HostMallocFree)->Arg(64)->Arg(4096);

void LookasideAllocateFree(benchmark::State& state) {
    NPAGED_LOOKASIDE_LIST list;
    // No custom allocate or free routines; every entry is a fixed 128 bytes.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 128, kTag, 0);
    for (auto _ : state) {
        PVOID block = ExAllocateFromNPagedLookasideList(&list);
        benchmark::DoNotOptimize(block);
        ExFreeToNPagedLookasideList(&list, block);
    }
    // Deleting the list returns the entries it still holds to the pool.
    ExDeleteNPagedLookasideList(&list);
}
BENCHMARK(LookasideAllocateFree);

}  // namespace

int main(int argc, char** argv) {
    // Puts the platform clock in its test mode before the library initializes and any benchmark
    // runs.
    platform::clock::SetMode(platform::clock::Mode::Test);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
