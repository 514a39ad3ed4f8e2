// The vintafs program run as a child process: its command line (exit codes and messages for good
// and bad invocations) and its shell, driven through standard input on memfs and hello.

#include <unistd.h>

#include <filesystem>

#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

// Puts VINTAFS_PROGRAM in front of the arguments and hands `input` to the child's standard input.
// The 120-second limit keeps a shell that hangs from stalling the suite. A timeout is only
// flagged, so callers still get the result and check the exit code themselves.
ProgramResult Vintafs(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), VINTAFS_PROGRAM);
    RunOptions options;
    options.Input = std::move(input);
    options.Limit = std::chrono::seconds(120);
    ProgramResult result = RunProgram(args, options);
    EXPECT_FALSE(result.TimedOut) << "vintafs did not end";
    return result;
}

// One row of the command-line table.
struct Invocation {
    std::vector<std::string> Args;
    // In this table, 2 marks a command line vintafs rejects as malformed. 1 marks one that parses
    // but names a directory or folder that is not there.
    int ExitCode;
    std::string Says;  // found on standard output for 0, on standard error otherwise
};

TEST(VintafsCommandLine, InvocationsGiveTheirExitCodeAndAMessageAPersonCanRead) {
    // Option values are checked against their ranges: --timeout accepts 15000 to 300000, so both
    // '5' and '300001' are refused. --threads accepts 1 to 64, so '0', '65' and the non-number
    // '4x' are refused.
    const std::vector<Invocation> table = {
        {{"--help"}, 0, "Usage: vintafs COMMAND"},
        {{"mount", "--help"}, 0, "--fuse MOUNTDIR"},
        {{"shell", "-h"}, 0, "Exit status: 0 on success"},
        {{"--version"}, 0, "vintafs "},
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"mount", "--mem"}, 2, "nothing would be served"},
        {{"mount", "--mem", "--hello", "-f"}, 2, "choose one file system"},
        {{"shell", "--mirror", "/tmp", "--mem"}, 2, "choose one file system"},
        {{"mount", "-f", "--timeout", "5"}, 2, "--timeout takes milliseconds from 15000 to 300000, not '5'"},
        {{"mount", "-f", "--timeout=300001"}, 2, "not '300001'"},
        {{"mount", "-f", "--threads", "0"}, 2, "--threads takes a number from 1 to 64, not '0'"},
        {{"mount", "-f", "--threads", "65"}, 2, "not '65'"},
        {{"mount", "-f", "--threads", "4x"}, 2, "not '4x'"},
        {{"mount", "-f", "--threads"}, 2, "option '--threads' needs a value"},
        {{"mount", "-f", "--mirror"}, 2, "option '--mirror' needs a value"},
        {{"mount", "-f", "X:", "Y:"}, 2, "two mount points given: 'X:' and 'Y:'"},
        {{"mount", "-f", "--network", "server"}, 2, "'server' is not a share name"},
        {{"mount", "-f", "--read-only=yes"}, 2, "option '--read-only' takes no value"},
        {{"mount", "-fx"}, 2, "unknown option '-x'"},
        {{"mount", "--bogus"}, 2, "unknown option '--bogus'"},
        {{"shell", "-f"}, 2, "unknown option '-f'"},
        {{"shell", "--fuse", "/tmp"}, 2, "unknown option '--fuse'"},
        {{"shell", "banana"}, 2, "'banana' is neither an option nor a mount point"},
        {{"shell", "\\a\\b"}, 2, "a folder mount point is one name here"},
        {{"shell", "C:\\a"}, 2, "the simulated machine has no drive C:"},
        {{"mount", "--mem", "--fuse", "/nonexistent/vintafs-test"}, 1,
         "/nonexistent/vintafs-test is not an existing directory"},
        {{"shell", "--mirror", "/nonexistent/vintafs-test"}, 1, "the folder /nonexistent/vintafs-test cannot be served"},
    };
    for (const Invocation& c : table) {
        std::string line;
        for (const auto& arg : c.Args) {
            line += " " + arg;
        }
        // Joins the arguments into the trace, so {"mount", "-f", "X:", "Y:"} reads as "vintafs
        // mount -f X: Y:".
        SCOPED_TRACE("vintafs" + line);
        ProgramResult result = Vintafs(c.Args);
        EXPECT_EQ(result.ExitCode, c.ExitCode) << result.Errors;
        const std::string& text = c.ExitCode == 0 ? result.Output : result.Errors;
        EXPECT_NE(text.find(c.Says), std::string::npos) << text;
        // Every usage error must end with the hint to run --help and must write nothing to
        // standard output. Code-1 failures are not held to this.
        if (c.ExitCode == 2) {
            EXPECT_NE(result.Errors.find("Try 'vintafs --help'"), std::string::npos) << result.Errors;
            EXPECT_EQ(result.Output, "");
        }
    }
}

// A folder of the host for files copied in and out, removed at the end.
class VintafsShell : public ::testing::Test {
protected:
    // mkdtemp replaces the trailing XXXXXX in place, so `pattern` holds the real folder name
    // afterwards. An ASSERT failure here stops the test before its body runs.
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/vintafs-shell-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        host_ = pattern;
    }
    // The error_code overload of remove_all keeps a folder that cannot be removed from throwing
    // during teardown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(host_, ignored);
    }

    // Runs the shell on memfs (or `fs`) with `script` as its input; the verifier must be clean.
    ProgramResult Shell(const std::string& script, const std::string& fs = "--mem") {
        // Every script, including those that fail on purpose, must leave the verifier clean on
        // standard error. The exit code is left for the caller to check.
        ProgramResult result = Vintafs({"shell", fs}, script);
        EXPECT_NE(result.Errors.find("verifier: clean"), std::string::npos) << result.Errors;
        return result;
    }

    // The per-test host folder, which scripts reach with the "host:" prefix in copy commands.
    std::string host_;
};

// `expected` lines appear in `output` in this order.
void ExpectInOrder(const std::string& output, const std::vector<std::string>& expected) {
    // Each search starts just past the end of the previous match. So an expected line listed
    // twice, like the two "1 file(s) copied." lines, needs two separate occurrences in `output`.
    size_t at = 0;
    for (const std::string& line : expected) {
        size_t found = output.find(line, at);
        // ASSERT inside a void helper returns only from this helper; the calling test goes on.
        ASSERT_NE(found, std::string::npos) << "missing (in order): " << line << "\n--- output:\n" << output;
        at = found + line.size();
    }
}

TEST_F(VintafsShell, MainCommandsShowTheVolumeAsAWindowsProgramSeesIt) {
    std::string data;
    // 7 is odd, so i * 7 % 256 runs through all 256 byte values in every block of 256. For
    // example, i = 37 gives 259 % 256 = 3.
    for (int i = 0; i < 70000; ++i) {
        data.push_back(static_cast<char>(i * 7 % 256));  // every byte value, past one transfer
    }
    PutHostFile(host_ + "/in.bin", data);
    PutHostFile(host_ + "/note.txt", "first line\nsecond line\n");
    // After "cd docs", names without a drive resolve in M:\docs, as the prompt echo "M:\docs>" in
    // the output shows.
    ProgramResult result = Shell("mkdir docs\n"
                                 "copy host:" + host_ + "/note.txt docs\n"
                                 "copy host:" + host_ + "/in.bin M:\\docs\\data.bin\n"
                                 "cd docs\n"
                                 "type note.txt\n"
                                 "dir\n"
                                 "ren note.txt readme.txt\n"
                                 "attrib +r readme.txt\n"
                                 "attrib readme.txt\n"
                                 "attrib -r readme.txt\n"
                                 "attrib readme.txt\n"
                                 "copy data.bin host:" + host_ + "/out.bin\n"
                                 "del data.bin\n"
                                 "cd ..\n"
                                 "dir docs\n");
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    // note.txt is "first line\n" (11 bytes) plus "second line\n" (12), which is 23 bytes. Together
    // with data.bin that totals 70,023. The two attrib lines show R set by +r and cleared by -r.
    ExpectInOrder(result.Output, {
                                     "M:\\> mkdir docs",
                                     "1 file(s) copied.",
                                     "1 file(s) copied.",
                                     "M:\\docs> type note.txt",
                                     "first line\nsecond line\n",
                                     " Volume in M: is MEMFS",
                                     " Directory of M:\\docs",
                                     "<DIR>          .",
                                     "<DIR>          ..",
                                     "70,000 data.bin",
                                     "23 note.txt",
                                     "2 File(s)         70,023 bytes",
                                     "A      R   M:\\docs\\readme.txt",
                                     "A          M:\\docs\\readme.txt",
                                     "M:\\> dir docs",
                                     "23 readme.txt",
                                     "1 File(s)             23 bytes",
                                 });
    // The search starts at the last "dir docs" echo, because the earlier listing rightly showed
    // data.bin before its delete.
    EXPECT_EQ(result.Output.find("data.bin", result.Output.find("M:\\> dir docs")), std::string::npos)
        << "data.bin was deleted";
    // The file went from the host into the volume and back out again, so any lost or altered byte
    // shows up here.
    EXPECT_EQ(GetHostFile(host_ + "/out.bin"), data) << "copied out byte for byte";
}

// One failing script. Name labels the trace, and Says is expected on standard output, where the
// shell prints its errors.
struct Failure {
    const char* Name;
    std::string Script;
    std::string Says;
};

// Each script runs in its own vintafs process. The shell exits 1 once any of its commands failed.
TEST_F(VintafsShell, FailuresShowTheWin32ErrorAndTheShellExitsOne) {
    PutHostFile(host_ + "/f.txt", "content of f\n");
    std::string put = "copy host:" + host_ + "/f.txt M:\\f.txt\n";
    // In the first row, the second open only reads and allows read-write sharing, so it succeeds.
    // The third wants write access, which the first open's read-only sharing forbids.
    const std::vector<Failure> table = {
        {"a second open that would write while the first shares reading only",
         put + "open f.txt /share:r\nopen f.txt /access:r /share:rw\nopen f.txt /access:w /share:rw\n",
         "open M:\\f.txt: The process cannot access the file because it is being used by another process. "
         "(ERROR_SHARING_VIOLATION, 32)"},
        {"an open without sharing, then any other", put + "open f.txt /access:r /share:none\nopen f.txt /access:r\n",
         "(ERROR_SHARING_VIOLATION, 32)"},
        {"a delete of a missing file", "del missing.txt\n",
         "del M:\\missing.txt: The system cannot find the file specified. (ERROR_FILE_NOT_FOUND, 2)"},
        {"a rename onto an existing file", put + "copy host:" + host_ + "/f.txt M:\\g.txt\nren g.txt f.txt\n",
         "ren M:\\g.txt f.txt: Cannot create a file when that file already exists. (ERROR_ALREADY_EXISTS, 183)"},
        {"a delete of a read-only file", put + "attrib +r f.txt\ndel f.txt\n",
         "del M:\\f.txt: Access is denied. (ERROR_ACCESS_DENIED, 5)"},
        {"a directory that is not empty", put + "mkdir d\ncopy f.txt d\nrmdir d\n",
         "rmdir M:\\d: The directory is not empty. (ERROR_DIR_NOT_EMPTY, 145)"},
        {"a command the shell lacks", "frob\n", "'frob' is not a command of this shell"},
        {"a handle never opened", "close 7\n", "close 7: The handle is invalid. (ERROR_INVALID_HANDLE, 6)"},
    };
    for (const Failure& c : table) {
        SCOPED_TRACE(c.Name);
        ProgramResult result = Shell(c.Script);
        EXPECT_EQ(result.ExitCode, 1);
        EXPECT_NE(result.Output.find(c.Says), std::string::npos) << result.Output;
    }
}

// Handles are numbered from 1 by successful opens only. The rw open fails against the share:r of
// handles 1 and 2, so the next open that succeeds becomes handle 3. Once 1 and 2 are closed,
// share:none is granted.
TEST_F(VintafsShell, TheFirstOpensShareModeDecidesAndAClosedHandleFreesTheFile) {
    PutHostFile(host_ + "/f.txt", "content of f\n");
    ProgramResult result = Shell("copy host:" + host_ + "/f.txt M:\\f.txt\n"
                                 "open f.txt /access:r /share:r\n"
                                 "open f.txt /access:r /share:r\n"
                                 "open f.txt /access:rw /share:rw\n"
                                 "close 1\n"
                                 "close 2\n"
                                 "open f.txt /access:rw /share:none\n"
                                 "write 3 appended through handle 3\n"
                                 "close 3\n"
                                 "type f.txt\n");
    // "appended through handle 3" is 25 characters; with its newline that is the 26 bytes
    // reported.
    EXPECT_EQ(result.ExitCode, 1) << "one open failed";
    ExpectInOrder(result.Output, {"handle 1: M:\\f.txt (access r, share r)", "handle 2: M:\\f.txt (access r, share r)",
                                  "(ERROR_SHARING_VIOLATION, 32)", "handle 3: M:\\f.txt (access rw, share none)",
                                  "26 bytes written", "appended through handle 3\n"});
}

// The plain move onto an existing b.txt fails with ERROR_ALREADY_EXISTS. The /y move replaces
// b.txt, and the watch reports it as a rename pair.
TEST_F(VintafsShell, MoveWithReplaceOverwritesAndWatchReportsChangesAsTheyHappen) {
    PutHostFile(host_ + "/a.txt", "from a\n");
    PutHostFile(host_ + "/b.txt", "from b\n");
    ProgramResult result = Shell("mkdir w\n"
                                 "watch M:\\w\n"
                                 "copy host:" + host_ + "/a.txt M:\\w\\a.txt\n"
                                 "copy host:" + host_ + "/b.txt M:\\w\\b.txt\n"
                                 "move w\\a.txt w\\b.txt\n"
                                 "move /y w\\a.txt w\\b.txt\n"
                                 "type w\\b.txt\n"
                                 "unwatch 1\n"
                                 "mkdir w\\after\n");
    EXPECT_EQ(result.ExitCode, 1) << "the move without /y failed";
    ExpectInOrder(result.Output, {"watch 1: M:\\w", "watch 1: added M:\\w\\a.txt", "watch 1: added M:\\w\\b.txt",
                                  "(ERROR_ALREADY_EXISTS, 183)", "1 file(s) moved.", "watch 1: renamed from M:\\w\\a.txt",
                                  "watch 1: renamed to M:\\w\\b.txt", "from a\n"});
    // After "unwatch 1", creating a directory under w must produce no report from watch 1.
    EXPECT_EQ(result.Output.find("watch 1: added M:\\w\\after"), std::string::npos);
}

// hello serves one read-only file, so listing and reading work. The mkdir fails, which makes the
// exit code 1.
TEST_F(VintafsShell, HelloServesItsOneFileReadOnly) {
    ProgramResult result = Shell("dir\ntype hello.txt\nmkdir x\n", "--hello");
    EXPECT_EQ(result.ExitCode, 1);
    // Only the "mkdir M:\x: " prefix is matched in order. The error code itself is checked
    // anywhere in the output on the next line.
    ExpectInOrder(result.Output, {"hello.txt", "Hello from a file system in user mode!", "mkdir M:\\x: "});
    EXPECT_NE(result.Output.find("(ERROR_WRITE_PROTECT, 19)"), std::string::npos) << result.Output;
}

// A folder mount point is one global name, mounted by a service that runs as an administrator, and
// programs reach it as "\\.\name".
TEST_F(VintafsShell, AFolderMountPointOfOneNameServesTheVolume) {
    // Calls Vintafs directly to pass the mount-point argument "\data", so the verifier is checked
    // here by hand. The prompt that follows is \\.\data\>, written with C++ escapes.
    ProgramResult result = Vintafs({"shell", "--mem", "\\data"}, "vol\nmkdir x\nattrib x\n");
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    ExpectInOrder(result.Output, {"\\\\.\\data\\> vol", " Volume in \\\\.\\data is MEMFS", "<DIR>"});
    EXPECT_NE(result.Errors.find("verifier: clean"), std::string::npos) << result.Errors;
}

}  // namespace
}  // namespace vintafs::test
