// A file system that hands every call to another, counts the calls and the bytes that pass and,
// when asked, prints each call as it passes ("-d"): what the service is asked and what it answers.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "vintafs/file_system.h"

namespace vintafs::cli {

// The kinds of calls counted.
enum class Call : unsigned {
    // The values index the counter arrays and kCallNames. Count is not a kind of call: it is the
    // number of kinds and sizes those arrays.
    Open, Info, Cleanup, Close, Read, Write, Flush, SetBasic, SetSize, Rename, Link, Delete, List, Volume,
    Security, Lock, Other, Count
};

// `call` must be below Call::Count.
const char* CallName(Call call);

// A plain copy of the counters, with both arrays indexed by static_cast<size_t>(Call). Failures
// grow only when a call's status is not a success, so Cleanup and Close never add to them.
struct CallCounts {
    std::array<uint64_t, static_cast<size_t>(Call::Count)> Calls{};
    std::array<uint64_t, static_cast<size_t>(Call::Count)> Failures{};
    uint64_t BytesRead = 0;
    uint64_t BytesWritten = 0;
};

// Wraps another file system. Every override forwards to `inner` and hands back its result
// unchanged, recording the call on the way.
class TracingFileSystem final : public FileSystem {
public:
    // `log` null: count only.
    TracingFileSystem(FileSystem& inner, std::FILE* log);

    // Safe to call while service threads are running, because it only loads atomics.
    CallCounts Counts() const;

    NTSTATUS Open(const OpenRequest& request, OpenResult& result) override;
    NTSTATUS GetFileInformation(const FileRequest& request, FileContext& file, FileInfo& info) override;
    void Cleanup(const CleanupRequest& request, FileContext& file) override;
    void Close(FileContext& file) override;
    NTSTATUS Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                  uint32_t& bytesRead) override;
    NTSTATUS Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                   WriteResult& result) override;
    NTSTATUS Flush(const FileRequest& request, FileContext& file) override;
    NTSTATUS SetBasicInformation(const FileRequest& request, FileContext& file, const BasicInfo& info) override;
    NTSTATUS SetEndOfFile(const FileRequest& request, FileContext& file, uint64_t size) override;
    NTSTATUS SetAllocationSize(const FileRequest& request, FileContext& file, uint64_t size) override;
    NTSTATUS Rename(const RenameRequest& request, FileContext& file) override;
    NTSTATUS Link(const RenameRequest& request, FileContext& file) override;
    NTSTATUS CanDelete(const FileRequest& request, FileContext& file) override;
    NTSTATUS ListDirectory(const DirectoryRequest& request, FileContext& directory, DirectoryFiller& filler) override;
    NTSTATUS GetVolumeInformation(const Request& request, VolumeInfo& info) override;
    NTSTATUS GetSecurity(const SecurityRequest& request, FileContext& file, std::vector<uint8_t>& descriptor) override;
    NTSTATUS SetSecurity(const SecurityRequest& request, FileContext& file,
                         std::span<const uint8_t> descriptor) override;
    NTSTATUS Lock(const LockRequest& request, FileContext& file) override;
    NTSTATUS QueryOtherInformation(const FileRequest& request, FileContext& file, uint32_t informationClass,
                                   std::span<uint8_t> buffer, uint32_t& length) override;
    NTSTATUS SetOtherInformation(const FileRequest& request, FileContext& file, uint32_t informationClass,
                                 std::span<const uint8_t> data) override;
    // These two pass straight through and are neither counted nor logged.
    bool CaseSensitive() const override { return inner_.CaseSensitive(); }
    void Unmounted() override { inner_.Unmounted(); }

private:
    // Shared by every counted call except Close. It always returns `status`.
    NTSTATUS Note(Call call, const Request& request, std::u16string_view path, const std::string& detail,
                  NTSTATUS status);

    // Not owned: the wrapped file system must outlive the tracer.
    FileSystem& inner_;
    std::FILE* log_;
    // Atomic because the service's threads call in concurrently. Each slot is bumped with ++ and
    // read with load().
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Call::Count)> calls_{};
    std::array<std::atomic<uint64_t>, static_cast<size_t>(Call::Count)> failures_{};
    std::atomic<uint64_t> bytesRead_{0};
    std::atomic<uint64_t> bytesWritten_{0};
};

// UTF-8 text of UTF-16 text (unpaired surrogates become U+FFFD).
std::string Utf8(std::u16string_view text);
// UTF-16 text of UTF-8 text (invalid bytes become U+FFFD).
std::u16string Utf16(std::string_view text);

}  // namespace vintafs::cli
