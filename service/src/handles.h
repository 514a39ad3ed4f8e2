// The kit's records of open handles and open files.
//
// Each handle the author opens gets a record; the driver keeps the record's 64-bit reference in
// the handle's context field and sends it back with every request on the handle. The reference
// is a slot number and the slot's generation, so a value that names no live record is refused
// rather than followed. Slots come in fixed chunks that never move: finding a record takes no
// lock, and only opening and closing take the table's lock (which allocates only when every slot
// of the existing chunks is in use).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vintafs/file_system.h"

namespace vintafs::detail {

// What the kit keeps for a file that has open handles, found by the author's FileContext::File.
struct FileRecord {
    uint32_t OpenHandles = 0;   // handles not yet cleaned up
    bool DeletePending = false;
};

struct HandleRecord {
    std::atomic<uint32_t> Generation{0};  // odd while the slot is in use
    FileContext Context;
    void* FileKey = nullptr;              // FileContext::File as Open gave it: the file's record
    bool Directory = false;
    bool DeleteOnClose = false;           // opened with delete-on-close
    bool AppendOnly = false;              // opened to append but not to write
    bool DeletePending = false;           // a delete disposition, for a handle without a file record
    bool CleanedUp = false;
    std::atomic<uint64_t> Position{0};    // the position of an asynchronous handle
    // Where the handle's listing continues: the ordinal of the next entry, and the name of the
    // last entry the author yielded before it (empty before any).
    std::mutex ListingLock;
    uint32_t NextOrdinal = 0;
    bool ListingValid = false;
    std::u16string Marker;
};

class HandleTable {
public:
    static constexpr uint32_t kChunkSize = 1024;
    static constexpr uint32_t kMaxChunks = 4096;

    HandleTable();
    ~HandleTable();

    // A fresh record and its reference; null when the table is full or memory ran out.
    HandleRecord* Allocate(uint64_t& reference);
    // The live record a reference names, or null.
    HandleRecord* Find(uint64_t reference) const;
    // Returns the record to the free slots; its reference stops naming it.
    void Free(HandleRecord* record, uint64_t reference);
    // Calls `visit` for every live record (while no request runs).
    template <typename Visit>
    void ForEach(Visit visit) {
        uint32_t chunks = chunkCount_.load(std::memory_order_acquire);
        for (uint32_t c = 0; c < chunks; ++c) {
            for (uint32_t i = 0; i < kChunkSize; ++i) {
                HandleRecord& record = chunks_[c][i];
                uint32_t generation = record.Generation.load(std::memory_order_acquire);
                if ((generation & 1) != 0) {
                    visit(record, (uint64_t{generation} << 32) | (c * kChunkSize + i + 1));
                }
            }
        }
    }

private:
    std::unique_ptr<std::unique_ptr<HandleRecord[]>[]> chunks_;
    std::atomic<uint32_t> chunkCount_{0};
    std::mutex lock_;
    std::vector<uint32_t> free_;
};

// Per-file records, by the author's file value. The records of closed files are kept for the next
// files opened, so that opening allocates only when more files are open at once than ever before.
class FileTable {
public:
    // The record of `file` with one more open handle.
    FileRecord* Open(void* file);
    // One handle of the file is cleaned up: returns whether it was the last one and whether the
    // file is to be deleted now (`deleteOnClose`: the handle asked for it). The record goes with
    // the last handle.
    void Cleanup(void* file, bool deleteOnClose, bool& lastHandle, bool& deleteNow);
    // Marks or unmarks the file for deletion.
    void SetDeletePending(void* file, bool pending);
    bool DeletePending(void* file);
    // Forgets every file (the volume is gone).
    void Clear();

    std::mutex& Lock() { return lock_; }

private:
    using Map = std::unordered_map<void*, FileRecord>;
    std::mutex lock_;
    Map files_;
    std::vector<Map::node_type> spare_;
};

}  // namespace vintafs::detail
