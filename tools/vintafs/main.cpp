// vintafs: serves a volume on the simulated machine, at a Linux directory through the FUSE front
// (`mount`) or to a command shell (`shell`). See UsageText for the command line.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "tools/vintafs/machine.h"
#include "tools/vintafs/options.h"
#include "tools/vintafs/shell.h"
#include "tools/vintafs/volume.h"
#if VINTAFS_WITH_FUSE
#include "tools/fuse/front.h"
#endif

namespace {

using namespace vintafs::cli;

// Exit statuses as the usage text gives them: 0 on success, 1 on a runtime failure or a verifier
// violation, 2 on a command line that is not understood.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The name printed in the mount banner; "?" is reached only by a FsKind value outside the three
// cases.
const char* FsName(FsKind kind) {
    switch (kind) {
    case FsKind::Memory: return "memfs";
    case FsKind::Mirror: return "mirror";
    case FsKind::Hello: return "hello";
    }
    return "?";
}

// Prints a single line that lists each call kind with a nonzero count, in index order, and then
// the byte totals, e.g. "requests served: <name> 3, <name> 1; 10 bytes read, 0 bytes written";
// with no calls it reads "requests served: none; ...".
void PrintSummary(const CallCounts& counts, std::FILE* out) {
    std::fprintf(out, "requests served:");
    bool any = false;
    for (size_t i = 0; i < counts.Calls.size(); ++i) {
        if (counts.Calls[i] != 0) {
            // The first listed call gets no leading comma; the space before each name comes from
            // the format itself.
            std::fprintf(out, "%s %s %llu", any ? "," : "", CallName(static_cast<Call>(i)),
                         static_cast<unsigned long long>(counts.Calls[i]));
            any = true;
        }
    }
    std::fprintf(out, "%s; %llu bytes read, %llu bytes written\n", any ? "" : " none",
                 static_cast<unsigned long long>(counts.BytesRead),
                 static_cast<unsigned long long>(counts.BytesWritten));
}

void PrintEventLog(const Machine& machine, std::FILE* out) {
    auto lines = machine.EventLogLines();
    // Picks the plural by count: 1 gives "1 entry", while 0 or 2 give "0 entries" and "2 entries".
    std::fprintf(out, "event log: %zu entr%s\n", lines.size(), lines.size() == 1 ? "y" : "ies");
    for (const std::string& line : lines) {
        std::fprintf(out, "  %s\n", line.c_str());
    }
}

// Whether the volume is to be mounted at a folder (a global name, which only an administrator
// may make) rather than a drive letter.
bool FolderMountPoint(const CommandLine& line) {
    // A drive letter is always exactly two characters ("X:") after parsing, since a trailing
    // backslash is dropped, so anything longer such as "\data" is a folder; an empty mount point
    // (a network volume with none) counts as a drive letter here.
    return line.MountPoint.size() > 2;
}

// The signals that stop a mount, and SIGUSR1 with which the program ends the thread that waits
// for them.
sigset_t StopSignals() {
    // The same set is used twice: to block these signals in every thread and as the set sigwait
    // waits on.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Included so that pthread_kill with SIGUSR1 can wake the thread blocked in sigwait when the
    // mount ends.
    sigaddset(&set, SIGUSR1);
    return set;
}

// Why a mount ends.
struct StopState {
    std::mutex Lock;
    std::condition_variable Changed;
    // The stop signal received, 0 while none; like the two flags below it is written only under
    // Lock and followed by a notify on Changed.
    int Signal = 0;
    bool FrontEnded = false;
    bool VolumeEnded = false;
    // Any one cause is enough to end RunMount's wait.
    bool Done() const { return Signal != 0 || FrontEnded || VolumeEnded; }
};

// Without -f: a child serves the mount while the parent returns once it is mounted. Returns in
// the child (with the pipe to report readiness on) or exits in the parent.
int Detach() {
    int ready[2];
    // O_CLOEXEC keeps the pipe out of any program the child execs, so only the two processes hold
    // its ends.
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vintafs: %s\n", std::strerror(errno));
        std::exit(kFailed);
    }
    pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "vintafs: %s\n", std::strerror(errno));
        std::exit(kFailed);
    }
    if (child == 0) {
        close(ready[0]);
        // A new session detaches the child from the terminal, so Ctrl-C or a hangup there does not
        // reach the serving process.
        setsid();
        return ready[1];
    }
    close(ready[1]);
    std::string report;
    char chunk[512];
    ssize_t got;
    // Reads until end of file, which comes when the child closes its end: after writing "ready",
    // after writing an error message and exiting, or when it dies.
    while ((got = read(ready[0], chunk, sizeof(chunk))) > 0) {
        report.append(chunk, static_cast<size_t>(got));
    }
    close(ready[0]);
    // A prefix test: rfind at position 0 matches only at the start.
    if (report.rfind("ready", 0) == 0) {
        std::printf("vintafs: serving in the background (process %d); stop it with fusermount3 -u or kill %d\n",
                    static_cast<int>(child), static_cast<int>(child));
        std::exit(kOk);
    }
    // An empty report means the child ended without writing anything, not even an error message.
    std::fprintf(stderr, "%s", report.empty() ? "vintafs: the background process ended before mounting\n"
                                              : report.c_str());
    std::exit(kFailed);
}

int RunMount(const CommandLine& line) {
    int readyPipe = -1;
    // Checked before detaching so that a bad directory is reported straight to the terminal.
    if (!line.FuseDirectory.empty()) {
        struct stat status{};
        if (stat(line.FuseDirectory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            std::fprintf(stderr, "vintafs: %s is not an existing directory\n", line.FuseDirectory.c_str());
            return kFailed;
        }
#if !VINTAFS_WITH_FUSE
        std::fprintf(stderr, "vintafs: this build has no FUSE front (libfuse3 was not found when it was built)\n");
        return kFailed;
#endif
    }
    if (!line.Foreground) {
        // Only the child returns from Detach; the parent exits inside it once the child reports.
        readyPipe = Detach();
    }
    // When detached, messages go down the pipe, and the waiting parent prints them to stderr;
    // otherwise they go to stderr here. The lambda returns kFailed so callers can write return
    // failed(...).
    auto failed = [&](const std::string& text) {
        std::string message = "vintafs: " + text + "\n";
        if (readyPipe >= 0) {
            (void)!write(readyPipe, message.data(), message.size());
        } else {
            std::fputs(message.c_str(), stderr);
        }
        return kFailed;
    };

    // Every thread the machine starts inherits a mask that blocks the stop signals: one thread
    // waits for them.
    sigset_t signals = StopSignals();
    // The signals must be blocked before Boot creates any thread: a thread left unblocked could
    // take SIGINT with its default action and end the process without unmounting or reporting.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (line.Debug) {
        // Set before Boot so it is already in the environment when the machine starts.
        setenv("VINTAFS_DEBUG_OUTPUT", "1", 1);
    }

    Machine machine;
    std::string why;
    // A folder mount point makes the service run as an elevated administrator.
    if (!machine.Boot(&why, FolderMountPoint(line))) {
        return failed(why);
    }
    VolumeSettings settings = SettingsFor(line);
    settings.TraceLog = line.Debug ? stderr : nullptr;
    auto volume = std::make_unique<ServedVolume>(machine, settings);
    if (!volume->Start(&why)) {
        // The volume is destroyed before Shutdown, which expects every volume to be unmounted.
        volume.reset();
        if (line.Debug) {
            PrintEventLog(machine, stderr);
        }
        PrintReport(machine.Shutdown(), stderr);
        return failed(why);
    }
    std::string root = Utf8(volume->Root());
    std::printf("vintafs: %s serves %s on the simulated machine\n", FsName(line.Kind), root.c_str());

    StopState stop;
#if VINTAFS_WITH_FUSE
    std::unique_ptr<vintafs::fuse::Front> front;
    if (!line.FuseDirectory.empty()) {
        vintafs::fuse::FrontOptions options;
        options.Volume = volume->Root();
        options.MountDirectory = line.FuseDirectory;
        options.ThreadCount = line.Threads;
        // The hello volume is always exposed read-only, with or without --read-only.
        options.ReadOnly = line.ReadOnly || line.Kind == FsKind::Hello;
        front = std::make_unique<vintafs::fuse::Front>(options);
        int error = front->Start(&why);
        if (error != 0) {
            // Teardown runs in reverse order of creation: front, then volume, then machine.
            front.reset();
            volume.reset();
            PrintReport(machine.Shutdown(), stderr);
            return failed("the FUSE front did not start at " + line.FuseDirectory + ": " + why);
        }
        std::printf("vintafs: %s is mounted at %s\n", root.c_str(), line.FuseDirectory.c_str());
    }
#endif
    // The parent is told "ready" only once the FUSE mount, if any, is up; closing the pipe then
    // ends the parent's read loop.
    if (readyPipe >= 0) {
        (void)!write(readyPipe, "ready", 5);
        close(readyPipe);
        // The parent has already returned to the shell, so the background process's later output
        // goes to /dev/null rather than the terminal.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
    } else {
        std::printf("vintafs: press Ctrl-C to unmount\n");
    }
    // Flushed so the banner appears before the long wait, also when stdout is not a terminal.
    std::fflush(stdout);

    // Loops so that each further stop signal asks the front again; only SIGUSR1 or a sigwait
    // failure ends this thread.
    std::thread signalWaiter([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || signal == SIGUSR1) {
                return;
            }
#if VINTAFS_WITH_FUSE
            // The front is asked to stop before the signal is recorded, without holding Lock.
            if (front != nullptr) {
                front->RequestStop();
            }
#endif
            std::lock_guard guard(stop.Lock);
            stop.Signal = signal;
            stop.Changed.notify_all();
        }
    });
    // volume->Wait returns either when the driver unmounts the volume or after volume->Stop below,
    // so this thread can always be joined.
    std::thread volumeWaiter([&] {
        volume->Wait();
        std::lock_guard guard(stop.Lock);
        stop.VolumeEnded = true;
        stop.Changed.notify_all();
    });
#if VINTAFS_WITH_FUSE
    // With no front this thread returns at once, so joining it never blocks.
    std::thread frontWaiter([&] {
        if (front != nullptr) {
            front->Wait();
            std::lock_guard guard(stop.Lock);
            stop.FrontEnded = true;
            stop.Changed.notify_all();
        }
    });
#endif
    {
        std::unique_lock guard(stop.Lock);
        // The predicate form copes with spurious wakeups and with a cause that was recorded before
        // this wait began.
        stop.Changed.wait(guard, [&] { return stop.Done(); });
        // When several causes hold at once, a signal is reported first, then the front's end.
        if (stop.Signal != 0) {
            std::printf("\nvintafs: %s received, unmounting\n", strsignal(stop.Signal));
        } else if (stop.FrontEnded) {
            std::printf("vintafs: %s was unmounted, stopping\n", line.FuseDirectory.c_str());
        } else {
            std::printf("vintafs: the driver unmounted the volume, stopping\n");
        }
    }
    // The signal waiter goes first: it may still ask the front to stop.
    pthread_kill(signalWaiter.native_handle(), SIGUSR1);
    // The join cannot hang: SIGUSR1 is in the set sigwait waits on, so the waiter wakes and
    // returns.
    signalWaiter.join();
#if VINTAFS_WITH_FUSE
    if (front != nullptr) {
        // The front is stopped before the volume it reaches through volume->Root().
        front->Stop();
    }
    frontWaiter.join();
    front.reset();
#endif
    // Stopping the volume makes volume->Wait return, so volumeWaiter can be joined.
    volume->Stop();
    volumeWaiter.join();

    // The counts are read before volume.reset() destroys the volume.
    PrintSummary(volume->Counts(), stdout);
    volume.reset();
    if (line.Debug) {
        PrintEventLog(machine, stderr);
    }
    MachineReport report = machine.Shutdown();
    PrintReport(report, stdout);
    std::fflush(stdout);
    // A verifier violation turns an otherwise successful mount into exit status 1.
    return report.Clean ? kOk : kFailed;
}

// Unlike RunMount there is no detaching and no signal thread; the shell reads commands on this
// thread.
int RunShell(const CommandLine& line) {
    if (line.Debug) {
        setenv("VINTAFS_DEBUG_OUTPUT", "1", 1);
    }
    Machine machine;
    std::string why;
    if (!machine.Boot(&why, FolderMountPoint(line))) {
        std::fprintf(stderr, "vintafs: %s\n", why.c_str());
        return kFailed;
    }
    VolumeSettings settings = SettingsFor(line);
    settings.TraceLog = line.Debug ? stderr : nullptr;
    auto volume = std::make_unique<ServedVolume>(machine, settings);
    if (!volume->Start(&why)) {
        volume.reset();
        if (line.Debug) {
            PrintEventLog(machine, stderr);
        }
        PrintReport(machine.Shutdown(), stderr);
        std::fprintf(stderr, "vintafs: %s\n", why.c_str());
        return kFailed;
    }
    // When standard input is not a terminal, no banner is printed and the shell echoes each
    // command after its prompt.
    bool interactive = isatty(0) != 0;
    if (interactive) {
        std::printf("%s on %s of a simulated Windows machine; type help for the commands, exit to leave.\n",
                    FsName(line.Kind), Utf8(volume->Root()).c_str());
    }
    int code;
    {
        // The shell and the scope end at the closing brace, so the shell's handles and watches are
        // closed before the volume is stopped.
        vintafs::cli::Shell shell(volume->Root(), stdout);
        platform::ProcessScope scope(machine.App());
        code = shell.Run(std::cin, interactive);
    }
    std::fflush(stdout);
    volume->Stop();
    if (line.Debug) {
        PrintSummary(volume->Counts(), stderr);
    }
    volume.reset();
    if (line.Debug) {
        PrintEventLog(machine, stderr);
    }
    MachineReport report = machine.Shutdown();
    PrintReport(report, stderr);
    // A verifier violation outranks the shell's own status; when the report is clean, the exit
    // code is the one given to exit, or 1 if any command failed.
    if (!report.Clean) {
        return kFailed;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's own name is left out.
    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine line = ParseCommandLine(args);
    if (!line.Error.empty()) {
        std::fprintf(stderr, "vintafs: %s\nTry 'vintafs --help' for more information.\n", line.Error.c_str());
        // Parse errors exit with kUsage (2) and a hint to run --help.
        return kUsage;
    }
    switch (line.What) {
    case Command::Help:
        std::fputs(UsageText().c_str(), stdout);
        return kOk;
    case Command::Version:
        std::printf("vintafs 0.1\n");
        return kOk;
    case Command::Mount:
        return RunMount(line);
    case Command::Shell:
        return RunShell(line);
    // No command chosen: the usage text goes to stderr with status 2.
    case Command::None:
        break;
    }
    std::fputs(UsageText().c_str(), stderr);
    return kUsage;
}
