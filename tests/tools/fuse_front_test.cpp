// The FUSE front's life: what Start refuses, an unmount from outside, a stop while programs still
// use the directory, a stop asked for from elsewhere, and a read-only front beside another.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

using FuseFront = FuseFrontTest;

// Whether `path` is the root of a mount of its own (its device differs from its parent's).
bool IsMountRoot(const std::string& path) {
    struct stat self {}, parent {};
    return stat(path.c_str(), &self) == 0 && stat((path + "/..").c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
}

TEST_F(FuseFront, StartRefusesWhatItCannotServe) {
    std::filesystem::create_directory(OnPlain("free"));
    PutHostFile(OnPlain("file"), "not a directory");
    struct Case {
        std::u16string Volume;
        std::string Directory;
        unsigned Threads;
        int Error;
    };
    const Case cases[] = {
        {u"M:", OnPlain("missing"), 2, ENOENT},
        {u"M:", OnPlain("file"), 2, ENOTDIR},
        {u"Q:", OnPlain("free"), 2, ENOENT},  // no volume there
        {u"", OnPlain("free"), 2, EINVAL},
        {u"M:relative", OnPlain("free"), 2, EINVAL},
        {u"M:", OnPlain("free"), 0, EINVAL},
        {u"M:", OnPlain("free"), 65, EINVAL},
    };
    for (const Case& c : cases) {
        fuse::FrontOptions options;
        options.Volume = c.Volume;
        options.MountDirectory = c.Directory;
        options.ThreadCount = c.Threads;
        fuse::Front front(options);
        std::string why;
        EXPECT_EQ(front.Start(&why), c.Error) << c.Directory << " " << why;
        EXPECT_FALSE(why.empty());
        EXPECT_FALSE(front.Running());
        EXPECT_FALSE(IsMountRoot(c.Directory));
    }
}

TEST_F(FuseFront, AnUnmountFromOutsideEndsTheFront) {
    ASSERT_TRUE(IsMountRoot(OnMount()));
    ASSERT_TRUE(front_->Running());
    ProgramResult unmounted = RunProgram({"fusermount3", "-u", OnMount()});
    ASSERT_EQ(unmounted.ExitCode, 0) << unmounted.Errors;
    EXPECT_TRUE(front_->WaitFor(30s));
    EXPECT_FALSE(front_->Running());
    EXPECT_FALSE(IsMountRoot(OnMount()));
    StopFront();
    // The volume is untouched, and can be shown again.
    ASSERT_TRUE(PutFile(u"after.txt", "still served"));
    ASSERT_EQ(StartFront(), 0) << startError_;
    EXPECT_EQ(GetHostFile(OnMount("after.txt")), "still served");
}

TEST_F(FuseFront, AStopEndsWhatProgramsStillHaveOpen) {
    ASSERT_TRUE(PutFile(u"open.txt", "open"));
    int fd = open(OnMount("open.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(front_->OpenFiles(), 1u);
    StopFront();
    char text[8];
    errno = 0;
    EXPECT_EQ(read(fd, text, sizeof(text)), -1);
    EXPECT_EQ(errno, ENOTCONN);
    close(fd);
    EXPECT_FALSE(IsMountRoot(OnMount()));
    // The front's handle went with it: the file can be opened with no sharing at all.
    HANDLE alone = OpenFile(u"open.txt", GENERIC_READ | GENERIC_WRITE, 0);
    EXPECT_NE(alone, INVALID_HANDLE_VALUE);
    CloseHandle(alone);
}

TEST_F(FuseFront, AStopAskedForFromElsewhereEndsTheThreads) {
    front_->RequestStop();
    EXPECT_TRUE(front_->WaitFor(30s));
    EXPECT_FALSE(front_->Running());
    StopFront();
    EXPECT_FALSE(IsMountRoot(OnMount()));
}

TEST_F(FuseFront, AReadOnlyFrontBesideAnotherRefusesChanges) {
    std::filesystem::create_directory(OnPlain("ro"));
    fuse::FrontOptions options = FrontOptionsFor(OnPlain("ro"));
    options.ReadOnly = true;
    fuse::Front readOnly(options);
    std::string why;
    ASSERT_EQ(readOnly.Start(&why), 0) << why;
    ASSERT_TRUE(PutFile(u"shown.txt", "twice"));
    EXPECT_EQ(GetHostFile(OnPlain("ro/shown.txt")), "twice");
    EXPECT_EQ(GetHostFile(OnMount("shown.txt")), "twice");
    errno = 0;
    EXPECT_EQ(open(OnPlain("ro/new.txt").c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(unlink(OnPlain("ro/shown.txt").c_str()), -1);
    EXPECT_EQ(errno, EROFS);
    readOnly.Stop();
    EXPECT_FALSE(IsMountRoot(OnPlain("ro")));
}

}  // namespace
}  // namespace vintafs::test
