// Round trips through the bridge: an application's request parked on a volume with its 176-byte
// message, received by the service through one of its parked IOCTL_EVENT_WAIT requests and
// answered with IOCTL_EVENT_REPLY, the application waiting for its request's completion. Beside it
// two baselines, so that the price of the bridge reads as ratios:
// - the same work as a direct call: each bridge run reports `x_direct_call`, how many direct calls
//   fit in one round trip;
// - the host's FUSE on the same machine, in the same run: a passthrough file system of our own on
//   libfuse3, mounted in this process and served by one of its threads, with nothing cached, so that
//   a 4 KiB read, a stat and an open with its close each make round trips to that thread. Each
//   bridge run reports `x_fuse_read` (its wall time per round trip over the FUSE read's) and
//   `cpu_x_fuse_read` (the same for CPU time). Without libfuse3 at build time, or without a usable
//   /dev/fuse or mount at run time, the FUSE runs are skipped with the reason.
//
// Every run reports wall time and CPU time per round trip (`wall_us`, `cpu_us`): the CPU time is
// that of the whole process, all its threads, over the run, divided by the round trips, so a gain
// bought by burning a processor shows.
//
// The platform runs on the real-time clock, with its verifier on as in the tests. The volume is made
// the way the mount path makes one (a disk device with its DCB, a volume device with its VCB bound
// through the disk device's VPB, the mount's delivery thread), owned by a service process; the
// application is another process.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_volume.h"
#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "include/events.h"
#include "mount/control_blocks.h"
#include "nt/kernel.h"
#include "platform/threads.h"

#if VINTAFS_FUSE_BASELINE
#include "bench/fuse/passthrough_fs.h"
#endif

namespace {

using vintafs::bench::ProcessCpuSeconds;

// Round trips each application thread makes in one iteration, and iterations per run: a run stays
// well under a second on a small machine.
constexpr int kRoundTripsPerThread = 2000;
constexpr int kIterations = 5;

// Direct calls per second, from the DirectCall run (0 until it has run).
double gDirectCallsPerSecond = 0;

// Wall and CPU time of one run, per operation.
struct PerOperation {
    double WallMicroseconds = 0;
    double CpuMicroseconds = 0;
};

// What the runs measured, by name, for the ratios and the summary.
std::map<std::string, PerOperation>& Results() {
    static std::map<std::string, PerOperation> results;
    return results;
}

// Reports wall and CPU time per operation of a run of `operations` operations, and keeps them
// under `name`.
PerOperation Report(benchmark::State& state, const std::string& name, double operations, double wallSeconds,
                    double cpuSeconds) {
    PerOperation measured{wallSeconds * 1e6 / operations, cpuSeconds * 1e6 / operations};
    state.counters["wall_us"] = measured.WallMicroseconds;
    state.counters["cpu_us"] = measured.CpuMicroseconds;
    state.SetItemsProcessed(static_cast<int64_t>(operations));
    Results()[name] = measured;
    return measured;
}

NTSTATUS NTAPI SignalCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the issuer frees the request once it has woken
}

// A loaded driver with one volume owned by a service process whose threads serve it.
class Bridge {
public:
    explicit Bridge(int serviceThreads) : volume_(serviceThreads) {}

    // Stops the service, unmounts, unloads the driver; returns the verifier's violations.
    int Close() { return volume_.Close(); }

    // Runs `threads` application threads, each making kRoundTripsPerThread round trips from the
    // moment they are all started; returns the seconds from start to the last completion.
    double Run(int threads) {
        KEVENT start;
        KEVENT allDone;
        KeInitializeEvent(&start, NotificationEvent, FALSE);
        KeInitializeEvent(&allDone, NotificationEvent, FALSE);
        std::atomic<int> ready{0};
        std::atomic<int> running{threads};
        std::vector<std::thread> apps;
        for (int i = 0; i < threads; i++) {
            apps.push_back(platform::StartThread(
                "app " + std::to_string(i),
                [&] {
                    ready++;
                    KeWaitForSingleObject(&start, Executive, KernelMode, FALSE, nullptr);
                    RoundTrips(kRoundTripsPerThread);
                    if (--running == 0) {
                        KeSetEvent(&allDone, IO_NO_INCREMENT, FALSE);
                    }
                },
                volume_.App()));
        }
        while (ready.load() < threads) {
            std::this_thread::yield();
        }
        auto began = std::chrono::steady_clock::now();
        KeSetEvent(&start, IO_NO_INCREMENT, FALSE);
        KeWaitForSingleObject(&allDone, Executive, KernelMode, FALSE, nullptr);
        auto ended = std::chrono::steady_clock::now();
        for (auto& thread : apps) {
            thread.join();
        }
        return std::chrono::duration<double>(ended - began).count();
    }

    // Failed round trips so far (a request the bridge did not complete with the reply's status).
    long Failures() const { return failures_.load(); }

private:
    // The application's side: the request an operation's dispatch would park, with its message.
    void RoundTrips(int count) {
        KEVENT completed;
        KeInitializeEvent(&completed, SynchronizationEvent, FALSE);
        for (int i = 0; i < count; i++) {
            PIRP irp = IoAllocateIrp(volume_.Volume()->StackSize, FALSE);
            irp->RequestorMode = UserMode;
            irp->Tail.Overlay.Thread = PsGetCurrentThread();
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
            next->DeviceObject = volume_.Volume();
            IoSetCompletionRoutine(irp, SignalCompletion, &completed, TRUE, TRUE, TRUE);
            IoSetNextIrpStackLocation(irp);
            EventContext* message = AllocateEventContext(volume_.Dcb(), irp, EVENT_CONTEXT_FIXED_LENGTH, nullptr);
            NTSTATUS status = message == nullptr ? STATUS_INSUFFICIENT_RESOURCES
                                                 : RegisterPendingRequest(volume_.Volume(), irp, message, 0);
            if (status != STATUS_PENDING) {
                CompleteRequest(irp, status, 0);
            }
            KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr);
            if (irp->IoStatus.Status != STATUS_SUCCESS) {
                failures_++;
            }
            IoFreeIrp(irp);
        }
    }

    vintafs::bench::BenchVolume volume_;
    std::atomic<long> failures_{0};
};

// The baseline: the application calls the service's handler directly, through a pointer, with a
// message it fills as the driver fills one, and takes the status it returns.
NTSTATUS AnswerMessage(EventContext* message) {
    return message->SerialNumber != 0 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}
NTSTATUS (*volatile gHandler)(EventContext*) = AnswerMessage;

void DirectCall(benchmark::State& state) {
    EventContext message;
    ULONG serial = 0;
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memset(&message, 0, sizeof(message));
        message.Length = EVENT_CONTEXT_FIXED_LENGTH;
        message.MountId = 1;
        message.SerialNumber = ++serial;
        message.ProcessId = 4;
        message.MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        benchmark::ClobberMemory();
        NTSTATUS status = gHandler(&message);
        benchmark::DoNotOptimize(status);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetItemsProcessed(state.iterations());
    if (seconds > 0) {
        gDirectCallsPerSecond = static_cast<double>(state.iterations()) / seconds;
    }
}
// Registered first: benchmarks run in registration order, and the bridge runs report their ratio
// to this one.
BENCHMARK(DirectCall)->MinTime(0.2);

// The FUSE baseline: one mount for the three runs, made by the first and kept to the end.
constexpr size_t kFuseFileSize = 64 * 1024;
constexpr ULONG kFuseReadLength = 4096;

#if VINTAFS_FUSE_BASELINE
fuse_baseline::Passthrough* FuseMount(std::string* whyNot) {
    static std::string reason;
    static std::unique_ptr<fuse_baseline::Passthrough> mount = fuse_baseline::Passthrough::Mount(kFuseFileSize, &reason);
    *whyNot = reason;
    return mount.get();
}
#endif

// Runs `operation` kRoundTripsPerThread times per iteration on the FUSE mount's file (its path and
// a descriptor open on it are given) and reports the time per operation under `name`.
void FuseRun(benchmark::State& state, const char* name, const std::function<bool(const std::string&, int)>& operation) {
#if VINTAFS_FUSE_BASELINE
    std::string whyNot;
    fuse_baseline::Passthrough* mount = FuseMount(&whyNot);
    if (mount == nullptr) {
        state.SkipWithError(("no FUSE baseline: " + whyNot).c_str());
        return;
    }
    std::string path = mount->FilePath();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        state.SkipWithError("no FUSE baseline: the mounted file cannot be opened");
        return;
    }
    double wall = 0;
    double cpu = 0;
    bool failed = false;
    for (auto _ : state) {
        double cpuBefore = ProcessCpuSeconds();
        auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kRoundTripsPerThread; i++) {
            failed = !operation(path, fd) || failed;
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        cpu += ProcessCpuSeconds() - cpuBefore;
        state.SetIterationTime(elapsed);
        wall += elapsed;
    }
    close(fd);
    if (failed) {
        state.SkipWithError("a FUSE operation failed");
        return;
    }
    Report(state, name, static_cast<double>(state.iterations()) * kRoundTripsPerThread, wall, cpu);
#else
    (void)operation;
    (void)name;
    state.SkipWithError("no FUSE baseline: built without libfuse3 (install libfuse3-dev: make deps)");
#endif
}

void FuseRead4K(benchmark::State& state) {
    FuseRun(state, "fuse_read_4k", [](const std::string&, int fd) {
        static thread_local std::vector<char> buffer(kFuseReadLength);
        return pread(fd, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(buffer.size());
    });
}
void FuseStat(benchmark::State& state) {
    FuseRun(state, "fuse_stat", [](const std::string& path, int) {
        struct stat attributes;
        return stat(path.c_str(), &attributes) == 0;
    });
}
void FuseOpenClose(benchmark::State& state) {
    FuseRun(state, "fuse_open_close", [](const std::string& path, int) {
        int fd = open(path.c_str(), O_RDONLY);
        return fd >= 0 && close(fd) == 0;
    });
}
BENCHMARK(FuseRead4K)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FuseStat)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FuseOpenClose)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BridgeRoundTrip(benchmark::State& state) {
    int appThreads = static_cast<int>(state.range(0));
    int serviceThreads = static_cast<int>(state.range(1));
    Bridge bridge(serviceThreads);
    double seconds = 0;
    double cpu = 0;
    for (auto _ : state) {
        double cpuBefore = ProcessCpuSeconds();
        double elapsed = bridge.Run(appThreads);
        cpu += ProcessCpuSeconds() - cpuBefore;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    double roundTrips = static_cast<double>(state.iterations()) * appThreads * kRoundTripsPerThread;
    PerOperation measured = Report(state, "bridge_" + std::to_string(appThreads) + "x" + std::to_string(serviceThreads),
                                   roundTrips, seconds, cpu);
    if (gDirectCallsPerSecond > 0 && seconds > 0) {
        state.counters["x_direct_call"] = gDirectCallsPerSecond / (roundTrips / seconds);
    }
    auto fuse = Results().find("fuse_read_4k");
    if (fuse != Results().end()) {
        state.counters["x_fuse_read"] = measured.WallMicroseconds / fuse->second.WallMicroseconds;
        state.counters["cpu_x_fuse_read"] = measured.CpuMicroseconds / fuse->second.CpuMicroseconds;
    }
    long failures = bridge.Failures();
    if (bridge.Close() != 0) {
        state.SkipWithError("the verifier reported violations");
    } else if (failures != 0) {
        state.SkipWithError("a round trip did not complete with the reply's status");
    }
}
BENCHMARK(BridgeRoundTrip)
    ->ArgNames({"apps", "services"})
    ->Args({1, 1})
    ->Args({4, 4})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The figures side by side: each run per operation, the bridge's as ratios to the FUSE read, and
// how 4 x 4 threads scale over 1 x 1.
void PrintSummary() {
    const auto& results = Results();
    if (results.empty()) {
        return;
    }
    std::printf("\n%-18s %12s %12s %14s %14s\n", "run", "wall us/op", "cpu us/op", "wall/fuse read",
                "cpu/fuse read");
    auto fuse = results.find("fuse_read_4k");
    for (const auto& [name, measured] : results) {
        if (fuse != results.end()) {
            std::printf("%-18s %12.2f %12.2f %14.2f %14.2f\n", name.c_str(), measured.WallMicroseconds,
                        measured.CpuMicroseconds, measured.WallMicroseconds / fuse->second.WallMicroseconds,
                        measured.CpuMicroseconds / fuse->second.CpuMicroseconds);
        } else {
            std::printf("%-18s %12.2f %12.2f %14s %14s\n", name.c_str(), measured.WallMicroseconds,
                        measured.CpuMicroseconds, "-", "-");
        }
    }
    if (fuse == results.end()) {
        std::printf("no FUSE baseline in this run: see the skipped FUSE runs above for the reason\n");
    }
    auto one = results.find("bridge_1x1");
    auto four = results.find("bridge_4x4");
    if (one != results.end() && four != results.end()) {
        std::printf("bridge 4x4 throughput over 1x1: %.2f (aim: at least 2)\n",
                    one->second.WallMicroseconds / four->second.WallMicroseconds);
    }
    if (one != results.end() && fuse != results.end()) {
        std::printf("bridge 1x1 over the FUSE read: wall %.2f, cpu %.2f (aim: at most 1 each)\n",
                    one->second.WallMicroseconds / fuse->second.WallMicroseconds,
                    one->second.CpuMicroseconds / fuse->second.CpuMicroseconds);
    }
    std::printf("the platform's verifier was on in every bridge run, as in the tests\n");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
