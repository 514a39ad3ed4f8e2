// A volume served through the whole stack: the driver loaded, a file system served by the kit's
// Mount from a service process, and programs that use the volume through the client API (the
// simulated machine's CreateFileW, ReadFile, ...), each in a process of its own.
//
// The test's own thread acts as the application program ("app") between Serve and the end of the
// test; AsProgram runs a piece of work as another program. The platform clock is the test clock:
// nothing waits for time to pass unless the test advances it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memfs.h"
#include "mirror.h"
#include "support/start_fixture.h"
#include "vintafs/file_system.h"
#include "vintafs/mount.h"

namespace vintafs::test {

// The drive letter every served volume gets.
inline constexpr char16_t kVolumeLetter = u'M';

// ASCII text of a name, for test messages.
std::string Narrow(std::u16string_view text);

// "M:\" followed by `name` (without its leading backslash, if any).
std::u16string OnVolume(std::u16string_view name);
inline LPCWSTR Wide(const std::u16string& text) { return reinterpret_cast<LPCWSTR>(text.c_str()); }

// The system time now, as the simulated machine keeps it.
FileTime SystemNow();
inline FileTime TimeOf(const FILETIME& time) {
    return static_cast<FileTime>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

// Client-API helpers of the calling program. Each returns what the call gave, so that tests see
// failures with GetLastError.
HANDLE OpenFile(std::u16string_view name, DWORD access = GENERIC_READ | GENERIC_WRITE,
                DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE, DWORD disposition = OPEN_EXISTING,
                DWORD flags = FILE_ATTRIBUTE_NORMAL);
// Writes all of `data` at the handle's position; false when the write failed or was short.
bool WriteAll(HANDLE file, std::string_view data);
// Reads from the handle's position up to `limit` bytes, until end of file.
std::string ReadAll(HANDLE file, size_t limit = 1u << 24);
// Creates (or replaces) the file `name` with `data`; false on any failure.
bool PutFile(std::u16string_view name, std::string_view data);
// The whole content of `name`, or nullopt when it cannot be opened.
std::optional<std::string> GetFile(std::u16string_view name);
// The names a FindFirstFileW / FindNextFileW listing of `pattern` yields, in order; nullopt when
// FindFirstFileW failed (GetLastError tells why).
std::optional<std::vector<std::u16string>> List(std::u16string_view pattern);
// The attributes of `name`, INVALID_FILE_ATTRIBUTES when it cannot be had.
DWORD AttributesOf(std::u16string_view name);
// A pattern of `length` bytes that differs with the offset and the seed.
std::string Pattern(size_t length, uint32_t seed);

// A file system that hands every call to another, except that it can hold the next read or write
// in the service (blocked in a kernel wait, which WaitForIdle counts as waiting) until the test
// lets it go.
class GatedFileSystem final : public FileSystem {
public:
    enum class Gate { None, Read, Write };

    explicit GatedFileSystem(FileSystem& inner);
    ~GatedFileSystem() override;

    // The next call of that kind waits in the service until Release().
    void HoldNext(Gate gate);
    // True once a held call is waiting.
    bool Holding() const;
    void Release();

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
    NTSTATUS CanDelete(const FileRequest& request, FileContext& file) override;
    NTSTATUS ListDirectory(const DirectoryRequest& request, FileContext& directory,
                           DirectoryFiller& filler) override;
    NTSTATUS GetVolumeInformation(const Request& request, VolumeInfo& info) override;
    NTSTATUS GetSecurity(const SecurityRequest& request, FileContext& file,
                         std::vector<uint8_t>& descriptor) override;
    NTSTATUS SetSecurity(const SecurityRequest& request, FileContext& file,
                         std::span<const uint8_t> descriptor) override;
    bool CaseSensitive() const override { return inner_.CaseSensitive(); }
    void Unmounted() override { inner_.Unmounted(); }

private:
    void Pass(Gate kind);

    FileSystem& inner_;
    std::atomic<Gate> armed_{Gate::None};
    std::atomic<bool> holding_{false};
    KEVENT released_;  // a kernel wait, so that the platform sees the held thread as waiting
};

class ServedVolumeTest : public StartTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Mount options for the tests: `threads` service threads, the kit's defaults otherwise.
    static MountOptions Options(unsigned threads = 2);

    // Mounts `fs` at M: from the service process; the test's thread then acts as the application.
    // Returns the status of Mount::Start.
    NTSTATUS Serve(FileSystem& fs, MountOptions options = Options());
    // Unmounts from the service process (Mount::Stop); returns its status.
    NTSTATUS Unserve();

    // Runs `work` as the program `program` in the calling thread.
    void AsProgram(Program& program, const std::function<void()>& work);

    std::unique_ptr<Mount> mount_;

private:
    std::unique_ptr<platform::ProcessScope> appScope_;
};

// memfs served at M: with the options FsOptions gives (times from the simulated machine's clock)
// by Threads() service threads.
class MemfsTest : public ServedVolumeTest {
protected:
    void SetUp() override;
    void TearDown() override;
    virtual memfs::MemfsOptions FsOptions() const;
    virtual unsigned Threads() const { return 2; }

    std::unique_ptr<memfs::Memfs> fs_;
};

// mirror served at M: over a fresh host folder, removed at the end.
class MirrorTest : public ServedVolumeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The host path of a name below the folder ("a/b").
    std::string Host(std::string_view name) const { return root_ + "/" + std::string(name); }
    // Writes a host file; reads one (nullopt when it cannot be read).
    static void PutHostFile(const std::string& path, std::string_view data);
    static std::optional<std::string> GetHostFile(const std::string& path);

    std::string root_;
    std::unique_ptr<mirror::Mirror> fs_;
};

}  // namespace vintafs::test
