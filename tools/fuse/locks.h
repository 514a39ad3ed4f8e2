// Record locks (fcntl) and flock locks of Linux programs, kept as byte-range locks of the volume
// (LockFileEx / UnlockFileEx) on the handles of the Linux files they are asked through.
//
// The table remembers each record lock a lock owner holds (a process, or an open file description
// for OFD locks) so that an owner's later requests replace, split and release its own ranges as
// POSIX says, and so that a close of any of the owner's descriptors releases what it holds on the
// file. What other handles hold is the volume's business: it refuses or makes wait a conflicting
// request. Two owners that share one Linux file share its handle too, so the table itself refuses
// a request that conflicts with another owner's lock through the same handle (EAGAIN, also for a
// request that would wait).
//
// Lock order: the table's lock, then a handle's Io lock (shared); a flush takes a handle's Io lock
// alone and never the table's.
//
// A request that waits (F_SETLKW, flock without LOCK_NB) waits in the volume: LockFileEx on the
// handle with an OVERLAPPED of its own, ended by a thread of the front that answers the kernel
// when the lock is granted or refused. An interrupt of the waiting program cancels it (EINTR).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "tools/fuse/internal.h"

namespace vintafs::fuse {

class LockTable {
public:
    // What Set and Flock return for a request that waits: the answer comes later.
    static constexpr int kWaiting = -1;

    explicit LockTable(Front::State& state);
    ~LockTable();
    LockTable(const LockTable&) = delete;
    LockTable& operator=(const LockTable&) = delete;

    // F_SETLK / F_SETLKW of `owner` through `handle` (l_whence is SEEK_SET, l_len 0 to the end).
    // Returns 0, an errno, or kWaiting.
    int Set(fuse_req_t request, FileHandle& handle, uint64_t owner, const struct flock& lock, bool wait);
    // F_GETLK: sets l_type to F_UNLCK when the lock could be had now, else describes a lock in the
    // way (F_WRLCK over the range asked when the volume holds it for another handle).
    int Test(FileHandle& handle, uint64_t owner, struct flock& lock);
    // flock(2) on the Linux file of `handle`: LOCK_SH, LOCK_EX or LOCK_UN, with LOCK_NB.
    int Flock(fuse_req_t request, FileHandle& handle, int operation);

    // Releases every record lock `owner` holds on `node` (one of its descriptors was closed).
    void ReleaseOwner(uint64_t node, uint64_t owner);
    // Forgets what `handle` held; its handle is about to close, which releases it in the volume.
    void Forget(FileHandle& handle);
    // Cancels every request that waits; each is answered with EINTR.
    void CancelWaits();

    struct Held {
        FileHandle* Handle;
        uint64_t Node;
        uint64_t Owner;
        uint64_t Start;
        uint64_t End;
        bool Exclusive;
    };
    struct Wait;

private:
    int Lock(FileHandle& handle, uint64_t start, uint64_t end, bool exclusive);
    void Unlock(FileHandle& handle, uint64_t start, uint64_t end);
    std::vector<Held> Take(uint64_t node, uint64_t owner, uint64_t start, uint64_t end);
    void Restore(const std::vector<Held>& given);
    int Begin(fuse_req_t request, FileHandle& handle, uint64_t owner, uint64_t start, uint64_t end, bool exclusive,
              int flock, std::vector<Held> given);
    static DWORD WINAPI WaitMain(LPVOID parameter);
    static void Interrupted(fuse_req_t request, void* data);

    Front::State& state_;
    std::mutex lock_;
    std::vector<Held> held_;
};

}  // namespace vintafs::fuse
