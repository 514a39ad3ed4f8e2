// Record and flock locks as the volume's byte-range locks.

#include "tools/fuse/locks.h"

#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "platform/threads.h"
#include "tools/fuse/errors.h"

namespace vintafs::fuse {

// A request that waits in the volume: its own OVERLAPPED and event in the front's process, what it
// asks for, and what the owner gave up for it (restored when it fails).
struct LockTable::Wait {
    LockTable* Table = nullptr;
    fuse_req_t Request = nullptr;
    FileHandle* Handle = nullptr;
    uint64_t Owner = 0;
    uint64_t Start = 0;
    uint64_t End = 0;
    bool Exclusive = false;
    int FlockMode = 0;  // LOCK_SH or LOCK_EX for a flock, 0 for a record lock
    std::vector<Held> Given;
    OVERLAPPED* Overlapped = nullptr;
    HANDLE Event = nullptr;
};

namespace {

bool Overlaps(uint64_t start, uint64_t end, uint64_t otherStart, uint64_t otherEnd) {
    return start < otherEnd && otherStart < end;
}

// The range of a struct flock; false for one that starts or ends outside what a volume locks.
bool RangeOf(const struct flock& lock, uint64_t& start, uint64_t& end) {
    if (lock.l_start < 0 || lock.l_len < 0 || static_cast<uint64_t>(lock.l_start) >= kLockEnd) {
        return false;
    }
    start = static_cast<uint64_t>(lock.l_start);
    end = lock.l_len == 0 ? kLockEnd : start + static_cast<uint64_t>(lock.l_len);
    if (end > kLockEnd || end < start) {
        end = kLockEnd;
    }
    return true;
}

void DescribeRange(struct flock& lock, uint64_t start, uint64_t end, bool exclusive) {
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = end == kLockEnd ? 0 : static_cast<off_t>(end - start);
    lock.l_pid = 0;
}

void NoInterrupt(fuse_req_t, void*) {}

DWORD High(uint64_t value) {
    return static_cast<DWORD>(value >> 32);
}

DWORD Low(uint64_t value) {
    return static_cast<DWORD>(value);
}

}  // namespace

LockTable::LockTable(Front::State& state) : state_(state) {}

LockTable::~LockTable() = default;

// Locks [start, end) through the handle at once: 0, EAGAIN while another handle holds some of it,
// or an errno. Runs in a thread with a worker.
int LockTable::Lock(FileHandle& handle, uint64_t start, uint64_t end, bool exclusive) {
    Worker& worker = *CurrentWorker();
    const uint64_t length = end - start;
    OVERLAPPED* at = worker.At(start);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    DWORD ignored = 0;
    std::shared_lock io(handle.Io);
    if (Finish(handle.Win, LockFileEx(handle.Win, flags, 0, Low(length), High(length), at), at, &ignored)) {
        return 0;
    }
    return ErrnoFromWin32(GetLastError());
}

void LockTable::Unlock(FileHandle& handle, uint64_t start, uint64_t end) {
    Worker& worker = *CurrentWorker();
    const uint64_t length = end - start;
    std::shared_lock io(handle.Io);
    UnlockFileEx(handle.Win, 0, Low(length), High(length), worker.At(start));
}

// Takes [start, end) away from what `owner` holds on `node`: each of its locks there is unlocked,
// and the parts outside the range are locked again. Returns the parts given up. lock_ held.
std::vector<LockTable::Held> LockTable::Take(uint64_t node, uint64_t owner, uint64_t start, uint64_t end) {
    std::vector<Held> touched;
    std::vector<Held> given;
    for (size_t i = 0; i < held_.size();) {
        const Held& held = held_[i];
        if (held.Node == node && held.Owner == owner && Overlaps(start, end, held.Start, held.End)) {
            touched.push_back(held);
            held_[i] = held_.back();
            held_.pop_back();
        } else {
            ++i;
        }
    }
    for (const Held& held : touched) {
        Unlock(*held.Handle, held.Start, held.End);
        if (held.Start < start && Lock(*held.Handle, held.Start, start, held.Exclusive) == 0) {
            held_.push_back(Held{held.Handle, node, owner, held.Start, start, held.Exclusive});
        }
        if (held.End > end && Lock(*held.Handle, end, held.End, held.Exclusive) == 0) {
            held_.push_back(Held{held.Handle, node, owner, end, held.End, held.Exclusive});
        }
        given.push_back(Held{held.Handle, node, owner, std::max(held.Start, start), std::min(held.End, end),
                             held.Exclusive});
    }
    return given;
}

// Locks again what an owner gave up for a request that failed. lock_ held.
void LockTable::Restore(const std::vector<Held>& given) {
    for (const Held& held : given) {
        if (Lock(*held.Handle, held.Start, held.End, held.Exclusive) == 0) {
            held_.push_back(held);
        }
    }
}

int LockTable::Set(fuse_req_t request, FileHandle& handle, uint64_t owner, const struct flock& lock, bool wait) {
    uint64_t start = 0;
    uint64_t end = 0;
    if (!RangeOf(lock, start, end) || (lock.l_type != F_RDLCK && lock.l_type != F_WRLCK && lock.l_type != F_UNLCK)) {
        return EINVAL;
    }
    std::lock_guard guard(lock_);
    if (lock.l_type == F_UNLCK) {
        Take(handle.Node, owner, start, end);
        return 0;
    }
    const bool exclusive = lock.l_type == F_WRLCK;
    for (const Held& held : held_) {
        if (held.Handle == &handle && held.Owner != owner && (exclusive || held.Exclusive) &&
            Overlaps(start, end, held.Start, held.End)) {
            return EAGAIN;  // another owner of this Linux file: the volume would not tell them apart
        }
        if (held.Handle == &handle && held.Owner == owner && held.Start == start && held.End == end &&
            held.Exclusive == exclusive) {
            return 0;
        }
    }
    std::vector<Held> given = Take(handle.Node, owner, start, end);
    if (wait) {
        return Begin(request, handle, owner, start, end, exclusive, 0, std::move(given));
    }
    int error = Lock(handle, start, end, exclusive);
    if (error == 0) {
        held_.push_back(Held{&handle, handle.Node, owner, start, end, exclusive});
    } else {
        Restore(given);
    }
    return error;
}

int LockTable::Test(FileHandle& handle, uint64_t owner, struct flock& lock) {
    uint64_t start = 0;
    uint64_t end = 0;
    if (!RangeOf(lock, start, end) || (lock.l_type != F_RDLCK && lock.l_type != F_WRLCK)) {
        return EINVAL;
    }
    const bool exclusive = lock.l_type == F_WRLCK;
    std::lock_guard guard(lock_);
    for (const Held& held : held_) {
        if (held.Handle == &handle && held.Owner != owner && (exclusive || held.Exclusive) &&
            Overlaps(start, end, held.Start, held.End)) {
            DescribeRange(lock, held.Start, held.End, held.Exclusive);
            return 0;
        }
    }
    int error = Lock(handle, start, end, exclusive);
    if (error == 0) {
        Unlock(handle, start, end);
        lock.l_type = F_UNLCK;
        return 0;
    }
    if (error == EAGAIN) {
        DescribeRange(lock, start, end, true);
        return 0;
    }
    return error;
}

int LockTable::Flock(fuse_req_t request, FileHandle& handle, int operation) {
    const bool now = (operation & LOCK_NB) != 0;
    const int mode = operation & ~LOCK_NB;
    std::lock_guard guard(lock_);
    if (mode == LOCK_UN) {
        if (handle.Flock != 0) {
            Unlock(handle, 0, kLockEnd);
            handle.Flock = 0;
        }
        return 0;
    }
    if (mode != LOCK_SH && mode != LOCK_EX) {
        return EINVAL;
    }
    if (handle.Flock == mode) {
        return 0;
    }
    // A conversion gives the old lock up first, as flock(2) does.
    if (handle.Flock != 0) {
        Unlock(handle, 0, kLockEnd);
        handle.Flock = 0;
    }
    const bool exclusive = mode == LOCK_EX;
    if (!now) {
        return Begin(request, handle, 0, 0, kLockEnd, exclusive, mode, {});
    }
    int error = Lock(handle, 0, kLockEnd, exclusive);
    if (error == 0) {
        handle.Flock = mode;
    }
    return error;
}

void LockTable::ReleaseOwner(uint64_t node, uint64_t owner) {
    std::lock_guard guard(lock_);
    Take(node, owner, 0, kLockEnd);
}

void LockTable::Forget(FileHandle& handle) {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < held_.size();) {
        if (held_[i].Handle == &handle) {
            held_[i] = held_.back();
            held_.pop_back();
        } else {
            ++i;
        }
    }
    handle.Flock = 0;
}

void LockTable::CancelWaits() {
    std::lock_guard guard(state_.ThreadsLock);
    for (void* entry : state_.Waits) {
        auto* wait = static_cast<Wait*>(entry);
        CancelIoEx(wait->Handle->Win, wait->Overlapped);
    }
}

// Asks the volume for a lock that may wait. When the volume answers at once, so does this;
// otherwise a thread of the front waits for the answer and replies, and an interrupt of the
// waiting program cancels the request. lock_ held.
int LockTable::Begin(fuse_req_t request, FileHandle& handle, uint64_t owner, uint64_t start, uint64_t end,
                     bool exclusive, int flock, std::vector<Held> given) {
    auto* wait = new Wait;
    wait->Table = this;
    wait->Request = request;
    wait->Handle = &handle;
    wait->Owner = owner;
    wait->Start = start;
    wait->End = end;
    wait->Exclusive = exclusive;
    wait->FlockMode = flock;
    wait->Given = std::move(given);
    wait->Overlapped = static_cast<OVERLAPPED*>(VirtualAlloc(nullptr, sizeof(OVERLAPPED), MEM_COMMIT, PAGE_READWRITE));
    wait->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto discard = [](Wait* done) {
        if (done->Overlapped != nullptr) {
            VirtualFree(done->Overlapped, 0, MEM_RELEASE);
        }
        if (done->Event != nullptr) {
            CloseHandle(done->Event);
        }
        delete done;
    };
    if (wait->Overlapped == nullptr || wait->Event == nullptr) {
        Restore(wait->Given);
        discard(wait);
        return ENOMEM;
    }
    wait->Overlapped->Offset = Low(start);
    wait->Overlapped->OffsetHigh = High(start);
    wait->Overlapped->hEvent = wait->Event;
    const uint64_t length = end - start;
    std::shared_lock io(handle.Io);
    BOOL started = LockFileEx(handle.Win, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, Low(length), High(length),
                              wait->Overlapped);
    bool pending = !started && GetLastError() == ERROR_IO_PENDING;
    bool stopping = false;
    if (pending) {
        std::lock_guard threads(state_.ThreadsLock);
        stopping = state_.Stopping.load();
        if (!stopping) {
            state_.Waits.insert(wait);
        }
    }
    if (!pending || stopping) {
        bool granted = started != FALSE;
        int error = granted ? 0 : ErrnoFromWin32(GetLastError());
        if (pending) {
            // The front stops: the request does not wait, but its OVERLAPPED is in use until it ends.
            CancelIoEx(handle.Win, wait->Overlapped);
            DWORD ignored = 0;
            granted = GetOverlappedResult(handle.Win, wait->Overlapped, &ignored, TRUE) != FALSE;
            error = granted ? 0 : ErrnoFromWin32(GetLastError());
        }
        io.unlock();
        if (granted) {
            if (flock != 0) {
                handle.Flock = flock;
            } else {
                held_.push_back(Held{&handle, handle.Node, owner, start, end, exclusive});
            }
        } else {
            Restore(wait->Given);
        }
        discard(wait);
        return error;
    }
    // From here the wait belongs to its thread: a flush now goes through a handle of its own. An
    // interrupt that came already cancels the wait at once.
    handle.WaitingLocks.fetch_add(1);
    io.unlock();
    fuse_req_interrupt_func(request, Interrupted, wait);
    HANDLE thread = CreateThread(nullptr, 0, WaitMain, wait, 0, nullptr);
    if (thread == nullptr) {
        // No thread to wait: this one does, after cancelling the request.
        CancelIoEx(handle.Win, wait->Overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(handle.Win, wait->Overlapped, &ignored, TRUE);
        fuse_req_interrupt_func(request, NoInterrupt, nullptr);
        handle.WaitingLocks.fetch_sub(1);
        Restore(wait->Given);
        {
            std::lock_guard threads(state_.ThreadsLock);
            state_.Waits.erase(wait);
        }
        discard(wait);
        return ENOMEM;
    }
    std::lock_guard threads(state_.ThreadsLock);
    state_.WaitThreads.push_back(thread);
    return kWaiting;
}

void LockTable::Interrupted(fuse_req_t, void* data) {
    auto* wait = static_cast<Wait*>(data);
    CancelIoEx(wait->Handle->Win, wait->Overlapped);
}

// The thread of a waiting request: waits for the volume's answer, records it and replies.
DWORD WINAPI LockTable::WaitMain(LPVOID parameter) {
    auto* wait = static_cast<Wait*>(parameter);
    LockTable& table = *wait->Table;
    Front::State& state = table.state_;
    platform::SetCurrentThreadUncounted();
    platform::SetCurrentThreadName("FUSE front lock wait");
    Worker worker;
    const bool haveWorker = worker.Open(0);
    SetCurrentWorker(haveWorker ? &worker : nullptr);

    DWORD ignored = 0;
    int error = GetOverlappedResult(wait->Handle->Win, wait->Overlapped, &ignored, TRUE)
                    ? 0
                    : ErrnoFromWin32(GetLastError());
    {
        std::lock_guard guard(table.lock_);
        wait->Handle->WaitingLocks.fetch_sub(1);
        if (error == 0) {
            if (wait->FlockMode != 0) {
                wait->Handle->Flock = wait->FlockMode;
            } else {
                table.held_.push_back(
                    Held{wait->Handle, wait->Handle->Node, wait->Owner, wait->Start, wait->End, wait->Exclusive});
            }
        } else if (haveWorker) {
            table.Restore(wait->Given);
        }
    }
    // Once this returns no interrupt callback runs with the wait any more.
    fuse_req_interrupt_func(wait->Request, NoInterrupt, nullptr);
    fuse_reply_err(wait->Request, error);
    {
        std::lock_guard threads(state.ThreadsLock);
        state.Waits.erase(wait);
    }
    VirtualFree(wait->Overlapped, 0, MEM_RELEASE);
    CloseHandle(wait->Event);
    delete wait;
    SetCurrentWorker(nullptr);
    if (haveWorker) {
        worker.Close();
    }
    return 0;
}

}  // namespace vintafs::fuse
