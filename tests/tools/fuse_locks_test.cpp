// Record locks and share modes through the FUSE front: POSIX locks of Linux programs are the
// volume's byte-range locks and meet those of programs of the simulated machine, and a Linux file
// keeps its handle (and its share mode) open from its open to its release.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "nt/fsrtl.h"
#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

using FuseLocks = FuseFrontTest;

// An OFD record lock request (F_OFD_SETLK, or F_OFD_SETLKW when `wait`): 0 or errno.
int OfdLock(int fd, short type, off_t start, off_t length, bool wait = false) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// The type of a lock in the way of `type` over the range (F_UNLCK when there is none).
short OfdTest(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    if (fcntl(fd, F_OFD_GETLK, &lock) != 0) {
        return -1;
    }
    return lock.l_type;
}

// Whether another process may take a process record lock (F_SETLK) over the range: 0 when it may,
// EAGAIN when a lock is in the way, -1 when the child did not report.
int LockFromAnotherProcess(const std::string& path, short type, off_t start, off_t length) {
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        int result = fd < 0 ? 1 : fcntl(fd, F_SETLK, &lock) == 0 ? 0 : (errno == EAGAIN || errno == EACCES) ? 11 : 2;
        _exit(result);
    }
    if (child < 0) {
        return -1;
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&ended, 1, 30000) != 1) {
        kill(child, SIGKILL);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    switch (WEXITSTATUS(status)) {
    case 0:
        return 0;
    case 11:
        return EAGAIN;
    default:
        return -1;
    }
}

TEST_F(FuseLocks, RecordLocksConflictSplitAndGoAsOnAPlainFolder) {
    for (bool onMount : {false, true}) {
        const std::string path = onMount ? OnMount("records") : OnPlain("records");
        SCOPED_TRACE(path);
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, std::string(1000, 'r').data(), 1000), 1000);
        int other = open(path.c_str(), O_RDWR);
        ASSERT_GE(other, 0);

        EXPECT_EQ(OfdLock(fd, F_WRLCK, 0, 100), 0);
        EXPECT_EQ(OfdLock(other, F_WRLCK, 50, 10), EAGAIN);
        EXPECT_EQ(OfdLock(other, F_RDLCK, 100, 100), 0);
        EXPECT_EQ(OfdTest(other, F_WRLCK, 50, 10), F_WRLCK);
        EXPECT_EQ(OfdTest(other, F_RDLCK, 500, 10), F_UNLCK);
        // Unlocking part of a lock keeps the rest.
        EXPECT_EQ(OfdLock(fd, F_UNLCK, 0, 50), 0);
        EXPECT_EQ(OfdLock(other, F_WRLCK, 0, 50), 0);
        EXPECT_EQ(OfdLock(other, F_WRLCK, 50, 10), EAGAIN);
        // A lock of the same owner over its own range changes its type.
        EXPECT_EQ(OfdLock(fd, F_RDLCK, 300, 100), 0);
        EXPECT_EQ(OfdLock(fd, F_WRLCK, 300, 100), 0);
        EXPECT_EQ(OfdLock(other, F_RDLCK, 350, 1), EAGAIN);
        EXPECT_EQ(OfdLock(fd, F_RDLCK, 300, 100), 0);
        EXPECT_EQ(OfdLock(other, F_RDLCK, 350, 1), 0);
        // To the end of the file, wherever that is.
        EXPECT_EQ(OfdLock(fd, F_WRLCK, 5000, 0), 0);
        EXPECT_EQ(OfdLock(other, F_RDLCK, 1000000, 1), EAGAIN);
        if (onMount) {
            // The volume's locks are mandatory: the range fd holds cannot be read through another
            // Linux file, only through its own.
            char byte = 0;
            errno = 0;
            EXPECT_EQ(pread(other, &byte, 1, 60), -1);
            EXPECT_EQ(errno, EAGAIN);
            EXPECT_EQ(pread(fd, &byte, 1, 60), 1);
        }
        // The locks of a file go with it.
        close(fd);
        EXPECT_TRUE(!onMount || SettleOpenFiles(1));
        EXPECT_EQ(OfdLock(other, F_WRLCK, 50, 10), 0);
        EXPECT_EQ(OfdLock(other, F_WRLCK, 5000, 0), 0);
        close(other);
    }
}

TEST_F(FuseLocks, AProcessLosesItsRecordLocksWhenItClosesAnyDescriptor) {
    for (bool onMount : {false, true}) {
        const std::string path = onMount ? OnMount("process") : OnPlain("process");
        SCOPED_TRACE(path);
        int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 10;
        ASSERT_EQ(fcntl(fd, F_SETLK, &lock), 0) << std::strerror(errno);
        EXPECT_EQ(LockFromAnotherProcess(path, F_RDLCK, 5, 1), EAGAIN);
        EXPECT_EQ(LockFromAnotherProcess(path, F_WRLCK, 10, 10), 0);
        // POSIX: closing any descriptor of the file ends the process's locks on it.
        int second = open(path.c_str(), O_RDONLY);
        ASSERT_GE(second, 0);
        close(second);
        EXPECT_EQ(LockFromAnotherProcess(path, F_WRLCK, 0, 10), 0);
        close(fd);
    }
}

TEST_F(FuseLocks, LocksOfWindowsAndLinuxProgramsMeet) {
    ASSERT_TRUE(PutFile(u"shared.dat", std::string(200, 's')));
    HANDLE windows = OpenFile(u"shared.dat", GENERIC_READ | GENERIC_WRITE);
    ASSERT_NE(windows, INVALID_HANDLE_VALUE);
    OVERLAPPED at{};
    at.Offset = 100;
    ASSERT_TRUE(LockFileEx(windows, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &at));

    int fd = open(OnMount("shared.dat").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OfdLock(fd, F_RDLCK, 105, 1), EAGAIN);
    EXPECT_EQ(OfdTest(fd, F_RDLCK, 100, 10), F_WRLCK);
    char text[5];
    errno = 0;
    EXPECT_EQ(pread(fd, text, 5, 100), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(pread(fd, text, 5, 0), 5);

    // A Linux lock that waits is granted when the program of the simulated machine unlocks.
    std::future<int> waited = std::async(std::launch::async, [&] { return OfdLock(fd, F_WRLCK, 100, 10, true); });
    ASSERT_TRUE(SettleWaitingLocks(1));
    ASSERT_TRUE(UnlockFileEx(windows, 0, 10, 0, &at));
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waited.get(), 0);

    // And the Linux program's lock is the volume's: the other program meets it.
    at.Offset = 105;
    EXPECT_FALSE(LockFileEx(windows, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
    OVERLAPPED read{};
    read.Offset = 100;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(windows, text, 5, &got, &read));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
    close(fd);
    ASSERT_TRUE(SettleOpenFiles(0));
    EXPECT_TRUE(ReadFile(windows, text, 5, &got, &read));
    CloseHandle(windows);
}

void Interrupted(int) {}

TEST_F(FuseLocks, AnInterruptedWaitEndsWithEintrAndTakesNothing) {
    int fd = open(OnMount("wait").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    int other = open(OnMount("wait").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(OfdLock(fd, F_WRLCK, 0, 0), 0);

    struct sigaction action {};
    action.sa_handler = Interrupted;  // no SA_RESTART: the wait ends with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::promise<pthread_t> waiterThread;
    std::future<int> waited = std::async(std::launch::async, [&] {
        waiterThread.set_value(pthread_self());
        return OfdLock(other, F_WRLCK, 0, 0, true);
    });
    pthread_t waiter = waiterThread.get_future().get();
    ASSERT_TRUE(SettleWaitingLocks(1));
    // A flush of the file whose lock waits goes on meanwhile.
    ASSERT_EQ(write(other, "x", 1), -1) << "the range is locked";
    EXPECT_EQ(fsync(other), 0) << std::strerror(errno);
    pthread_kill(waiter, SIGUSR1);
    std::future_status status = waited.wait_for(30s);
    if (status != std::future_status::ready) {
        OfdLock(fd, F_UNLCK, 0, 0);  // lets the waiter go, so that the test can end
    }
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_EQ(waited.get(), EINTR);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(SettleWaitingLocks(0));

    // The interrupted request holds nothing: the holder's lock is whole, and once it goes the
    // other file can take the range.
    EXPECT_EQ(OfdLock(other, F_RDLCK, 10, 1), EAGAIN);
    ASSERT_EQ(OfdLock(fd, F_UNLCK, 0, 0), 0);
    EXPECT_EQ(OfdLock(other, F_WRLCK, 0, 0), 0);
    close(fd);
    close(other);
}

TEST_F(FuseLocks, ShareModesHoldFromOpenToRelease) {
    ASSERT_TRUE(PutFile(u"exclusive.txt", "mine"));
    // A program of the simulated machine that shares nothing keeps Linux programs out; the
    // attributes are still there to see.
    HANDLE windows = OpenFile(u"exclusive.txt", GENERIC_READ, 0);
    ASSERT_NE(windows, INVALID_HANDLE_VALUE);
    errno = 0;
    EXPECT_EQ(open(OnMount("exclusive.txt").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EBUSY);
    struct stat attributes {};
    EXPECT_EQ(stat(OnMount("exclusive.txt").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_size, 4);
    CloseHandle(windows);
    int fd = open(OnMount("exclusive.txt").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(SettleOpenFiles(0));

    // A Linux file open for writing is a handle that writes: a program that will not share
    // writing cannot open the file until the Linux file is released; one open for reading only
    // does not stand in its way.
    fd = open(OnMount("exclusive.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OpenFile(u"exclusive.txt", GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    close(fd);
    ASSERT_TRUE(SettleOpenFiles(0));
    fd = open(OnMount("exclusive.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    windows = OpenFile(u"exclusive.txt", GENERIC_READ, FILE_SHARE_READ);
    EXPECT_NE(windows, INVALID_HANDLE_VALUE);
    CloseHandle(windows);
    close(fd);
}

// The volume grants opportunistic locks.
class FuseOplocks : public FuseFrontTest {
protected:
    MountOptions VolumeOptions() override {
        MountOptions options = FuseFrontTest::VolumeOptions();
        options.Flags |= PIVRA_EVENT_OPLOCKS;
        return options;
    }
};

// Waits (at most `limit`, host time) until an asynchronous request has ended.
bool Ended(OVERLAPPED& overlapped, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!HasOverlappedIoCompleted(&overlapped)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(FuseOplocks, ALinuxOpenBreaksTheOplockOfAWindowsProgramAndWaitsForIt) {
    ASSERT_TRUE(PutFile(u"cached.txt", "cached"));
    HANDLE holder = CreateFileW(Wide(OnVolume(u"cached.txt")), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    OVERLAPPED oplock{};
    oplock.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD returned = 0;
    ASSERT_FALSE(DeviceIoControl(holder, FSCTL_REQUEST_BATCH_OPLOCK, nullptr, 0, nullptr, 0, &returned, &oplock));
    if (GetLastError() == ERROR_INVALID_FUNCTION) {
        CloseHandle(oplock.hEvent);
        CloseHandle(holder);
        GTEST_SKIP() << "the driver grants no oplocks through file-system control requests yet";
    }
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING)) << "the oplock is granted";

    // The Linux open is the front's CreateFileW: it breaks the oplock and waits for the holder.
    std::future<int> opened = std::async(std::launch::async, [&] { return open(OnMount("cached.txt").c_str(), O_RDWR); });
    ASSERT_TRUE(Ended(oplock, 30s)) << "the oplock did not break";
    EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout) << "the open went on before the acknowledgement";
    ASSERT_TRUE(DeviceIoControl(holder, FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, nullptr, 0, nullptr, 0, &returned, nullptr));
    ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
    int fd = opened.get();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char text[8] = {};
    EXPECT_EQ(read(fd, text, sizeof(text)), 6);
    close(fd);
    CloseHandle(oplock.hEvent);
    CloseHandle(holder);
}

}  // namespace
}  // namespace vintafs::test
