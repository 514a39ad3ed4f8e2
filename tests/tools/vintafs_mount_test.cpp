// `vintafs mount --mem --fuse DIR -f` as a child process: Linux programs use the directory, and
// the program stops cleanly on SIGTERM and on an unmount from outside (fusermount3 -u): it exits 0,
// the directory is no longer mounted and the verifier's report is clean. Skipped where FUSE cannot
// be used.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

using Clock = std::chrono::steady_clock;

// Whether `directory` is a mount point now, as /proc/self/mountinfo lists it.
bool Mounted(const std::string& directory) {
    std::ifstream info("/proc/self/mountinfo");
    std::string canonical = std::filesystem::weakly_canonical(directory).string();
    for (std::string line; std::getline(info, line);) {
        // Field 5 is the mount point.
        size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at + 1);
        }
        if (at != std::string::npos && line.compare(at + 1, canonical.size() + 1, canonical + " ") == 0) {
            return true;
        }
    }
    return false;
}

// The vintafs program serving a mount in the foreground, its output collected as it comes.
class MountProgram {
public:
    explicit MountProgram(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<std::string> argv = args;
        argv.insert(argv.begin(), VINTAFS_PROGRAM);
        std::vector<char*> pointers;
        for (auto& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        output_ = out[0];
        pidfd_ = pid_ > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)) : -1;
    }

    ~MountProgram() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            WaitForExit(std::chrono::seconds(30));
        }
        if (output_ >= 0) close(output_);
        if (pidfd_ >= 0) close(pidfd_);
    }

    bool Started() const { return pid_ > 0 && pidfd_ >= 0; }
    pid_t Pid() const { return pid_; }
    const std::string& Output() const { return text_; }

    // Reads the output until it holds `text` or the program ends or `limit` passes.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (text_.find(text) == std::string::npos) {
            if (!ReadSome(deadline)) {
                return text_.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // Waits for the program to end (collecting its output); its exit code, or -1 when it did not
    // end normally within `limit`.
    int WaitForExit(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (ReadSome(deadline)) {
        }
        pollfd ended{pidfd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(&ended, 1, static_cast<int>(std::max<long long>(left, 0))) != 1) {
            return -1;
        }
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Reads what the program wrote, waiting at most until `deadline`; false at the end of its
    // output or at the deadline.
    bool ReadSome(Clock::time_point deadline) {
        if (output_ < 0) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd ready{output_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(left)) != 1) {
            return false;
        }
        char chunk[4096];
        ssize_t got = read(output_, chunk, sizeof(chunk));
        if (got <= 0) {
            close(output_);
            output_ = -1;
            return false;
        }
        text_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int output_ = -1;
    bool exited_ = false;
    std::string text_;
};

class VintafsMount : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        std::string why;
        if (!fuse::FuseAvailable(&why)) {
            GTEST_SKIP() << "FUSE cannot be used here: " << why;
        }
        std::string pattern = std::filesystem::temp_directory_path().string() + "/vintafs-mount-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        std::filesystem::create_directory(Mnt());
    }

    void TearDown() override {
        if (!base_.empty()) {
            if (Mounted(Mnt())) {
                RunProgram({"fusermount3", "-u", "-z", Mnt()});
            }
            std::error_code ignored;
            std::filesystem::remove_all(base_, ignored);
        }
    }

    std::string Mnt() const { return base_ + "/mnt"; }

    // Starts the program and waits until the directory is mounted; skips where the kernel refuses.
    std::unique_ptr<MountProgram> Start() {
        auto program = std::make_unique<MountProgram>(
            std::vector<std::string>{"mount", "--mem", "--fuse", Mnt(), "-f", "--threads", "3"});
        EXPECT_TRUE(program->Started());
        if (!program->WaitForOutput("press Ctrl-C to unmount", std::chrono::seconds(120))) {
            if (program->Output().find("did not start") != std::string::npos) {
                refused_ = program->Output();
            } else {
                ADD_FAILURE() << "vintafs did not mount:\n" << program->Output();
            }
            return nullptr;
        }
        EXPECT_TRUE(Mounted(Mnt()));
        return program;
    }

    // Linux programs on the mount, compared with the file they copied.
    void UseIt() {
        std::string data = Pattern(300000, 5);
        PutHostFile(base_ + "/source.bin", data);
        RunOptions options;
        options.Limit = std::chrono::seconds(60);
        EXPECT_EQ(RunProgram({"mkdir", Mnt() + "/dir"}, options).ExitCode, 0);
        EXPECT_EQ(RunProgram({"cp", base_ + "/source.bin", Mnt() + "/dir/copy.bin"}, options).ExitCode, 0);
        EXPECT_EQ(RunProgram({"cmp", base_ + "/source.bin", Mnt() + "/dir/copy.bin"}, options).ExitCode, 0);
        EXPECT_EQ(RunProgram({"mv", Mnt() + "/dir/copy.bin", Mnt() + "/dir/moved.bin"}, options).ExitCode, 0);
        ProgramResult listed = RunProgram({"ls", Mnt() + "/dir"}, options);
        EXPECT_EQ(listed.Output, "moved.bin\n");
        EXPECT_EQ(GetHostFile(Mnt() + "/dir/moved.bin"), data);
    }

    // The program ended by itself with 0, a clean verifier, and nothing mounted.
    void ExpectCleanEnd(MountProgram& program, const std::string& why) {
        EXPECT_EQ(program.WaitForExit(std::chrono::seconds(120)), 0) << program.Output();
        EXPECT_NE(program.Output().find(why), std::string::npos) << program.Output();
        EXPECT_NE(program.Output().find("verifier: clean"), std::string::npos) << program.Output();
        EXPECT_EQ(program.Output().find("verifier: ", program.Output().find("verifier: clean") + 1),
                  std::string::npos)
            << "one report, clean:\n" << program.Output();
        EXPECT_FALSE(Mounted(Mnt()));
    }

    std::string base_;
    std::string refused_;
};

TEST_F(VintafsMount, SigtermUnmountsAndExitsZeroWithACleanVerifier) {
    auto program = Start();
    if (program == nullptr) {
        if (!refused_.empty()) GTEST_SKIP() << "the kernel refused the FUSE mount: " << refused_;
        return;
    }
    UseIt();
    ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
    ExpectCleanEnd(*program, "Terminated received, unmounting");
    EXPECT_NE(program->Output().find("write "), std::string::npos) << "the summary counts the writes";
}

TEST_F(VintafsMount, AnUnmountFromOutsideEndsTheProgramCleanly) {
    auto program = Start();
    if (program == nullptr) {
        if (!refused_.empty()) GTEST_SKIP() << "the kernel refused the FUSE mount: " << refused_;
        return;
    }
    UseIt();
    ProgramResult unmounted = RunProgram({"fusermount3", "-u", Mnt()});
    ASSERT_EQ(unmounted.ExitCode, 0) << unmounted.Errors;
    ExpectCleanEnd(*program, "was unmounted, stopping");
}

}  // namespace
}  // namespace vintafs::test
