// The kit's records of open handles and open files.

#include "handles.h"

#include <new>

namespace vintafs::detail {

// The outer array gets all kMaxChunks chunk pointers up front, empty, so it never grows or moves.
// Allocate fills the chunks in later, and Find indexes the array without taking the lock.
HandleTable::HandleTable() : chunks_(new std::unique_ptr<HandleRecord[]>[kMaxChunks]) {}

HandleTable::~HandleTable() = default;

// Under the lock, takes a free slot, adding a whole chunk first when none is free. The reference
// holds the new odd generation in its high 32 bits and the slot plus one in its low 32, so a
// reference with 0 in its low half is never handed out.
HandleRecord* HandleTable::Allocate(uint64_t& reference) {
    std::lock_guard guard(lock_);
    if (free_.empty()) {
        uint32_t chunks = chunkCount_.load(std::memory_order_relaxed);
        if (chunks == kMaxChunks) {
            return nullptr;
        }
        // Both the chunk and the room in free_ are obtained before anything is stored, so if
        // either allocation fails the table is left exactly as it was.
        std::unique_ptr<HandleRecord[]> chunk(new (std::nothrow) HandleRecord[kChunkSize]);
        if (!chunk) {
            return nullptr;
        }
        try {
            free_.reserve(free_.size() + kChunkSize);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        chunks_[chunks] = std::move(chunk);
        // Pushed from the chunk's highest slot down, so back() hands out the lowest slot first;
        // for chunk 2 the first slot given is 2048.
        for (uint32_t i = kChunkSize; i > 0; --i) {
            free_.push_back(chunks * kChunkSize + i - 1);
        }
        // Released after the chunk pointer is stored, so a Find that sees the new count also sees
        // the chunk.
        chunkCount_.store(chunks + 1, std::memory_order_release);
    }
    uint32_t slot = free_.back();
    free_.pop_back();
    HandleRecord& record = chunks_[slot / kChunkSize][slot % kChunkSize];
    record.Context = {};
    record.FileKey = nullptr;
    record.Directory = false;
    record.DeleteOnClose = false;
    record.DeletePending = false;
    record.CleanedUp = false;
    record.Position.store(0, std::memory_order_relaxed);
    record.NextOrdinal = 0;
    record.ListingValid = false;
    record.Marker.clear();
    // A free slot's generation is even; adding one marks it in use. Example: generation 4 on slot
    // 7 becomes 5, giving the reference (5 << 32) | 8.
    uint32_t generation = record.Generation.load(std::memory_order_relaxed) + 1;  // now odd: in use
    record.Generation.store(generation, std::memory_order_release);
    reference = (uint64_t{generation} << 32) | (slot + 1);
    return &record;
}

// Takes no lock. Refuses a reference whose low half is 0, whose generation is even, whose chunk
// does not exist yet, or whose generation differs from the slot's current one. The last check is
// what turns away references to freed or reused slots.
HandleRecord* HandleTable::Find(uint64_t reference) const {
    auto slotPlusOne = static_cast<uint32_t>(reference);
    auto generation = static_cast<uint32_t>(reference >> 32);
    if (slotPlusOne == 0 || (generation & 1) == 0) {
        return nullptr;
    }
    uint32_t slot = slotPlusOne - 1;
    if (slot / kChunkSize >= chunkCount_.load(std::memory_order_acquire)) {
        return nullptr;
    }
    HandleRecord& record = chunks_[slot / kChunkSize][slot % kChunkSize];
    if (record.Generation.load(std::memory_order_acquire) != generation) {
        return nullptr;
    }
    return &record;
}

void HandleTable::Free(HandleRecord* record, uint64_t reference) {
    std::lock_guard guard(lock_);
    // The generation is bumped before the slot returns to free_, so old references already fail in
    // Find by the time the slot can be handed out again.
    record->Generation.fetch_add(1, std::memory_order_acq_rel);  // even again: free
    free_.push_back(static_cast<uint32_t>(reference) - 1);
}

// A file already present just gains a handle. A new file reuses a spare map node when there is
// one, rewriting its key and record, so the insert does not allocate.
FileRecord* FileTable::Open(void* file) {
    std::lock_guard guard(lock_);
    auto found = files_.find(file);
    if (found == files_.end()) {
        if (spare_.empty()) {
            found = files_.emplace(file, FileRecord{}).first;
        } else {
            Map::node_type node = std::move(spare_.back());
            spare_.pop_back();
            node.key() = file;
            node.mapped() = FileRecord{};
            found = files_.insert(std::move(node)).position;
        }
    }
    ++found->second.OpenHandles;
    return &found->second;
}

void FileTable::Cleanup(void* file, bool deleteOnClose, bool& lastHandle, bool& deleteNow) {
    std::lock_guard guard(lock_);
    auto found = files_.find(file);
    // With no record (never opened here, or cleared), the handle counts as the last one, and
    // deletion follows only the handle's own flag.
    if (found == files_.end()) {
        lastHandle = true;
        deleteNow = deleteOnClose;
        return;
    }
    FileRecord& record = found->second;
    if (deleteOnClose) {
        record.DeletePending = true;
    }
    // The count is never taken below 0.
    if (record.OpenHandles > 0) {
        --record.OpenHandles;
    }
    lastHandle = record.OpenHandles == 0;
    deleteNow = lastHandle && record.DeletePending;
    // The node moves to spare_ for Open to reuse. From then on the file has no record, so
    // SetDeletePending does nothing for it and DeletePending reports false.
    if (lastHandle) {
        spare_.push_back(files_.extract(found));
    }
}

void FileTable::SetDeletePending(void* file, bool pending) {
    std::lock_guard guard(lock_);
    auto found = files_.find(file);
    if (found != files_.end()) {
        found->second.DeletePending = pending;
    }
}

void FileTable::Clear() {
    std::lock_guard guard(lock_);
    // Every node goes to spare_ rather than being freed, so later opens reuse them.
    while (!files_.empty()) {
        spare_.push_back(files_.extract(files_.begin()));
    }
}

bool FileTable::DeletePending(void* file) {
    std::lock_guard guard(lock_);
    auto found = files_.find(file);
    return found != files_.end() && found->second.DeletePending;
}

}  // namespace vintafs::detail
