// The change-notification package: the per-volume synchronisation record. Watching directories
// and reporting changes build on it.

#include "ki.h"
#include "nt/ex.h"
#include "nt/fsrtl_notify.h"
#include "nt/pool.h"

namespace {

// The record behind a PNOTIFY_SYNC: a lock that its owning thread may take again.
struct NotifySync {
    FAST_MUTEX Mutex;
    PKTHREAD Owner;
    ULONG Depth;
};

constexpr ULONG kNotifySyncTag = 'SfyN';

}  // namespace

extern "C" VOID NTAPI FsRtlNotifyInitializeSync(PNOTIFY_SYNC* NotifySync) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlNotifyInitializeSync");
    auto* sync = static_cast<struct NotifySync*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct NotifySync), kNotifySyncTag));
    if (sync == nullptr) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    ExInitializeFastMutex(&sync->Mutex);
    sync->Owner = nullptr;
    sync->Depth = 0;
    *NotifySync = sync;
}

extern "C" VOID NTAPI FsRtlNotifyUninitializeSync(PNOTIFY_SYNC* NotifySync) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlNotifyUninitializeSync");
    if (*NotifySync != nullptr) {
        ExFreePoolWithTag(*NotifySync, kNotifySyncTag);
        *NotifySync = nullptr;
    }
}
