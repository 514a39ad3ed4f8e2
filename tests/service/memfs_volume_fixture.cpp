// A volume served through the whole stack, and the client-API helpers of its tests.

#include "service/memfs_volume_fixture.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vintafs::test {

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Drops one leading backslash, so "\\a" and "a" give the same path. An empty name gives the volume
// root, kVolumeLetter followed by ":\\".
std::u16string OnVolume(std::u16string_view name) {
    if (!name.empty() && name.front() == u'\\') {
        name.remove_prefix(1);
    }
    std::u16string path;
    path.push_back(kVolumeLetter);
    path.append(u":\\");
    path.append(name);
    return path;
}

// Returns the current system time as a FILETIME count. The fixtures give this same function to
// memfs as its Now, so times a test reads compare exactly with the times memfs stamps.
FileTime SystemNow() {
    LARGE_INTEGER now{};
    KeQuerySystemTime(&now);
    return now.QuadPart;
}

// Passes the arguments straight to CreateFileW with no security attributes and no template. On
// failure it returns INVALID_HANDLE_VALUE and leaves CreateFileW's last error.
HANDLE OpenFile(std::u16string_view name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    std::u16string path = OnVolume(name);
    return CreateFileW(Wide(path), access, share, nullptr, disposition, flags, nullptr);
}

// Issues one WriteFile call and returns true only if it succeeds and writes every byte. A short
// write counts as a failure.
bool WriteAll(HANDLE file, std::string_view data) {
    DWORD written = 0;
    return WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != FALSE &&
           written == data.size();
}

// Reads from the current position in chunks of at most 64 KiB until limit bytes are read, a read
// fails, or a read returns 0 bytes at end of file. A failed read is not told apart from end of
// file: the caller gets whatever came before it.
std::string ReadAll(HANDLE file, size_t limit) {
    std::string out;
    std::vector<char> chunk(64 * 1024);
    while (out.size() < limit) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min(chunk.size(), limit - out.size()));
        if (!ReadFile(file, chunk.data(), want, &got, nullptr) || got == 0) {
            break;
        }
        out.append(chunk.data(), got);
    }
    return out;
}

// CREATE_ALWAYS replaces any existing content. The handle is closed even when the write fails, and
// a failed close also makes the result false.
bool PutFile(std::u16string_view name, std::string_view data) {
    HANDLE file = OpenFile(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool ok = WriteAll(file, data);
    return CloseHandle(file) != FALSE && ok;
}

// Shares read and write access so the open works while other handles have the file open for
// writing. It returns nullopt only if the open fails, with CreateFileW's last error left in place.
std::optional<std::string> GetFile(std::u16string_view name) {
    HANDLE file = OpenFile(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string data = ReadAll(file);
    CloseHandle(file);
    return data;
}

// Returns the names in the order FindFirstFileW and FindNextFileW give them, or nullopt if
// FindFirstFileW fails. FindNextFileW's final error is saved before FindClose and restored
// afterwards, so callers see it rather than whatever FindClose leaves.
std::optional<std::vector<std::u16string>> List(std::u16string_view pattern) {
    std::u16string path = OnVolume(pattern);
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(Wide(path), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<std::u16string> names;
    do {
        // cFileName is a null-terminated UTF-16 array, and the name is copied up to its
        // terminator.
        names.emplace_back(reinterpret_cast<const char16_t*>(found.cFileName));
    } while (FindNextFileW(find, &found));
    DWORD error = GetLastError();
    FindClose(find);
    SetLastError(error);
    return names;
}

DWORD AttributesOf(std::u16string_view name) {
    std::u16string path = OnVolume(name);
    return GetFileAttributesW(Wide(path));
}

// Produces deterministic pseudo-random bytes. The seed is mixed by a multiplication, each step
// advances a linear congruential state, and the state's top 8 bits become one byte. The same
// length and seed always give the same bytes, which is how tests rebuild the expected content.
std::string Pattern(size_t length, uint32_t seed) {
    std::string out(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        out[i] = static_cast<char>(state >> 24);
    }
    return out;
}

// A notification event stays signaled until it is cleared, so one Release frees the held thread
// and lets every later wait return at once.
GatedFileSystem::GatedFileSystem(FileSystem& inner) : inner_(inner) {
    KeInitializeEvent(&released_, NotificationEvent, FALSE);
}

GatedFileSystem::~GatedFileSystem() = default;

// The event is cleared before the gate is armed, so the next matching request truly waits rather
// than finding a signal left over from an earlier Release.
void GatedFileSystem::HoldNext(Gate gate) {
    KeClearEvent(&released_);
    holding_ = false;
    armed_ = gate;
}

bool GatedFileSystem::Holding() const { return holding_.load(); }

// The gate is disarmed before the event is signaled, so no new request can take the gate after the
// release.
void GatedFileSystem::Release() {
    armed_ = Gate::None;
    KeSetEvent(&released_, IO_NO_INCREMENT, FALSE);
}

// The compare-exchange lets only the first request of the armed kind take the gate, and disarms it
// in the same step. Any request of another kind, or any later one, passes straight through.
// holding_ is true only while the taken request waits.
void GatedFileSystem::Pass(Gate kind) {
    Gate expected = kind;
    if (armed_.compare_exchange_strong(expected, Gate::None)) {
        holding_ = true;
        KeWaitForSingleObject(&released_, Executive, KernelMode, FALSE, nullptr);
        holding_ = false;
    }
}

// Every operation except Read and Write forwards to the inner file system untouched.
NTSTATUS GatedFileSystem::Open(const OpenRequest& request, OpenResult& result) { return inner_.Open(request, result); }
NTSTATUS GatedFileSystem::GetFileInformation(const FileRequest& request, FileContext& file, FileInfo& info) {
    return inner_.GetFileInformation(request, file, info);
}
void GatedFileSystem::Cleanup(const CleanupRequest& request, FileContext& file) { inner_.Cleanup(request, file); }
void GatedFileSystem::Close(FileContext& file) { inner_.Close(file); }
NTSTATUS GatedFileSystem::Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                               uint32_t& bytesRead) {
    Pass(Gate::Read);
    return inner_.Read(request, file, buffer, bytesRead);
}
NTSTATUS GatedFileSystem::Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                                WriteResult& result) {
    Pass(Gate::Write);
    return inner_.Write(request, file, data, result);
}
NTSTATUS GatedFileSystem::Flush(const FileRequest& request, FileContext& file) { return inner_.Flush(request, file); }
NTSTATUS GatedFileSystem::SetBasicInformation(const FileRequest& request, FileContext& file, const BasicInfo& info) {
    return inner_.SetBasicInformation(request, file, info);
}
NTSTATUS GatedFileSystem::SetEndOfFile(const FileRequest& request, FileContext& file, uint64_t size) {
    return inner_.SetEndOfFile(request, file, size);
}
NTSTATUS GatedFileSystem::SetAllocationSize(const FileRequest& request, FileContext& file, uint64_t size) {
    return inner_.SetAllocationSize(request, file, size);
}
NTSTATUS GatedFileSystem::Rename(const RenameRequest& request, FileContext& file) {
    return inner_.Rename(request, file);
}
NTSTATUS GatedFileSystem::CanDelete(const FileRequest& request, FileContext& file) {
    return inner_.CanDelete(request, file);
}
NTSTATUS GatedFileSystem::ListDirectory(const DirectoryRequest& request, FileContext& directory,
                                        DirectoryFiller& filler) {
    return inner_.ListDirectory(request, directory, filler);
}
NTSTATUS GatedFileSystem::GetVolumeInformation(const Request& request, VolumeInfo& info) {
    return inner_.GetVolumeInformation(request, info);
}
NTSTATUS GatedFileSystem::GetSecurity(const SecurityRequest& request, FileContext& file,
                                      std::vector<uint8_t>& descriptor) {
    return inner_.GetSecurity(request, file, descriptor);
}
NTSTATUS GatedFileSystem::SetSecurity(const SecurityRequest& request, FileContext& file,
                                      std::span<const uint8_t> descriptor) {
    return inner_.SetSecurity(request, file, descriptor);
}

void ServedVolumeTest::SetUp() {
    StartTest::SetUp();
}

void ServedVolumeTest::TearDown() {
    // The application scope is dropped and the volume unserved before the base TearDown runs.
    appScope_.reset();
    Unserve();
    StartTest::TearDown();
}

// The mount point has the form "X:", using kVolumeLetter. The reply buffer is 1 MiB.
MountOptions ServedVolumeTest::Options(unsigned threads) {
    MountOptions options;
    options.MountPoint = std::u16string(1, kVolumeLetter) + u":";
    options.ThreadCount = threads;
    options.ReplyBufferSize = 1u << 20;
    return options;
}

// The mount is created and started in the service process. If starting fails, mount_ is reset, so
// a later Unserve returns at once. The application scope is entered again whatever the status.
NTSTATUS ServedVolumeTest::Serve(FileSystem& fs, MountOptions options) {
    appScope_.reset();
    NTSTATUS status;
    {
        platform::ProcessScope scope(service_->Process());
        mount_ = std::make_unique<Mount>(fs, std::move(options));
        status = mount_->Start();
        if (!NT_SUCCESS(status)) {
            mount_.reset();
        }
    }
    // Waiting for idle lets the newly started service threads settle before test code starts
    // acting as the program.
    platform::clock::WaitForIdle();
    appScope_ = std::make_unique<platform::ProcessScope>(app_->Process());
    return status;
}

NTSTATUS ServedVolumeTest::Unserve() {
    if (mount_ == nullptr) {
        return STATUS_SUCCESS;
    }
    // acting records whether the caller was inside the application scope, so that scope is
    // restored only if it was there before. TearDown clears it first, so the scope is not restored
    // on the way out.
    bool acting = appScope_ != nullptr;
    appScope_.reset();
    NTSTATUS status;
    {
        platform::ProcessScope scope(service_->Process());
        status = mount_->Stop();
        mount_.reset();
    }
    if (acting) {
        appScope_ = std::make_unique<platform::ProcessScope>(app_->Process());
    }
    return status;
}

// Runs work in the given program's process, for the lifetime of the scope.
void ServedVolumeTest::AsProgram(Program& program, const std::function<void()>& work) {
    platform::ProcessScope scope(program.Process());
    work();
}

// The file system is created before Serve and handed to it by reference. Subclasses change the
// service thread count through Threads and the memfs options through FsOptions.
void MemfsTest::SetUp() {
    ServedVolumeTest::SetUp();
    fs_ = std::make_unique<memfs::Memfs>(FsOptions());
    ASSERT_EQ(Serve(*fs_, Options(Threads())), STATUS_SUCCESS);
}

// Stopping the mount in the base TearDown comes before destroying fs_, so no service thread is
// still using memfs when it goes.
void MemfsTest::TearDown() {
    ServedVolumeTest::TearDown();
    fs_.reset();
}

memfs::MemfsOptions MemfsTest::FsOptions() const {
    memfs::MemfsOptions options;
    options.Now = SystemNow;
    return options;
}

void MirrorTest::SetUp() {
    ServedVolumeTest::SetUp();
    // mkdtemp replaces the trailing XXXXXX in place with a unique directory name, and root_ is set
    // only after it succeeds.
    std::string base = std::filesystem::temp_directory_path().string() + "/vintafs-mirror-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    root_ = base;
    mirror::MirrorOptions options;
    options.Root = root_;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    fs_ = mirror::Mirror::Create(options, status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(Serve(*fs_), STATUS_SUCCESS);
}

void MirrorTest::TearDown() {
    ServedVolumeTest::TearDown();
    fs_.reset();
    // root_ stays empty if SetUp failed before creating the directory. Errors from remove_all are
    // ignored.
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

// Opens in binary mode and truncates any existing host file, then asserts that the stream is still
// good after the write.
void MirrorTest::PutHostFile(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Returns nullopt only when the host file cannot be opened. Otherwise it returns the whole file as
// bytes.
std::optional<std::string> MirrorTest::GetHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vintafs::test
