// The VintaFS demo: boots the simulated machine on the real-time clock, serves memfs at M:, exposes
// it at a temporary Linux directory through the FUSE front where /dev/fuse works, and runs a
// visible workload on it with ordinary programs (cp, find, ls, sha256sum, mv, rm) while a program
// of the simulated machine watches the volume with ReadDirectoryChangesW. Where FUSE cannot be
// used it says why and runs the same workload through the client calls. It ends with the event
// log, a summary table, the unmount and the verifier's report, and leaves nothing behind.
//
//     vintafs-demo [--source DIR]    (DIR: the tree copied in; this repository's service/ folder)

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "client/win32.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "tools/demo/sha256.h"
#include "tools/vintafs/machine.h"
#include "tools/vintafs/trace.h"
#include "tools/vintafs/volume.h"
#if VINTAFS_WITH_FUSE
#include "tools/fuse/front.h"
#endif

// Declared here so that RunProgram can walk the process environment and copy it for the programs
// it starts.
extern char** environ;

namespace {

using namespace vintafs::cli;
using vintafs::demo::Sha256Hex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reinterprets the UTF-16 buffer as a wide-string pointer without copying. The result is valid
// only while `text` lives, so it is used only inside the call expression that needs it.
LPCWSTR W(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// What a program run by the demo printed and how it ended.
struct ProgramResult {
    // True only when the program exited normally with status 0. It stays false when spawning
    // failed or the program was ended by a signal.
    bool Ok = false;
    std::string Output;
    std::string Errors;
};

// Runs `argv` (found on PATH, no shell) in `directory`, in the C locale, and waits for it.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& directory = {}) {
    ProgramResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        // Here no program ran, so Ok stays false and Errors holds only the reason.
        result.Errors = std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!directory.empty()) {
        // A glibc extension: the child changes directory before exec, and the parent's working
        // directory is untouched.
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (auto& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> environment;
    // Drops every variable starting with LC_ or LANG, which also catches LANGUAGE. LC_ALL=C then
    // decides the locale alone, so the output of ls, find and sha256sum does not depend on the
    // caller's settings.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LC_", 3) != 0 && std::strncmp(*entry, "LANG", 4) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.emplace_back("LC_ALL=C");
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno,
    // which is why `spawned` is passed to strerror below.
    int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its copies of the write ends. Otherwise read would never return 0
    // after the child exits, and the loop below would wait forever.
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        result.Errors = argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // Counts the streams not yet at end of file. An entry whose fd is set to -1 is skipped by poll
    // and by the loop.
    int open = 2;
    while (open > 0) {
        // Waits with no timeout. An interrupted poll is retried, and any other poll error stops
        // reading early.
        if (poll(streams, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd >= 0 && streams[i].revents != 0) {
                char chunk[65536];
                ssize_t got = read(streams[i].fd, chunk, sizeof(chunk));
                // A read of 0 (end of file) or an error closes that stream. Hang-up events also
                // land here, because they make revents nonzero and the read then returns 0.
                if (got > 0) {
                    (i == 0 ? result.Output : result.Errors).append(chunk, static_cast<size_t>(got));
                } else {
                    close(streams[i].fd);
                    streams[i].fd = -1;
                    open--;
                }
            }
        }
    }
    int status = 0;
    // Reaps the child, retrying when a signal interrupts the wait, so no zombie is left.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// Splits on '\n' with no empty entry for a final newline. For example, "a\nb\n" gives {"a","b"},
// "a\n\nb" gives {"a","","b"}, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Reads a whole host file in binary mode; a file that cannot be opened yields an empty string.
std::string HostFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program of the simulated machine that watches the volume's root and below with
// ReadDirectoryChangesW and keeps what it sees.
class Watcher {
public:
    struct Change {
        // The FILE_ACTION_* code, which ActionName turns into words.
        DWORD Action;
        // The changed name relative to the watched directory, converted from UTF-16 to UTF-8.
        std::string Name;
    };

    // Nothing is opened here; Start opens the directory inside the simulated process given.
    explicit Watcher(PEPROCESS process, std::u16string directory) : process_(process), directory_(std::move(directory)) {}
    ~Watcher() { Stop(); }

    bool Start() {
        platform::ProcessScope scope(process_);
        // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. The overlapped
        // flag lets Stop cancel the read that Loop keeps pending.
        handle_ = CreateFileW(W(directory_), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            // The thread is started only when the handle opened, so Stop and the destructor have
            // nothing to do after a failed Start.
            return false;
        }
        thread_ = std::thread([this] { Loop(); });
        return true;
    }

    // The changes seen since the last call, once the machine has settled.
    std::vector<Change> Take() {
        platform::clock::WaitForIdle();
        std::lock_guard guard(lock_);
        // Swaps in an empty vector under the lock, so each change is returned by exactly one call.
        return std::exchange(changes_, std::vector<Change>{});
    }
    // An atomic, so this can be read without the lock while Loop runs.
    uint64_t Overflows() const { return overflows_; }

    // Can be called more than once: the handle is reset at the end, so the destructor after an
    // explicit Stop returns at once.
    void Stop() {
        if (handle_ == INVALID_HANDLE_VALUE) {
            return;
        }
        {
            platform::ProcessScope scope(process_);
            // stopping_ is set before the cancel, so Loop leaves instead of issuing another read.
            stopping_ = true;
            CancelIoEx(handle_, nullptr);
        }
        // Joined before CloseHandle, so Loop never uses a handle that has already been closed.
        thread_.join();
        platform::ProcessScope scope(process_);
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    // Keeps one recursive read pending at a time, for file and directory names only, on a 64 KiB
    // buffer. It blocks in GetOverlappedResult until the read completes or is cancelled.
    void Loop() {
        platform::ProcessScope scope(process_);
        constexpr DWORD kSize = 64 * 1024;
        void* buffer = VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Also ends when the buffer or event could not be made; Start has already returned true by
        // then, so the watch then just reports no changes.
        while (buffer != nullptr && event != nullptr && !stopping_) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = event;
            // The event is manual-reset, so it is cleared before each new read.
            ResetEvent(event);
            DWORD bytes = 0;
            if (!ReadDirectoryChangesW(handle_, buffer, kSize, TRUE,
                                       FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, &bytes, &overlapped,
                                       nullptr) &&
                GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (!GetOverlappedResult(handle_, &overlapped, &bytes, TRUE)) {
                break;  // cancelled as the demo ends
            }
            // A successful completion with 0 bytes means the changes did not fit the buffer and
            // were lost. Only the count of such completions is kept.
            if (bytes == 0) {
                overflows_++;
                continue;
            }
            // Appending under the lock means Take sees each completion's records all together or
            // not at all.
            std::lock_guard guard(lock_);
            // The size of the record header before the name. A record is read only when its header
            // and its FileNameLength bytes both lie inside `bytes`.
            constexpr size_t kFixed = offsetof(FILE_NOTIFY_INFORMATION, FileName);
            for (size_t at = 0; at + kFixed <= bytes;) {
                auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(static_cast<uint8_t*>(buffer) + at);
                if (at + kFixed + record->FileNameLength > bytes) {
                    break;
                }
                changes_.push_back({record->Action, Utf8(std::u16string_view(
                                                        reinterpret_cast<const char16_t*>(record->FileName),
                                                        record->FileNameLength / 2))});
                // An offset of 0 marks the last record of the batch.
                if (record->NextEntryOffset == 0) {
                    break;
                }
                at += record->NextEntryOffset;
            }
        }
        // Runs however the loop ended: stop, cancellation or a failed call.
        if (event != nullptr) {
            CloseHandle(event);
        }
        if (buffer != nullptr) {
            VirtualFree(buffer, 0, MEM_RELEASE);
        }
    }

    PEPROCESS process_;
    std::u16string directory_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::thread thread_;
    // Written by Stop and read by Loop on another thread.
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> overflows_{0};
    // Guards changes_ between Loop and Take.
    std::mutex lock_;
    std::vector<Change> changes_;
};

// Any action code not listed here prints as "changed".
const char* ActionName(DWORD action) {
    switch (action) {
    case FILE_ACTION_ADDED: return "added";
    case FILE_ACTION_REMOVED: return "removed";
    case FILE_ACTION_MODIFIED: return "modified";
    case FILE_ACTION_RENAMED_OLD_NAME: return "renamed from";
    case FILE_ACTION_RENAMED_NEW_NAME: return "renamed to";
    default: return "changed";
    }
}

// One row of the summary table that Run prints.
struct StepRecord {
    std::string Name;
    double Seconds = 0;
    CallCounts Calls;  // during the step
    // The number of watch changes taken just after the step.
    size_t Changes = 0;
    bool Ok = false;
};

// Run calls Prepare, then the workload steps in order, then Finish, then prints the event log, the
// summary and the verifier's report. The steps are chained with &&, so each runs only if all
// earlier ones passed.
class Demo {
public:
    explicit Demo(fs::path source) : source_(std::move(source)), started_(Clock::now()) {}

    int Run();

private:
    // The printf format is argument 2 and the variadic arguments start at 3, because the hidden
    // `this` counts as argument 1.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool Step(const std::string& name, const std::function<bool()>& work, bool showChanges);
    bool Prepare();
    void Finish();

    // The workload, with Linux programs on the FUSE directory or with the client calls.
    bool CopyIn();
    bool ListIt();
    bool Checksums();
    bool RenameAndDelete();
    bool WindowsView();

    std::vector<std::string> SourceFiles() const;
    std::optional<std::string> VolumeFile(const std::u16string& path);

    // Made absolute by main, so it stays valid for programs run in other directories.
    fs::path source_;
    Clock::time_point started_;
    Machine machine_;
    std::unique_ptr<ServedVolume> volume_;
#if VINTAFS_WITH_FUSE
    std::unique_ptr<vintafs::fuse::Front> front_;
#endif
    std::unique_ptr<Watcher> watcher_;
    std::string temp_;
    // When this is empty, every workload step takes its client-call branch.
    std::string mount_;  // the FUSE directory, empty without FUSE
    std::vector<StepRecord> steps_;
    size_t changes_ = 0;
    uint64_t overflows_ = 0;  // completions whose changes did not fit the watch's buffer
};

// Prefixes each line with seconds since the Demo was built. The flush makes each line appear at
// once, even when stdout is a pipe.
void Demo::Say(const char* format, ...) {
    double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    std::printf("[%6.2f s] ", seconds);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// The step's call counts are the volume's counters after it minus before it, kind by kind. For
// example, 10 opens before and 25 after records 15.
bool Demo::Step(const std::string& name, const std::function<bool()>& work, bool showChanges) {
    Say("%s ...", name.c_str());
    CallCounts before = volume_->Counts();
    auto start = Clock::now();
    StepRecord record;
    record.Name = name;
    record.Ok = work();
    record.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    CallCounts after = volume_->Counts();
    for (size_t i = 0; i < after.Calls.size(); ++i) {
        record.Calls.Calls[i] = after.Calls[i] - before.Calls[i];
    }
    record.Calls.BytesRead = after.BytesRead - before.BytesRead;
    record.Calls.BytesWritten = after.BytesWritten - before.BytesWritten;
    // Taken after `work`, so the step gets the changes its own work caused.
    auto changes = watcher_->Take();
    record.Changes = changes.size();
    changes_ += changes.size();
    if (showChanges) {
        for (const auto& change : changes) {
            std::printf("             watch (ReadDirectoryChangesW on M:\\): %-12s %s\n", ActionName(change.Action),
                        change.Name.c_str());
        }
    } else if (!changes.empty()) {
        // In the short form only the total, the number of FILE_ACTION_ADDED entries and the first
        // name are printed.
        size_t added = static_cast<size_t>(std::count_if(
            changes.begin(), changes.end(), [](const auto& c) { return c.Action == FILE_ACTION_ADDED; }));
        std::printf("             watch (ReadDirectoryChangesW on M:\\): %zu changes, %zu of them names added (first: %s)\n",
                    changes.size(), added, changes.front().Name.c_str());
    }
    Say("%s: %s in %.2f s", name.c_str(), record.Ok ? "done" : "FAILED", record.Seconds);
    steps_.push_back(record);
    return record.Ok;
}

// Returns regular files only, as paths relative to source_, sorted. Checksums gives the same list
// to both sha256sum runs, so their lines come out in the same order.
std::vector<std::string> Demo::SourceFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(source_)) {
        if (entry.is_regular_file()) {
            files.push_back(fs::relative(entry.path(), source_).string());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Reads until ReadFile fails or returns 0 bytes. Only a failed open gives nullopt; a read error
// returns what was read so far. Callers enter the machine's process scope first.
std::optional<std::string> Demo::VolumeFile(const std::u16string& path) {
    HANDLE file = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string data;
    std::vector<char> chunk(1 << 16);
    DWORD got = 0;
    while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got != 0) {
        data.append(chunk.data(), got);
    }
    CloseHandle(file);
    return data;
}

bool Demo::CopyIn() {
    if (!mount_.empty()) {
        // mount_/service does not exist yet, so cp -r creates it as a copy of the source tree.
        ProgramResult copied = RunProgram({"cp", "-r", source_.string(), mount_ + "/service"});
        std::printf("             cp -r %s %s/service%s%s\n", source_.c_str(), mount_.c_str(),
                    copied.Ok ? "" : ": ", copied.Errors.c_str());
        return copied.Ok;
    }
    // Win32 calls below are made as the machine's application process.
    platform::ProcessScope scope(machine_.App());
    std::u16string base = u"M:\\service";
    if (!CreateDirectoryW(W(base), nullptr)) {
        return false;
    }
    size_t files = 0;
    // The iterator lists each directory before anything inside it, so a file's directory already
    // exists when the file is created.
    for (const auto& entry : fs::recursive_directory_iterator(source_)) {
        std::u16string path = base + u"\\" + Utf16(fs::relative(entry.path(), source_).string());
        // Relative host paths use '/', and the volume wants '\\'.
        std::replace(path.begin(), path.end(), u'/', u'\\');
        if (entry.is_directory()) {
            if (!CreateDirectoryW(W(path), nullptr)) {
                return false;
            }
            continue;
        }
        std::string data = HostFile(entry.path());
        HANDLE file = CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD put = 0;
        // The whole file goes in one WriteFile, and success requires that every byte was written.
        bool ok = file != INVALID_HANDLE_VALUE &&
                  WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &put, nullptr) && put == data.size();
        if (file != INVALID_HANDLE_VALUE) {
            // A failed close also fails the step.
            ok = CloseHandle(file) && ok;
        }
        if (!ok) {
            return false;
        }
        files++;
    }
    std::printf("             CreateDirectoryW, CreateFileW and WriteFile: %zu files\n", files);
    return true;
}

bool Demo::ListIt() {
    if (!mount_.empty()) {
        // find also prints "service" itself, so its line count includes the top directory.
        ProgramResult found = RunProgram({"find", "service"}, mount_);
        ProgramResult listed = RunProgram({"ls", "-l", "service/samples/memfs"}, mount_);
        std::printf("             find service: %zu names\n", Lines(found.Output).size());
        std::printf("             ls -l service/samples/memfs:\n");
        for (const auto& line : Lines(listed.Output)) {
            std::printf("               %s\n", line.c_str());
        }
        return found.Ok && listed.Ok;
    }
    // Walks the tree depth-first with an explicit stack of directories still to list.
    platform::ProcessScope scope(machine_.App());
    size_t names = 0;
    std::vector<std::u16string> pending = {u"M:\\service"};
    while (!pending.empty()) {
        std::u16string directory = pending.back();
        pending.pop_back();
        WIN32_FIND_DATAW found{};
        HANDLE find = FindFirstFileW(W(directory + u"\\*"), &found);
        if (find == INVALID_HANDLE_VALUE) {
            return false;
        }
        do {
            std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
            if (name == u"." || name == u"..") {
                continue;
            }
            names++;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                pending.push_back(directory + u"\\" + name);
            } else if (directory == u"M:\\service\\samples\\memfs") {
                std::printf("               %10u  %s\n", found.nFileSizeLow, Utf8(name).c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    // The +1 counts M:\service itself, matching find. For example, 3 entries below it print as 4.
    std::printf("             FindFirstFileW / FindNextFileW: %zu names below M:\\service\n", names + 1);
    return true;
}

bool Demo::Checksums() {
    std::vector<std::string> files = SourceFiles();
    size_t matching = 0;
    if (!mount_.empty()) {
        // "--" stops sha256sum from reading a file name that starts with '-' as an option.
        std::vector<std::string> argv = {"sha256sum", "--"};
        argv.insert(argv.end(), files.begin(), files.end());
        ProgramResult original = RunProgram(argv, source_.string());
        ProgramResult copy = RunProgram(argv, mount_ + "/service");
        auto a = Lines(original.Output), b = Lines(copy.Output);
        // Each line holds hash and name, and lines are compared by position. A match therefore
        // means the same name with the same hash, and a shorter copy output leaves files
        // unmatched.
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
            matching += a[i] == b[i];
        }
        std::printf("             sha256sum of %zu files, original and copy: %zu match\n", files.size(), matching);
        if (!b.empty()) {
            std::printf("               %s\n", b.front().c_str());
        }
        return original.Ok && copy.Ok && matching == files.size();
    }
    platform::ProcessScope scope(machine_.App());
    std::string first;
    for (const std::string& name : files) {
        std::u16string path = u"M:\\service\\" + Utf16(name);
        std::replace(path.begin(), path.end(), u'/', u'\\');
        auto data = VolumeFile(path);
        // The expected hash comes from the host file, and `first` copies the "hash  name" layout
        // of sha256sum.
        std::string original = Sha256Hex(HostFile(source_ / name));
        if (data && Sha256Hex(*data) == original) {
            matching++;
            if (first.empty()) {
                first = original + "  " + name;
            }
        }
    }
    std::printf("             SHA-256 of %zu files read back with ReadFile, against the originals: %zu match\n",
                files.size(), matching);
    if (!first.empty()) {
        std::printf("               %s\n", first.c_str());
    }
    return matching == files.size();
}

// Both branches make the same four changes. The FUSE branch runs mv and rm with relative paths
// inside mount_, and the other branch uses Win32 calls.
bool Demo::RenameAndDelete() {
    if (!mount_.empty()) {
        std::vector<std::vector<std::string>> commands = {
            {"mv", "service/CMakeLists.txt", "service/build-rules.txt"},
            {"mv", "service/samples/memfs/main.cpp", "service/samples/memfs/memfs.cpp"},
            {"rm", "-r", "service/samples/hello"},
            {"rm", "service/include/vintafs/system.h"},
        };
        bool ok = true;
        for (const auto& command : commands) {
            ProgramResult result = RunProgram(command, mount_);
            std::string line;
            for (const auto& word : command) {
                line += (line.empty() ? "" : " ") + word;
            }
            std::printf("             %s%s%s\n", line.c_str(), result.Ok ? "" : ": ", result.Errors.c_str());
            ok = ok && result.Ok;
        }
        return ok;
    }
    platform::ProcessScope scope(machine_.App());
    bool ok = true;
    // Each result is printed, and any failure makes the whole step fail.
    auto say = [&](const char* what, BOOL done) {
        std::printf("             %s: %s\n", what, done ? "done" : "failed");
        ok = ok && done;
    };
    say("MoveFileExW M:\\service\\CMakeLists.txt M:\\service\\build-rules.txt",
        MoveFileExW(W(u"M:\\service\\CMakeLists.txt"), W(u"M:\\service\\build-rules.txt"), 0));
    // MOVEFILE_REPLACE_EXISTING lets the move succeed even when memfs.cpp already exists.
    say("MoveFileExW (replace) M:\\service\\samples\\memfs\\main.cpp ...\\memfs.cpp",
        MoveFileExW(W(u"M:\\service\\samples\\memfs\\main.cpp"), W(u"M:\\service\\samples\\memfs\\memfs.cpp"),
                    MOVEFILE_REPLACE_EXISTING));
    // RemoveDirectoryW below needs hello to be empty, so it succeeds only when these two files are
    // all that hello holds.
    for (const char16_t* name : {u"M:\\service\\samples\\hello\\hello.h", u"M:\\service\\samples\\hello\\main.cpp"}) {
        say(("DeleteFileW " + Utf8(name)).c_str(), DeleteFileW(W(name)));
    }
    say("RemoveDirectoryW M:\\service\\samples\\hello", RemoveDirectoryW(W(u"M:\\service\\samples\\hello")));
    say("DeleteFileW M:\\service\\include\\vintafs\\system.h", DeleteFileW(W(u"M:\\service\\include\\vintafs\\system.h")));
    return ok;
}

// Always runs through the simulated machine's Win32 calls, whichever branch the earlier steps
// took, and checks what RenameAndDelete left behind.
bool Demo::WindowsView() {
    platform::ProcessScope scope(machine_.App());
    DWORD renamed = GetFileAttributesW(W(u"M:\\service\\build-rules.txt"));
    DWORD gone = GetFileAttributesW(W(u"M:\\service\\CMakeLists.txt"));
    // Read straight after the failing call, before any other call can overwrite the last error.
    DWORD goneError = GetLastError();
    auto memfsCpp = VolumeFile(u"M:\\service\\samples\\memfs\\memfs.cpp");
    // After the rename, memfs.cpp must hold the original main.cpp byte for byte.
    std::string mainCpp = HostFile(source_ / "samples/memfs/main.cpp");
    bool ok = renamed != INVALID_FILE_ATTRIBUTES && gone == INVALID_FILE_ATTRIBUTES &&
              goneError == ERROR_FILE_NOT_FOUND && memfsCpp && *memfsCpp == mainCpp;
    std::printf("             GetFileAttributesW M:\\service\\build-rules.txt: 0x%08X\n", renamed);
    std::printf("             GetFileAttributesW M:\\service\\CMakeLists.txt: error %u (ERROR_FILE_NOT_FOUND)\n",
                goneError);
    std::printf("             M:\\service\\samples\\memfs\\memfs.cpp now holds what main.cpp held: %s\n",
                memfsCpp && *memfsCpp == mainCpp ? "yes" : "no");
    // Opened with share mode 0, so any second open while this handle lives must fail.
    HANDLE open = CreateFileW(W(u"M:\\service\\build-rules.txt"), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE second = CreateFileW(W(u"M:\\service\\build-rules.txt"), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Read right after the second open, for the same reason as goneError.
    DWORD sharing = GetLastError();
    std::printf("             a second open of a file opened without sharing: error %u (ERROR_SHARING_VIOLATION)\n",
                second == INVALID_HANDLE_VALUE ? sharing : 0u);
    ok = ok && open != INVALID_HANDLE_VALUE && second == INVALID_HANDLE_VALUE && sharing == ERROR_SHARING_VIOLATION;
    if (second != INVALID_HANDLE_VALUE) {
        CloseHandle(second);
    }
    if (open != INVALID_HANDLE_VALUE) {
        CloseHandle(open);
    }
    return ok;
}

// Boots the machine, starts the volume, tries the FUSE front, and then starts the watch. A FUSE
// failure only changes how the workload runs; a failed boot, volume or watch makes this return
// false.
bool Demo::Prepare() {
    std::string why;
    Say("booting the simulated machine on the real-time clock and loading the driver");
    if (!machine_.Boot(&why)) {
        Say("%s", why.c_str());
        return false;
    }
    VolumeSettings settings;
    settings.MountPoint = u"M:";
    volume_ = std::make_unique<ServedVolume>(machine_, settings);
    if (!volume_->Start(&why)) {
        Say("%s", why.c_str());
        return false;
    }
    Say("memfs serves M: from a service process (4 threads)");
#if VINTAFS_WITH_FUSE
    if (!vintafs::fuse::FuseAvailable(&why)) {
        Say("FUSE cannot be used here (%s): the workload runs through the client calls instead", why.c_str());
    } else {
        // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the new directory's name.
        std::string pattern = (fs::temp_directory_path() / "vintafs-demo-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            Say("no temporary directory: %s", std::strerror(errno));
            return false;
        }
        temp_ = pattern;
        fs::create_directory(temp_ + "/mnt");
        vintafs::fuse::FrontOptions options;
        options.Volume = u"M:";
        options.MountDirectory = temp_ + "/mnt";
        front_ = std::make_unique<vintafs::fuse::Front>(options);
        // Nonzero means failure, with the reason in `why`. temp_ is already set, so Finish still
        // removes the directory.
        int error = front_->Start(&why);
        if (error != 0) {
            front_.reset();
            Say("the kernel refused the FUSE mount (%s): the workload runs through the client calls instead",
                why.c_str());
        } else {
            // Set only after a successful Start, so the workload uses FUSE only when the mount
            // exists.
            mount_ = temp_ + "/mnt";
            Say("M: is mounted at %s through the FUSE front: Linux programs use it", mount_.c_str());
        }
    }
#else
    Say("this build has no FUSE front (no libfuse3): the workload runs through the client calls instead");
#endif
    watcher_ = std::make_unique<Watcher>(machine_.App(), u"M:\\");
    if (!watcher_->Start()) {
        Say("the watch on M:\\ could not start");
        return false;
    }
    Say("a program of the simulated machine watches M:\\ and below with ReadDirectoryChangesW");
    return true;
}

// Every part is checked before it is undone, so this also works after a Prepare that stopped
// early. The temporary directory is removed only after the unmount, so remove_all does not walk
// into the mounted volume.
void Demo::Finish() {
    if (watcher_ != nullptr) {
        watcher_->Stop();
        // Read after Stop, when Loop has ended and the count no longer changes.
        overflows_ = watcher_->Overflows();
        watcher_.reset();
    }
#if VINTAFS_WITH_FUSE
    if (front_ != nullptr) {
        front_->Stop();
        front_.reset();
        Say("%s unmounted", mount_.c_str());
    }
#endif
    if (!temp_.empty()) {
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
    }
    if (volume_ != nullptr) {
        volume_->Stop();
        Say("M: unmounted");
    }
}

// Finish runs whether or not the steps passed. The exit code is 0 only when every step passed and
// the verifier's report is clean.
int Demo::Run() {
    std::printf("VintaFS demo: a Windows file-system driver on a simulated machine, its volume served by a\n"
                "user-mode file system (memfs) and used by Linux programs through the FUSE front\n\n");
    bool ok = Prepare();
    if (ok) {
        std::vector<std::string> files = SourceFiles();
        uintmax_t bytes = 0;
        for (const auto& name : files) {
            bytes += fs::file_size(source_ / name);
        }
        // Only for the step title: it says which of the two paths the workload takes.
        const char* via = mount_.empty() ? "through the client calls" : "with cp";
        ok = Step("copy " + source_.string() + " (" + std::to_string(files.size()) + " files, " +
                      std::to_string(bytes) + " bytes) into M:\\service " + via,
                  [&] { return CopyIn(); }, false) &&
             Step(std::string("list it ") + (mount_.empty() ? "with FindFirstFileW" : "with find and ls"),
                  [&] { return ListIt(); }, false) &&
             Step("checksum every file against the original", [&] { return Checksums(); }, false) &&
             Step(std::string("rename and delete ") + (mount_.empty() ? "with MoveFileExW and DeleteFileW" : "with mv and rm"),
                  [&] { return RenameAndDelete(); }, true) &&
             Step("look from the simulated machine: Win32 calls on M:", [&] { return WindowsView(); }, false);
    }
    Finish();

    if (volume_ != nullptr) {
        std::printf("\nevent log:\n");
        auto lines = machine_.EventLogLines();
        if (lines.empty()) {
            std::printf("  (no entries: the driver logged nothing)\n");
        }
        for (const auto& line : lines) {
            std::printf("  %s\n", line.c_str());
        }
        std::printf("\nsummary (requests the service served during each step):\n");
        std::printf("  %-62s %7s %7s %7s %7s %10s %10s %7s\n", "step", "seconds", "opens", "reads", "writes",
                    "KiB read", "KiB written", "changes");
        CallCounts total;
        double seconds = 0;
        for (const auto& step : steps_) {
            // A long name becomes 59 characters plus "...", which is 62 and fits the column.
            std::string name = step.Name.size() > 62 ? step.Name.substr(0, 59) + "..." : step.Name;
            auto count = [&](Call call) { return static_cast<unsigned long long>(step.Calls.Calls[static_cast<size_t>(call)]); };
            std::printf("  %-62s %7.2f %7llu %7llu %7llu %10.1f %11.1f %7zu\n", name.c_str(), step.Seconds,
                        count(Call::Open), count(Call::Read), count(Call::Write), step.Calls.BytesRead / 1024.0,
                        step.Calls.BytesWritten / 1024.0, step.Changes);
            for (size_t i = 0; i < total.Calls.size(); ++i) {
                total.Calls[i] += step.Calls.Calls[i];
            }
            total.BytesRead += step.Calls.BytesRead;
            total.BytesWritten += step.Calls.BytesWritten;
            seconds += step.Seconds;
        }
        // Counts over the whole run, including requests made outside the steps, such as those
        // during Prepare.
        CallCounts all = volume_->Counts();
        std::printf("  all requests served, by kind:");
        for (size_t i = 0; i < all.Calls.size(); ++i) {
            if (all.Calls[i] != 0) {
                std::printf(" %s %llu;", CallName(static_cast<Call>(i)), static_cast<unsigned long long>(all.Calls[i]));
            }
        }
        std::printf("\n  %zu changes seen by the watch (%llu times too many at once to list)\n", changes_,
                    static_cast<unsigned long long>(overflows_));
        // The volume is released before Shutdown, which produces the verifier's report.
        volume_.reset();
    }
    MachineReport report = machine_.Shutdown();
    std::printf("\n");
    PrintReport(report, stdout);
    bool clean = report.Clean;
    std::printf("%s\n", ok && clean ? "demo: every step passed, nothing left behind"
                                    : "demo: FAILED (see above)");
    return ok && clean ? 0 : 1;
}

}  // namespace

// The default source is set when the program is built. Unknown arguments exit with 2, and a source
// that is not a directory exits with 1.
int main(int argc, char** argv) {
    fs::path source = VINTAFS_SOURCE_DIR "/service";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--source" && i + 1 < argc) {
            source = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            std::printf("usage: %s [--source DIR]\n  DIR: the tree copied onto the volume (default %s)\n", argv[0],
                        source.c_str());
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown argument '%s'\nTry '%s --help'.\n", argv[0], arg.c_str(), argv[0]);
            return 2;
        }
    }
    std::error_code error;
    // The error_code form makes an unreadable path count as "not a directory" instead of throwing.
    if (!fs::is_directory(source, error)) {
        std::fprintf(stderr, "%s: %s is not a directory\n", argv[0], source.c_str());
        return 1;
    }
    // Made absolute because the path is handed to programs that run in other working directories.
    source = fs::canonical(source);
    return Demo(source).Run();
}
