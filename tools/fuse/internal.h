// What the front's parts share: its state, the records of open files, and each thread's buffers.
#pragma once

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/win32.h"
#include "tools/fuse/attributes.h"
#include "tools/fuse/front.h"
#include "tools/fuse/nodes.h"

namespace vintafs::fuse {

// The most data one read or write moves, and what each thread's buffer holds.
inline constexpr size_t kTransferSize = 1u << 20;

// A range lock "to the end of the file" covers the offsets a volume takes: up to 2^63.
inline constexpr uint64_t kLockEnd = uint64_t{1} << 63;

// One entry of a directory listing, as the kernel is given it.
struct ListedEntry {
    std::string Name;
    uint64_t Index = 0;
    bool Directory = false;
};

// A Linux file or directory open through the front: the handle of the volume it holds, from the
// open to the release.
struct FileHandle {
    HANDLE Win = INVALID_HANDLE_VALUE;
    uint64_t Node = 0;
    DWORD Access = 0;
    bool Directory = false;
    bool Append = false;      // writes go to the end of the file

    // The requests the front makes through the handle for overlapped I/O (reads, writes, locks)
    // hold this shared; a flush holds it alone, since FlushFileBuffers waits on the handle itself,
    // which the end of any of them would also wake.
    std::shared_mutex Io;

    // flock: 0, LOCK_SH or LOCK_EX (the lock table's lock guards it); and the lock requests
    // waiting in the volume through the handle.
    int Flock = 0;
    std::atomic<unsigned> WaitingLocks{0};

    // A directory's listing: the entries numbered from 1 ("." and ".." first) as the kernel asks
    // for them; Given is the number of the last one handed out, Pending those fetched and not
    // yet handed out. ListLock guards them.
    std::mutex ListLock;
    uint64_t Given = 0;
    bool Started = false;
    bool Exhausted = false;
    std::vector<ListedEntry> Pending;
    size_t PendingAt = 0;
};

// What each serving thread keeps for its calls: an event for its own requests, user memory of the
// front's process for data and for the records the calls fill, and scratch text.
struct Worker {
    // User memory: the records the calls read and write.
    struct Records {
        OVERLAPPED Overlapped;
        BY_HANDLE_FILE_INFORMATION Information;
        FILE_BASIC_INFO Basic;
        FILE_STANDARD_INFO Standard;
        FILE_END_OF_FILE_INFO EndOfFile;
        ULARGE_INTEGER Available, Total, Free;
        DWORD Serial, MaxComponent, Flags;
    };

    HANDLE Event = nullptr;
    Records* User = nullptr;
    uint8_t* Data = nullptr;
    size_t DataSize = 0;
    std::u16string Path;
    std::u16string OtherPath;
    std::vector<char> Reply;
    std::string Name;

    // Makes the event and the user memory (with a data buffer of `dataSize` bytes) in the current
    // process; false when it cannot.
    bool Open(size_t dataSize);
    // Frees what Open made.
    void Close();
    // A data buffer of at least `size` bytes (grown once when a request asks for more than the
    // usual), or null.
    uint8_t* DataFor(size_t size);
    // The OVERLAPPED for a call at `offset`, with the thread's event.
    OVERLAPPED* At(uint64_t offset);
};

// The worker of the calling thread, or null outside the front's threads.
Worker* CurrentWorker();
void SetCurrentWorker(Worker* worker);

// Ends a call made with the worker's OVERLAPPED: waits for it when it is pending. Returns the
// call's success, GetLastError telling why not; *bytes gets what it moved.
bool Finish(HANDLE handle, BOOL started, OVERLAPPED* overlapped, DWORD* bytes);

class LockTable;

class Front::State {
public:
    explicit State(FrontOptions options);
    ~State();

    FrontOptions Options;
    Appearance Looks;
    std::u16string Prefix;  // "\\?\M:"
    NodeTable Nodes;
    std::unique_ptr<LockTable> Locks;

    bool Started = false;  // Start was called: a front starts once
    PEPROCESS Process = nullptr;
    fuse_session* Session = nullptr;
    int StopFd = -1;
    bool Mounted = false;

    // The serving threads and the lock waits, with what ends them.
    std::mutex ThreadsLock;
    std::condition_variable ThreadsChanged;
    std::vector<HANDLE> Threads;
    unsigned LiveWorkers = 0;
    std::unordered_set<void*> Waits;  // LockTable::Wait records
    std::vector<HANDLE> WaitThreads;
    std::atomic<bool> Stopping{false};

    // Files open through the front, closed at the stop if the kernel did not release them.
    std::mutex HandlesLock;
    std::unordered_set<FileHandle*> Handles;
    // Handles taken out of the set whose close is still on its way: they count as open, since the
    // close is what lets go of their byte-range locks and share modes.
    size_t HandlesClosing = 0;

    // Appends the volume path of `node` (and of `name` in it, when given) to Prefix in `out`.
    // Returns 0 or an errno: ENOENT for a node without a name, or the refusal of the name.
    // `nameAt` gets where the name starts in `out`.
    int PathOf(uint64_t node, std::u16string& out);
    int PathOf(uint64_t parent, const char* name, std::u16string& out, size_t* nameAt);

    FileHandle* Adopt(HANDLE win, uint64_t node, DWORD access, bool directory, bool append);
    // Runs `work` with one of the open handles of `node`, which stays open meanwhile; ENOENT when
    // the node has none.
    template <typename Work>
    int WithHandleOf(uint64_t node, Work work) {
        std::lock_guard guard(HandlesLock);
        for (FileHandle* handle : Handles) {
            if (handle->Node == node) {
                return work(*handle);
            }
        }
        return ENOENT;
    }
    void Release(FileHandle* handle);
};

// The low-level operations the front serves.
const fuse_lowlevel_ops& Operations();

}  // namespace vintafs::fuse
