// The FUSE front over a served volume, and running Linux programs for its tests.

#include "tools/fuse_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

// ProgramEnvironment reads the test process's environment through this list to build the one each
// spawned program gets.
extern char** environ;

namespace vintafs::test {
namespace {

using Clock = std::chrono::steady_clock;

// The environment of the programs: the test's, in the C locale.
std::vector<char*> ProgramEnvironment(std::vector<std::string>& storage) {
    // Every entry starting with LC_ or LANG is dropped (LANGUAGE too, since the match is on the
    // first four characters), so the single LC_ALL=C added below alone decides the programs'
    // locale.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LC_", 3) != 0 && std::strncmp(*entry, "LANG", 4) != 0) {
            storage.emplace_back(*entry);
        }
    }
    storage.emplace_back("LC_ALL=C");
    // The pointers are taken only after storage stops growing, because a reallocation would move
    // the strings; the caller must keep storage alive until the spawn is done.
    std::vector<char*> pointers;
    for (std::string& entry : storage) {
        pointers.push_back(entry.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Spawns `argv` with pipes for its three standard streams (the test's ends close on exec).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& directory, int* input, int* output,
            int* errors) {
    int in[2], out[2], err[2];
    // All six ends get close-on-exec; the dup2 copies made in the child lose that flag, so only
    // descriptors 0, 1 and 2 reach the program.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!directory.empty()) {
        // An empty directory leaves the program in the test's working directory.
        posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    }
    // The arguments are copied because posix_spawnp takes non-const char pointers, which a const
    // string cannot give.
    std::vector<std::string> arguments = argv;
    std::vector<char*> pointers;
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    std::vector<std::string> storage;
    std::vector<char*> environment = ProgramEnvironment(storage);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up in PATH (a bare "tee" works) and returns an error number
    // instead of setting errno.
    int spawned = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed in the parent whatever the outcome; if out[1] and err[1] stayed
    // open here, reads would never see end of file after the program exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return -1;
    }
    *input = in[1];
    *output = out[0];
    *errors = err[0];
    return pid;
}

// Feeds `input`, collects the output streams and waits for the program to end, at most until
// `deadline`; a program still running then is killed.
ProgramResult Collect(pid_t pid, int input, int output, int errors, std::string_view feed, Clock::time_point deadline) {
    ProgramResult result;
    // The pidfd turns readable when the process ends, which lets one poll wait for exit and output
    // together.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // On a non-blocking pipe a write takes only what fits, so a large feed cannot stall the loop
    // while the program's output goes unread.
    fcntl(input, F_SETFL, O_NONBLOCK);
    if (feed.empty()) {
        close(input);
        input = -1;
    }
    bool exited = false;
    // The loop runs until the program has exited and both streams reached end of file, so output
    // written just before the exit is still collected.
    while (!exited || output >= 0 || errors >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            result.TimedOut = true;
            break;
        }
        // poll ignores negative descriptors, so closed streams drop out; the pidfd slot becomes -1
        // once the exit is seen, since it stays readable and would wake poll at once on every
        // pass.
        pollfd waits[4] = {{output, POLLIN, 0}, {errors, POLLIN, 0}, {input, POLLOUT, 0}, {exited ? -1 : pidfd, POLLIN, 0}};
        // An interrupted poll just goes round again; any other poll error ends the loop without
        // TimedOut.
        if (poll(waits, 4, static_cast<int>(left)) < 0 && errno != EINTR) {
            break;
        }
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? output : errors;
            // A hang-up also sets revents; the read then returns 0, and that stream is closed and
            // marked -1.
            if (fd >= 0 && waits[i].revents != 0) {
                ssize_t got = read(fd, chunk, sizeof(chunk));
                if (got > 0) {
                    (i == 0 ? result.Output : result.Errors).append(chunk, static_cast<size_t>(got));
                } else {
                    close(fd);
                    fd = -1;
                }
            }
        }
        if (input >= 0 && waits[2].revents != 0) {
            ssize_t sent = write(input, feed.data(), feed.size());
            if (sent > 0) {
                feed.remove_prefix(static_cast<size_t>(sent));
            }
            // A failed write, such as EPIPE after the program closed its input, ends the feeding
            // just as a finished feed does.
            if (sent < 0 || feed.empty()) {
                close(input);
                input = -1;
            }
        }
        if (!exited && waits[3].revents != 0) {
            exited = true;
        }
    }
    // Descriptors still open after a timeout or a poll error are closed here.
    for (int fd : {input, output, errors}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (result.TimedOut) {
        // After SIGKILL, up to five seconds go to waiting for the pidfd to show the end.
        kill(pid, SIGKILL);
        // A program stuck in a request of the mount ends when the mount goes; it is not waited for
        // longer than a few seconds here.
        pollfd dead{pidfd, POLLIN, 0};
        poll(&dead, 1, 5000);
    }
    int status = 0;
    // After a timeout WNOHANG keeps a process that has not died yet from blocking the test;
    // ExitCode is only set for a normal exit, not for death by a signal.
    if (waitpid(pid, &status, result.TimedOut ? WNOHANG : 0) == pid && WIFEXITED(status)) {
        result.ExitCode = WEXITSTATUS(status);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    return result;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options) {
    int input = -1, output = -1, errors = -1;
    pid_t pid = Spawn(argv, options.Directory, &input, &output, &errors);
    if (pid < 0) {
        ProgramResult failed;
        failed.Errors = "cannot run " + argv.front();
        return failed;
    }
    // The limit counts from now, so it covers both feeding the input and waiting for the end.
    return Collect(pid, input, output, errors, options.Input, Clock::now() + options.Limit);
}

RunningProgram::RunningProgram(const std::vector<std::string>& argv, std::string directory) {
    // No deadline starts here: the program runs until Finish, which the destructor calls if the
    // test did not.
    pid_ = Spawn(argv, directory, &input_, &output_, &errors_);
}

RunningProgram::~RunningProgram() {
    if (pid_ > 0) {
        // One millisecond means a program still running is killed, then waited for at most five
        // seconds.
        Finish(std::chrono::milliseconds(1));
    }
}

// input_ is left blocking here; each write waits up to a minute for room, and a partial write is
// continued until all of data is sent.
bool RunningProgram::Send(std::string_view data) {
    while (!data.empty()) {
        pollfd ready{input_, POLLOUT, 0};
        if (poll(&ready, 1, 60000) <= 0) {
            return false;
        }
        ssize_t sent = write(input_, data.data(), data.size());
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

ProgramResult RunningProgram::Finish(std::chrono::milliseconds limit) {
    // Closing input first gives the program end of input, so a reader such as tee can finish;
    // Collect is passed -1 so it feeds nothing.
    close(input_);
    input_ = -1;
    ProgramResult result = Collect(pid_, -1, output_, errors_, {}, Clock::now() + limit);
    // Clearing pid_ keeps the destructor from collecting the same program again.
    pid_ = -1;
    output_ = errors_ = -1;
    return result;
}

void PutHostFile(const std::string& path, std::string_view data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // ASSERT_TRUE in a void helper returns from the helper only; the calling test goes on after
    // marking the failure.
    ASSERT_TRUE(out.good()) << path;
}

std::string GetHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------

void FuseFrontTest::SetUp() {
    ServedVolumeTest::SetUp();
    // A program that ends before reading all its input must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!fuse::FuseAvailable(&why)) {
        GTEST_SKIP() << "FUSE cannot be used here: " << why;
    }
    std::string pattern = std::filesystem::temp_directory_path().string() + "/vintafs-fuse-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the directory it
    // made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    std::filesystem::create_directory(OnMount());
    std::filesystem::create_directory(OnPlain());
    fs_ = MakeFileSystem();
    ASSERT_NE(fs_, nullptr);
    // The volume is served before the front starts, since the front's options name the served
    // volume's letter.
    ASSERT_EQ(Serve(*fs_, VolumeOptions()), STATUS_SUCCESS);
    int error = StartFront();
    // EPERM and ENODEV are taken as a kernel that forbids this mount, so the test is skipped; any
    // other error fails it.
    if (error == EPERM || error == ENODEV) {
        GTEST_SKIP() << "the kernel does not let this process mount a FUSE file system: " << startError_;
    }
    ASSERT_EQ(error, 0) << "the FUSE front did not start (" << std::strerror(error) << "): " << startError_;
}

void FuseFrontTest::TearDown() {
    // The front stops while the volume is still served, and fs_ is released only after serving
    // ends, because the served volume runs on *fs_.
    StopFront();
    ServedVolumeTest::TearDown();
    fs_.reset();
    if (!base_.empty()) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::filesystem::remove_all(base_, ignored);
    }
}

std::unique_ptr<FileSystem> FuseFrontTest::MakeFileSystem() {
    memfs::MemfsOptions options;
    // The volume's clock is SystemNow, so the times it records follow the platform clock that
    // tests move with Advance.
    options.Now = SystemNow;
    return std::make_unique<memfs::Memfs>(options);
}

MountOptions FuseFrontTest::VolumeOptions() {
    return Options(4);
}

fuse::FrontOptions FuseFrontTest::FrontOptionsFor(const std::string& directory) {
    fuse::FrontOptions options;
    // The volume is named as its letter followed by a colon.
    options.Volume = std::u16string(1, kVolumeLetter) + u":";
    options.MountDirectory = directory;
    options.ThreadCount = 4;
    return options;
}

std::string FuseFrontTest::OnMount(std::string_view name) const {
    // An empty name gives the mount directory itself with no trailing slash; "d/f" gives
    // base_/mnt/d/f.
    std::string path = base_ + "/mnt";
    if (!name.empty()) {
        path += "/";
        path += name;
    }
    return path;
}

std::string FuseFrontTest::OnPlain(std::string_view name) const {
    std::string path = base_ + "/plain";
    if (!name.empty()) {
        path += "/";
        path += name;
    }
    return path;
}

namespace {

// Polls `done` until it holds or `limit` passes: the condition is the front's, which the kernel
// drives in real time, not the platform's clock.
template <typename Condition>
bool Settle(Condition done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // The condition is checked before the deadline, so one that already holds returns true even
    // with a zero limit.
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

bool FuseFrontTest::SettleOpenFiles(size_t count, std::chrono::milliseconds limit) {
    return Settle([&] { return front_->OpenFiles() == count; }, limit);
}

bool FuseFrontTest::SettleWaitingLocks(size_t count, std::chrono::milliseconds limit) {
    return Settle([&] { return front_->WaitingLocks() == count; }, limit);
}

int FuseFrontTest::StartFront() {
    front_ = std::make_unique<fuse::Front>(FrontOptionsFor(OnMount()));
    int error = front_->Start(&startError_);
    if (error != 0) {
        // A front that failed to start is dropped, so StopFront finds null and does nothing.
        front_.reset();
    }
    return error;
}

void FuseFrontTest::StopFront() {
    if (front_ == nullptr) {
        return;
    }
    // A stop that hangs would hang the test: it ends the test program instead.
    std::mutex lock;
    std::condition_variable stopped;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        // The predicate covers both spurious wakeups and a notify that comes before the wait
        // begins.
        if (!stopped.wait_for(guard, std::chrono::minutes(1), [&] { return done; })) {
            std::fprintf(stderr, "the FUSE front did not stop within a minute\n");
            std::abort();
        }
    });
    front_->Stop();
    // The reset stays under the watchdog too, so a hang in the front's destructor is also caught.
    front_.reset();
    {
        std::lock_guard guard(lock);
        done = true;
    }
    stopped.notify_all();
    // The join keeps the thread from outliving the locals it captures by reference.
    watchdog.join();
}

std::unique_ptr<FileSystem> FuseMirrorTest::MakeFileSystem() {
    std::filesystem::create_directory(OnHost());
    mirror::MirrorOptions options;
    options.Root = OnHost();
    // status starts as a failure, so a Create that never sets it still fails the check below;
    // SetUp then asserts the returned pointer is not null.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::unique_ptr<mirror::Mirror> fs = mirror::Mirror::Create(options, status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    return fs;
}

std::string FuseMirrorTest::OnHost(std::string_view name) const {
    std::string path = base_ + "/host";
    if (!name.empty()) {
        path += "/";
        path += name;
    }
    return path;
}

}  // namespace vintafs::test
