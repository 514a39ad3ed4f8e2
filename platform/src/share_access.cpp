// Share access: the I/O manager's bookkeeping of how the opens of one stream use it and what they
// let others do (IoCheckShareAccess, IoSetShareAccess, IoUpdateShareAccess, IoRemoveShareAccess).
//
// The counters live in the file system's SHARE_ACCESS, one per stream, under the file system's own
// lock; the routines are not atomic. Only reading, writing and deleting take part: an open whose
// access has none of them is neither checked nor counted. A file object remembers what it asked
// for (ReadAccess ... SharedDelete), and removal subtracts exactly that.
//
// Beside the counters the verifier keeps which file objects each SHARE_ACCESS counts, so that a
// removal of a file object never counted, a counter that would go below zero and a counter above
// the open count are reported.

#include <map>
#include <set>
#include <mutex>
#include <utility>

#include "iop.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

struct Recorded {
    std::mutex lock;
    std::map<std::pair<PFILE_OBJECT, PSHARE_ACCESS>, ULONG> counted;  // how often each pair was added
    std::set<std::pair<PSHARE_ACCESS, PFILE_OBJECT>> byShare;         // the same pairs, by share access
};

Recorded& R() {
    static auto* recorded = new Recorded;
    return *recorded;
}

// Forgets one pair. Lock held.
std::map<std::pair<PFILE_OBJECT, PSHARE_ACCESS>, ULONG>::iterator Forget(
    std::map<std::pair<PFILE_OBJECT, PSHARE_ACCESS>, ULONG>::iterator pair) {
    R().byShare.erase({pair->first.second, pair->first.first});
    return R().counted.erase(pair);
}

struct Use {
    bool Read;
    bool Write;
    bool Delete;
    bool Any() const { return Read || Write || Delete; }
};

Use UseOf(ACCESS_MASK access) {
    return Use{(access & (FILE_READ_DATA | FILE_EXECUTE)) != 0, (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0,
               (access & DELETE) != 0};
}

Use UseOf(PFILE_OBJECT file) {
    return Use{file->ReadAccess != FALSE, file->WriteAccess != FALSE, file->DeleteAccess != FALSE};
}

void SetAccessFields(PFILE_OBJECT file, Use use) {
    file->ReadAccess = use.Read;
    file->WriteAccess = use.Write;
    file->DeleteAccess = use.Delete;
}

void SetSharedFields(PFILE_OBJECT file, ULONG share) {
    file->SharedRead = (share & FILE_SHARE_READ) != 0;
    file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (share & FILE_SHARE_DELETE) != 0;
}

std::string Describe(PSHARE_ACCESS share) {
    return "{" + std::to_string(share->OpenCount) + "," + std::to_string(share->Readers) + "," +
           std::to_string(share->Writers) + "," + std::to_string(share->Deleters) + "," +
           std::to_string(share->SharedRead) + "," + std::to_string(share->SharedWrite) + "," +
           std::to_string(share->SharedDelete) + "}";
}

// No counter may exceed the open count.
void CheckCounters(PSHARE_ACCESS share, const char* routine) {
    ULONG open = share->OpenCount;
    if (share->Readers > open || share->Writers > open || share->Deleters > open || share->SharedRead > open ||
        share->SharedWrite > open || share->SharedDelete > open) {
        verifier::Report(0xC9, "share-access-counters",
                         std::string(routine) + " left the share access at " + ki::Hex(share) +
                             " with a counter above its open count: " + Describe(share));
    }
}

void Note(PFILE_OBJECT file, PSHARE_ACCESS share) {
    std::lock_guard guard(R().lock);
    R().counted[{file, share}]++;
    R().byShare.insert({share, file});
}

// Adds the file object's recorded use to the counters (the update half of IoCheckShareAccess).
void Add(PFILE_OBJECT file, PSHARE_ACCESS share) {
    Use use = UseOf(file);
    share->OpenCount++;
    share->Readers += use.Read;
    share->Writers += use.Write;
    share->Deleters += use.Delete;
    share->SharedRead += file->SharedRead != FALSE;
    share->SharedWrite += file->SharedWrite != FALSE;
    share->SharedDelete += file->SharedDelete != FALSE;
    Note(file, share);
}

// Subtracts from one counter; a counter already at zero is reported and stays at zero.
void Subtract(ULONG* counter, bool by, const char* name, PSHARE_ACCESS share, PFILE_OBJECT file, bool* reported) {
    if (!by) {
        return;
    }
    if (*counter == 0) {
        if (!*reported) {
            verifier::Report(0xC9, "share-access-underflow",
                             std::string("IoRemoveShareAccess for file object ") + ki::Hex(file) + " takes " + name +
                                 " of the share access at " + ki::Hex(share) + " below zero");
            *reported = true;
        }
        return;
    }
    --*counter;
}

}  // namespace

void ForgetShareAccess(PFILE_OBJECT file) {
    std::lock_guard guard(R().lock);
    auto& counted = R().counted;
    for (auto it = counted.lower_bound({file, nullptr}); it != counted.end() && it->first.first == file;) {
        it = Forget(it);
    }
}

}  // namespace platform::io

using namespace platform::io;

extern "C" NTSTATUS NTAPI IoCheckShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess,
                                             PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess, BOOLEAN Update) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCheckShareAccess");
    Use use = UseOf(DesiredAccess);
    SetAccessFields(FileObject, use);
    if (!use.Any()) {
        return STATUS_SUCCESS;
    }
    SetSharedFields(FileObject, DesiredShareAccess);
    ULONG open = ShareAccess->OpenCount;
    if ((use.Read && ShareAccess->SharedRead < open) || (use.Write && ShareAccess->SharedWrite < open) ||
        (use.Delete && ShareAccess->SharedDelete < open) ||
        (ShareAccess->Readers != 0 && !FileObject->SharedRead) ||
        (ShareAccess->Writers != 0 && !FileObject->SharedWrite) ||
        (ShareAccess->Deleters != 0 && !FileObject->SharedDelete)) {
        return STATUS_SHARING_VIOLATION;
    }
    if (Update) {
        Add(FileObject, ShareAccess);
        CheckCounters(ShareAccess, "IoCheckShareAccess");
    }
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI IoSetShareAccess(ACCESS_MASK DesiredAccess, ULONG DesiredShareAccess, PFILE_OBJECT FileObject,
                                       PSHARE_ACCESS ShareAccess) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoSetShareAccess");
    Use use = UseOf(DesiredAccess);
    SetAccessFields(FileObject, use);
    {
        // The counters start afresh: whatever they counted before is forgotten.
        std::lock_guard guard(R().lock);
        auto& byShare = R().byShare;
        for (auto it = byShare.lower_bound({ShareAccess, nullptr}); it != byShare.end() && it->first == ShareAccess;) {
            R().counted.erase({it->second, it->first});
            it = byShare.erase(it);
        }
    }
    *ShareAccess = SHARE_ACCESS{};
    if (!use.Any()) {
        return;
    }
    SetSharedFields(FileObject, DesiredShareAccess);
    Add(FileObject, ShareAccess);
}

extern "C" VOID NTAPI IoUpdateShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoUpdateShareAccess");
    if (!UseOf(FileObject).Any()) {
        return;
    }
    Add(FileObject, ShareAccess);
    CheckCounters(ShareAccess, "IoUpdateShareAccess");
}

extern "C" VOID NTAPI IoRemoveShareAccess(PFILE_OBJECT FileObject, PSHARE_ACCESS ShareAccess) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoRemoveShareAccess");
    Use use = UseOf(FileObject);
    if (!use.Any()) {
        return;
    }
    {
        std::lock_guard guard(R().lock);
        auto found = R().counted.find({FileObject, ShareAccess});
        if (found == R().counted.end()) {
            platform::verifier::Report(0xC9, "share-access-not-recorded",
                                       "IoRemoveShareAccess for file object " + platform::ki::Hex(FileObject) +
                                           ", which the share access at " + platform::ki::Hex(ShareAccess) +
                                           " does not count");
            return;
        }
        if (--found->second == 0) {
            Forget(found);
        }
    }
    bool reported = false;
    Subtract(&ShareAccess->OpenCount, true, "the open count", ShareAccess, FileObject, &reported);
    Subtract(&ShareAccess->Readers, use.Read, "the readers", ShareAccess, FileObject, &reported);
    Subtract(&ShareAccess->Writers, use.Write, "the writers", ShareAccess, FileObject, &reported);
    Subtract(&ShareAccess->Deleters, use.Delete, "the deleters", ShareAccess, FileObject, &reported);
    Subtract(&ShareAccess->SharedRead, FileObject->SharedRead != FALSE, "the shared readers", ShareAccess,
             FileObject, &reported);
    Subtract(&ShareAccess->SharedWrite, FileObject->SharedWrite != FALSE, "the shared writers", ShareAccess,
             FileObject, &reported);
    Subtract(&ShareAccess->SharedDelete, FileObject->SharedDelete != FALSE, "the shared deleters", ShareAccess,
             FileObject, &reported);
    CheckCounters(ShareAccess, "IoRemoveShareAccess");
}
