// A volume served through the whole stack (the driver, the kit, memfs or mirror) and exposed by the
// FUSE front at a temporary directory, for tests that use it with POSIX calls and ordinary Linux
// programs. The test's thread is the simulated machine's application program ("app") as in the
// served-volume tests, and may open the volume at M: with the client's calls too.
//
// Tests are skipped with a message where /dev/fuse cannot be opened or the kernel refuses the
// mount. The front is stopped (and the directory unmounted) at the end of every test, also one that
// failed, by a guard that ends the test program if the stop hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/memfs_volume_fixture.h"
#include "tools/fuse/front.h"

namespace vintafs::test {

// What a program run by RunProgram did.
struct ProgramResult {
    int ExitCode = -1;      // the exit status, or -1 when it did not exit normally
    bool TimedOut = false;  // it ran past its limit and was killed
    std::string Output;     // standard output
    std::string Errors;     // standard error
};

struct RunOptions {
    std::string Directory;                          // working directory (empty: the test's)
    std::string Input;                              // standard input (empty: /dev/null)
    std::chrono::milliseconds Limit = std::chrono::seconds(60);
};

// Runs a program found on PATH with the argument vector `argv` (no shell), in the C locale.
ProgramResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started by StartProgram, whose standard input the test writes while it runs.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& argv, std::string directory = {});
    ~RunningProgram();  // kills the program if it still runs
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool Started() const { return pid_ > 0; }
    // Writes to its standard input; false when it cannot.
    bool Send(std::string_view data);
    // Closes its standard input and waits for it (at most `limit`).
    ProgramResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
};

// Files of a host folder: writes a file (making its directories), reads one.
void PutHostFile(const std::string& path, std::string_view data);
std::string GetHostFile(const std::string& path);

class FuseFrontTest : public ServedVolumeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The file system the volume serves; memfs unless a test says otherwise.
    virtual std::unique_ptr<FileSystem> MakeFileSystem();
    // The mount's options: four service threads, the kit's defaults otherwise.
    virtual MountOptions VolumeOptions();
    // The front's options for the test's volume and directory.
    virtual fuse::FrontOptions FrontOptionsFor(const std::string& directory);

    // A path below the mount directory, and below a plain folder of the host for comparisons.
    std::string OnMount(std::string_view name = {}) const;
    std::string OnPlain(std::string_view name = {}) const;

    // Waits (at most `limit`) until the front has `count` files open: the kernel releases a closed
    // file shortly after its last close, not with it. False when the limit passed.
    bool SettleOpenFiles(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits (at most `limit`) until `count` lock requests wait in the volume.
    bool SettleWaitingLocks(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Starts the front again after a test stopped it; returns Start's errno (startError_ says why).
    int StartFront();
    // Stops the front (at most a minute: a hang ends the test program).
    void StopFront();

    std::unique_ptr<FileSystem> fs_;
    std::unique_ptr<fuse::Front> front_;
    std::string base_;   // the temporary folder: "mnt" and "plain" below it
    std::string startError_;
};

// The same with the volume served by a mirror of a host folder ("host" below the temporary folder).
class FuseMirrorTest : public FuseFrontTest {
protected:
    std::unique_ptr<FileSystem> MakeFileSystem() override;
    std::string OnHost(std::string_view name = {}) const;
};

}  // namespace vintafs::test
