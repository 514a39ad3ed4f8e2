// The demo run as a child process, with its temporary files in a folder of the test's own: it ends
// with 0 after every step passed and a clean verifier, and leaves no directory and no mount behind.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

TEST(VintafsDemo, EveryStepPassesAndNothingIsLeftBehind) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/vintafs-demo-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::string temp = pattern;
    // The demo makes its mount directory below TMPDIR.
    ASSERT_EQ(setenv("TMPDIR", temp.c_str(), 1), 0);
    RunOptions options;
    options.Limit = std::chrono::minutes(5);
    ProgramResult result = RunProgram({VINTAFS_DEMO}, options);
    unsetenv("TMPDIR");

    EXPECT_FALSE(result.TimedOut);
    EXPECT_EQ(result.ExitCode, 0) << result.Output << result.Errors;
    for (const char* line : {"memfs serves M:", "checksum every file against the original: done",
                             "rename and delete", "watch (ReadDirectoryChangesW on M:\\): renamed to",
                             "summary (requests the service served during each step)",
                             "verifier: clean", "demo: every step passed, nothing left behind"}) {
        EXPECT_NE(result.Output.find(line), std::string::npos) << line << "\n" << result.Output;
    }
    std::string why;
    if (fuse::FuseAvailable(&why) && result.Output.find("the kernel refused") == std::string::npos) {
        EXPECT_NE(result.Output.find("through the FUSE front"), std::string::npos) << result.Output;
        EXPECT_NE(result.Output.find("sha256sum of"), std::string::npos) << result.Output;
    } else {
        EXPECT_NE(result.Output.find("SHA-256 of"), std::string::npos) << result.Output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the demo's directory is gone";
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string entry; std::getline(mounts, entry);) {
        EXPECT_EQ(entry.find(temp), std::string::npos) << entry;
    }
    std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace vintafs::test
