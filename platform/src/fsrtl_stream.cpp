// Per-stream contexts: what file-system filters attach to a stream's advanced header, guarded by
// the header's fast mutex.

#include <vector>

#include "ki.h"
#include "nt/ex.h"
#include "nt/fsrtl.h"
#include "nt/lists.h"

namespace {

// Both ids null matches any context; otherwise the owner must match, and a null InstanceId accepts
// any instance of that owner.
bool Matches(PFSRTL_PER_STREAM_CONTEXT context, PVOID ownerId, PVOID instanceId) {
    if (ownerId == nullptr && instanceId == nullptr) {
        return true;
    }
    return context->OwnerId == ownerId && (instanceId == nullptr || context->InstanceId == instanceId);
}

// The caller must hold the header's fast mutex. Search starts at the list head, so the most
// recently inserted match wins.
PFSRTL_PER_STREAM_CONTEXT Find(PFSRTL_ADVANCED_FCB_HEADER header, PVOID ownerId, PVOID instanceId) {
    for (PLIST_ENTRY entry = header->FilterContexts.Flink; entry != &header->FilterContexts; entry = entry->Flink) {
        auto* context = CONTAINING_RECORD(entry, FSRTL_PER_STREAM_CONTEXT, Links);
        if (Matches(context, ownerId, instanceId)) {
            return context;
        }
    }
    return nullptr;
}

// Contexts are kept only when the header is advanced and also declares filter-context support;
// either flag alone is not enough.
bool SupportsContexts(PFSRTL_ADVANCED_FCB_HEADER header) {
    return (header->Flags & FSRTL_FLAG_ADVANCED_HEADER) != 0 &&
           (header->Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS) != 0;
}

}  // namespace

extern "C" NTSTATUS NTAPI FsRtlInsertPerStreamContext(PFSRTL_ADVANCED_FCB_HEADER PerStreamContext,
                                                      PFSRTL_PER_STREAM_CONTEXT Ptr) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlInsertPerStreamContext");
    // Duplicates are not refused: a second context with the same ids is simply found first
    // afterwards.
    if (PerStreamContext == nullptr || !SupportsContexts(PerStreamContext)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ExAcquireFastMutex(PerStreamContext->FastMutex);
    // Insertion at the head makes the newest context the one that Find and removal reach first.
    InsertHeadList(&PerStreamContext->FilterContexts, &Ptr->Links);
    ExReleaseFastMutex(PerStreamContext->FastMutex);
    return STATUS_SUCCESS;
}

extern "C" PFSRTL_PER_STREAM_CONTEXT NTAPI FsRtlLookupPerStreamContextInternal(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                                              PVOID OwnerId, PVOID InstanceId) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlLookupPerStreamContextInternal");
    if (!SupportsContexts(StreamContext)) {
        return nullptr;
    }
    ExAcquireFastMutex(StreamContext->FastMutex);
    // The context stays on the list; only FsRtlRemovePerStreamContext or teardown takes it off.
    PFSRTL_PER_STREAM_CONTEXT found = Find(StreamContext, OwnerId, InstanceId);
    ExReleaseFastMutex(StreamContext->FastMutex);
    return found;
}

extern "C" PFSRTL_PER_STREAM_CONTEXT NTAPI FsRtlRemovePerStreamContext(PFSRTL_ADVANCED_FCB_HEADER StreamContext,
                                                                       PVOID OwnerId, PVOID InstanceId) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlRemovePerStreamContext");
    if (StreamContext == nullptr || !SupportsContexts(StreamContext)) {
        return nullptr;
    }
    ExAcquireFastMutex(StreamContext->FastMutex);
    // Only the first match is unlinked. For example, with two contexts for one owner and a null
    // InstanceId, the later-inserted one goes and the other remains.
    PFSRTL_PER_STREAM_CONTEXT found = Find(StreamContext, OwnerId, InstanceId);
    if (found != nullptr) {
        RemoveEntryList(&found->Links);
    }
    ExReleaseFastMutex(StreamContext->FastMutex);
    return found;
}

extern "C" VOID NTAPI FsRtlTeardownPerStreamContexts(PFSRTL_ADVANCED_FCB_HEADER AdvancedHeader) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlTeardownPerStreamContexts");
    if (!SupportsContexts(AdvancedHeader)) {
        return;
    }
    // Detached under the mutex, freed outside it: a free routine may take locks of its own.
    std::vector<PFSRTL_PER_STREAM_CONTEXT> detached;
    ExAcquireFastMutex(AdvancedHeader->FastMutex);
    // The whole list is drained, whatever the owners, leaving FilterContexts empty for the header.
    while (!IsListEmpty(&AdvancedHeader->FilterContexts)) {
        PLIST_ENTRY entry = RemoveHeadList(&AdvancedHeader->FilterContexts);
        detached.push_back(CONTAINING_RECORD(entry, FSRTL_PER_STREAM_CONTEXT, Links));
    }
    ExReleaseFastMutex(AdvancedHeader->FastMutex);
    for (PFSRTL_PER_STREAM_CONTEXT context : detached) {
        // A context without a free routine is only unlinked, and its memory is left to whoever
        // allocated it.
        if (context->FreeCallback != nullptr) {
            context->FreeCallback(context);
        }
    }
}
