// Ordinary Linux programs on the FUSE front (over memfs, and over a mirror of a host folder): copies,
// comparisons, checksums, archives, listings, locks, git and mv over a file, each compared with the same work on a plain
// folder of the host.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

using FusePrograms = FuseFrontTest;
using FuseMirrorPrograms = FuseMirrorTest;

// A small source tree in a host folder: text, an empty file, a file of several transfers, names
// with spaces and accents, an empty directory and a directory of many files.
void MakeSourceTree(const std::string& root) {
    PutHostFile(root + "/readme.txt", "a small tree\n");
    PutHostFile(root + "/empty", "");
    PutHostFile(root + "/big.bin", Pattern(2 * 1024 * 1024 + 777, 11));
    PutHostFile(root + "/sub dir/nested/deep.txt", "deep\n");
    PutHostFile(root + "/sub dir/caf\xc3\xa9.txt", "accent\n");
    std::filesystem::create_directories(root + "/emptydir");
    for (int i = 0; i < 40; ++i) {
        PutHostFile(root + "/many/f" + std::to_string(i), Pattern(static_cast<size_t>(i) * 97, static_cast<uint32_t>(i)));
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Runs a program that must succeed; its output.
std::string Succeed(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    ProgramResult result = RunProgram(argv, options);
    EXPECT_FALSE(result.TimedOut) << argv.front() << " did not end";
    EXPECT_EQ(result.ExitCode, 0) << argv.front() << ": " << result.Errors << result.Output;
    return result.Output;
}

TEST_F(FusePrograms, CopyATreeInAndOutAndCompareIt) {
    MakeSourceTree(OnPlain("src"));
    Succeed({"cp", "-r", OnPlain("src"), OnMount("dst")});
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnMount("dst")}), "");
    // The volume holds what was copied, as a program of the simulated machine sees it.
    EXPECT_EQ(GetFile(u"dst\\sub dir\\nested\\deep.txt"), "deep\n");
    EXPECT_EQ(GetFile(u"dst\\big.bin"), GetHostFile(OnPlain("src/big.bin")));

    Succeed({"cp", "-r", OnMount("dst"), OnPlain("back")});
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnPlain("back")}), "");

    // A change on the volume is a difference diff finds.
    ASSERT_TRUE(PutFile(u"dst\\many\\f3", "changed"));
    ProgramResult changed = RunProgram({"diff", "-r", OnPlain("src"), OnMount("dst")});
    EXPECT_EQ(changed.ExitCode, 1);
    EXPECT_NE(changed.Output.find("f3"), std::string::npos) << changed.Output;
}

TEST_F(FusePrograms, ChecksumsMatchThePlainFolder) {
    MakeSourceTree(OnPlain("src"));
    Succeed({"cp", "-r", OnPlain("src"), OnMount("dst")});
    const std::vector<std::string> files = {"sha256sum", "readme.txt", "empty", "big.bin", "sub dir/nested/deep.txt",
                                            "many/f39"};
    RunOptions inPlain;
    inPlain.Directory = OnPlain("src");
    RunOptions inMount;
    inMount.Directory = OnMount("dst");
    std::string plain = Succeed(files, inPlain);
    EXPECT_EQ(Succeed(files, inMount), plain);
    EXPECT_EQ(Lines(plain).size(), files.size() - 1);
}

TEST_F(FusePrograms, FindAndLsSeeTheSameTree) {
    MakeSourceTree(OnPlain("src"));
    Succeed({"cp", "-r", OnPlain("src"), OnMount("dst")});
    // Types and names of everything, sizes of files (a directory's size is the file system's own).
    for (const std::vector<std::string>& find :
         {std::vector<std::string>{"find", ".", "-printf", "%y %P\\n"},
          std::vector<std::string>{"find", ".", "-type", "f", "-printf", "%s %P\\n"},
          std::vector<std::string>{"find", ".", "-name", "f1*", "-print"}}) {
        RunOptions inPlain;
        inPlain.Directory = OnPlain("src");
        RunOptions inMount;
        inMount.Directory = OnMount("dst");
        EXPECT_EQ(Lines(Succeed(find, inMount)), Lines(Succeed(find, inPlain))) << find[2];
    }
    EXPECT_EQ(Lines(Succeed({"ls", "-1A", OnMount("dst/many")})), Lines(Succeed({"ls", "-1A", OnPlain("src/many")})));
    std::string long_listing = Succeed({"ls", "-ln", OnMount("dst")});
    EXPECT_NE(long_listing.find("-rw-r--r-- 1 " + std::to_string(getuid())), std::string::npos) << long_listing;
    EXPECT_NE(long_listing.find("2097929 "), std::string::npos) << long_listing;  // big.bin's size
}

TEST_F(FusePrograms, TarArchivesAndExtractsAFolder) {
    MakeSourceTree(OnPlain("src"));
    Succeed({"cp", "-r", OnPlain("src"), OnMount("dst")});
    Succeed({"tar", "-cf", OnPlain("mount.tar"), "-C", OnMount(), "dst"});
    Succeed({"tar", "-cf", OnPlain("plain.tar"), "-C", OnPlain(), "src"});
    auto names = [](std::string listing, const std::string& top) {
        std::vector<std::string> lines = Lines(listing);
        for (std::string& line : lines) {
            line = line.substr(top.size());
        }
        return lines;
    };
    EXPECT_EQ(names(Succeed({"tar", "-tf", OnPlain("mount.tar")}), "dst"),
              names(Succeed({"tar", "-tf", OnPlain("plain.tar")}), "src"));

    // Extracted from the archive of the mount, into a plain folder and into the mount: the same
    // tree, with the times the archive keeps.
    std::filesystem::create_directory(OnPlain("out"));
    Succeed({"tar", "-xf", OnPlain("mount.tar"), "-C", OnPlain("out")});
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnPlain("out/dst")}), "");
    ASSERT_EQ(mkdir(OnMount("untar").c_str(), 0755), 0);
    Succeed({"tar", "-xf", OnPlain("plain.tar"), "-C", OnMount("untar")});
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnMount("untar/src")}), "");
    struct stat original {}, extracted {};
    ASSERT_EQ(stat(OnPlain("src/big.bin").c_str(), &original), 0);
    ASSERT_EQ(stat(OnMount("untar/src/big.bin").c_str(), &extracted), 0);
    EXPECT_EQ(extracted.st_mtim.tv_sec, original.st_mtim.tv_sec);
}

TEST_F(FusePrograms, FlockConflictsBetweenTwoOpenFilesAsOnAPlainFolder) {
    for (bool onMount : {false, true}) {
        const std::string path = onMount ? OnMount("locked") : OnPlain("locked");
        SCOPED_TRACE(path);
        // flock(1) opens the file again: through the front, a second handle of the volume, whose
        // lock goes when the kernel releases the file after the program ended.
        auto run = [&](std::vector<std::string> argv) {
            int code = RunProgram(argv).ExitCode;
            EXPECT_TRUE(!onMount || SettleOpenFiles(1));
            return code;
        };
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
        // A second descriptor of this process: a second open file, a second handle of the volume.
        int second = open(path.c_str(), O_RDWR);
        ASSERT_GE(second, 0);
        errno = 0;
        EXPECT_EQ(flock(second, LOCK_SH | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        close(second);
        EXPECT_TRUE(!onMount || SettleOpenFiles(1));
        EXPECT_EQ(run({"flock", "-n", "-E", "99", path, "true"}), 99);
        EXPECT_EQ(run({"flock", "-n", "-s", "-E", "99", path, "true"}), 99);
        ASSERT_EQ(flock(fd, LOCK_SH | LOCK_NB), 0);
        EXPECT_EQ(run({"flock", "-n", "-s", "-E", "99", path, "true"}), 0);
        EXPECT_EQ(run({"flock", "-n", "-E", "99", path, "true"}), 99);
        ASSERT_EQ(flock(fd, LOCK_UN), 0);
        EXPECT_EQ(run({"flock", "-n", "-E", "99", path, "true"}), 0);
        // A lock that waits is granted when the holder lets go.
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        RunningProgram waiting({"flock", "-E", "99", path, "true"});
        ASSERT_TRUE(waiting.Started());
        if (onMount) {
            ASSERT_TRUE(SettleWaitingLocks(1));
        }
        ASSERT_EQ(flock(fd, LOCK_UN), 0);
        ProgramResult waited = waiting.Finish();
        EXPECT_EQ(waited.ExitCode, 0) << waited.Errors;
        close(fd);
    }
}

// git keeps its repository with renames over existing files (its lock files), read-only objects
// and many small files: a repository made on the mount holds the same tree and history as one
// made on a plain folder, and git finds it sound.
TEST_F(FusePrograms, GitInitAddAndCommitAsOnAPlainFolder) {
    PutHostFile(OnPlain("src/readme.txt"), "a small tree\n");
    PutHostFile(OnPlain("src/sub dir/nested/deep.txt"), "deep\n");
    for (int i = 0; i < 8; ++i) {
        PutHostFile(OnPlain("src/many/f" + std::to_string(i)), Pattern(static_cast<size_t>(i) * 97, static_cast<uint32_t>(i)));
    }
    auto work = [&](const std::string& directory) {
        Succeed({"cp", "-r", OnPlain("src"), directory});
        RunOptions in;
        in.Directory = directory;
        auto git = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), {"git", "-c", "user.name=Test", "-c", "user.email=test@example.org",
                                                 "-c", "init.defaultBranch=main", "-c", "core.fsync=none"});
            return Succeed(arguments, in);
        };
        git({"init", "-q"});
        git({"add", "-A"});
        git({"commit", "-q", "-m", "first"});
        PutHostFile(directory + "/readme.txt", "a small tree, changed\n");
        std::filesystem::remove(directory + "/many/f7");
        std::string diff = git({"diff", "--stat"});
        git({"commit", "-q", "-a", "-m", "second"});
        git({"fsck", "--strict"});
        return std::vector<std::string>{git({"rev-parse", "HEAD^{tree}", "HEAD~1^{tree}"}), diff,
                                        git({"status", "--porcelain"}), git({"log", "--format=%s"}),
                                        git({"cat-file", "blob", "HEAD:readme.txt"})};
    };
    std::vector<std::string> plain = work(OnPlain("repo"));
    std::vector<std::string> mounted = work(OnMount("repo"));
    EXPECT_EQ(mounted, plain);
    EXPECT_EQ(mounted[2], "") << "a clean work tree after the commit";
    EXPECT_EQ(mounted[3], "second\nfirst\n");
    EXPECT_EQ(GetFile(u"repo\\readme.txt"), "a small tree, changed\n");
}

// mv over an existing file replaces it (one rename that replaces); with -n it leaves it. Both as on a
// plain folder.
TEST_F(FusePrograms, MvOverAnExistingFileAsOnAPlainFolder) {
    struct Case {
        std::vector<std::string> Options;
        std::string Target;  // what "b" holds afterwards
        bool SourceStays;
    };
    // Each case in a directory of its own: a directory just removed keeps its name on the mount
    // until the kernel releases the last Linux file of it.
    int number = 0;
    for (const Case& c : {Case{{}, "from a\n", false}, Case{{"-f"}, "from a\n", false}, Case{{"-n"}, "from b\n", true}}) {
        std::string directory = "mv" + std::to_string(number++);
        for (const std::string& root : {OnPlain(directory), OnMount(directory)}) {
            PutHostFile(root + "/a", "from a\n");
            PutHostFile(root + "/b", "from b\n");
            std::vector<std::string> argv = {"mv"};
            argv.insert(argv.end(), c.Options.begin(), c.Options.end());
            argv.insert(argv.end(), {root + "/a", root + "/b"});
            RunProgram(argv);
            SCOPED_TRACE(root + (c.Options.empty() ? "" : " " + c.Options[0]));
            EXPECT_EQ(GetHostFile(root + "/b"), c.Target);
            EXPECT_EQ(std::filesystem::exists(root + "/a"), c.SourceStays);
            const std::vector<std::string> names =
                c.SourceStays ? std::vector<std::string>{"a", "b"} : std::vector<std::string>{"b"};
            EXPECT_EQ(Lines(Succeed({"ls", "-1A", root})), names);
        }
    }
    // The simulated machine sees the replaced file too.
    EXPECT_EQ(GetFile(u"mv2\\b"), "from b\n");
    EXPECT_EQ(GetFile(u"mv0\\b"), "from a\n");
}

TEST_F(FuseMirrorPrograms, ACopiedTreeLandsInTheHostFolder) {
    MakeSourceTree(OnPlain("src"));
    Succeed({"cp", "-r", OnPlain("src"), OnMount("dst")});
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnMount("dst")}), "");
    // The mirror keeps the files in its host folder as they are.
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnHost("dst")}), "");
    RunOptions inMount;
    inMount.Directory = OnMount("dst");
    RunOptions inHost;
    inHost.Directory = OnHost("dst");
    EXPECT_EQ(Succeed({"sha256sum", "big.bin", "readme.txt"}, inMount), Succeed({"sha256sum", "big.bin", "readme.txt"}, inHost));
    Succeed({"tar", "-cf", OnPlain("mirror.tar"), "-C", OnMount(), "dst"});
    std::filesystem::create_directory(OnPlain("out"));
    Succeed({"tar", "-xf", OnPlain("mirror.tar"), "-C", OnPlain("out")});
    EXPECT_EQ(Succeed({"diff", "-r", OnPlain("src"), OnPlain("out/dst")}), "");
    // What changes in the host folder shows through the mount at once.
    PutHostFile(OnHost("dst/readme.txt"), "changed on the host\n");
    EXPECT_EQ(Succeed({"cat", OnMount("dst/readme.txt")}), "changed on the host\n");
    ASSERT_EQ(rename(OnMount("dst/empty").c_str(), OnMount("dst/renamed").c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(OnHost("dst/renamed")));
    EXPECT_FALSE(std::filesystem::exists(OnHost("dst/empty")));
}

}  // namespace
}  // namespace vintafs::test
