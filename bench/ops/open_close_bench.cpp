// Open and close of one file while N other files of the volume stay open (N = 10, 1000, 100000),
// through the whole path: the application's NtCreateFile reaches the driver's create, which asks
// the service and completes with its answer; NtClose sends the cleanup, which the service answers,
// and the close notice. Each run reports wall time and CPU time (the whole process, all its threads)
// per open+close (`wall_us`, `cpu_us`), and the kernel pool that the N open handles hold, per handle
// (`pool_per_handle`): the pool in use, by the platform's accounting by tag, with the N handles
// open less the pool in use before they were opened.
//
// The N files are named \d\f000000 to \d\f099999, the measured one \d\g000000: names of one length,
// as the files of a folder often are, so that a lookup that compares names cannot skip them by
// their lengths. The platform runs on the real-time clock with its verifier on, as in the tests.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_volume.h"
#include "nt/kernel.h"
#include "nt/user.h"
#include "platform/pool.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

using vintafs::bench::BenchVolume;
using vintafs::bench::ProcessCpuSeconds;
using vintafs::bench::UserOpener;

// Open+close pairs per iteration, at most, and the wall time after which an iteration ends with
// fewer; iterations per run.
constexpr int kPairsPerIteration = 2000;
constexpr double kIterationLimitSeconds = 2;
constexpr int kIterations = 5;
// The service threads: one message at a time comes from the application's one thread, and each
// service thread keeps a wait parked while it answers, so two always have a wait ready.
constexpr int kServiceThreads = 2;
// How long the opening of the N files may take. The platform's verifier, on as in the tests, looks
// at every live resource when a thread leaves a critical region and when a block of memory goes
// back, and every FCB and CCB holds resources: each open costs in proportion to the handles already
// open, and 100000 of them take hours. A run whose opening reaches this limit stops there, measures
// with the files it has opened, and says so.
constexpr double kSetupLimitSeconds = 90;
// The compass: pool held per open handle.
constexpr double kPoolPerHandleTarget = 1024;

constexpr ACCESS_MASK kAccess = FILE_READ_DATA | SYNCHRONIZE;
constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kOptions = FILE_SYNCHRONOUS_IO_NONALERT;

struct Measured {
    double WallMicroseconds = 0;
    double CpuMicroseconds = 0;
    double PoolPerHandle = 0;
    double SetupSeconds = 0;
    int Asked = 0;   // the N of the run
    int Opened = 0;
    int64_t Pairs = 0;  // open+close pairs measured  // the files it held open while it measured: N unless the setup limit stopped it
    std::map<std::string, double> PoolPerHandleByTag;
};

std::map<int64_t, Measured>& Results() {
    static std::map<int64_t, Measured> results;
    return results;
}

// Bytes of pool in use, by tag.
std::map<std::string, int64_t> PoolByTag() {
    std::map<std::string, int64_t> bytes;
    for (const auto& usage : platform::pool::AllUsage()) {
        bytes[platform::pool::TagName(usage.Tag)] += static_cast<int64_t>(usage.Bytes);
    }
    return bytes;
}

int64_t Total(const std::map<std::string, int64_t>& byTag) {
    int64_t total = 0;
    for (const auto& [tag, bytes] : byTag) {
        total += bytes;
    }
    return total;
}

std::u16string FileName(char16_t letter, int index) {
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%06d", index);
    std::u16string name = u"\\d\\";
    name += letter;
    for (const char* c = digits; *c != 0; c++) {
        name += static_cast<char16_t>(*c);
    }
    return name;
}

// The application's side of one run, in a thread of the application process: opens the N files,
// measures the pool they hold, then times the open+close pairs; closes everything at the end.
void RunInApplication(benchmark::State& state, BenchVolume& volume, int n, Measured& measured, bool& failed) {
    UserOpener opener;
    std::vector<HANDLE> held;
    held.reserve(static_cast<size_t>(n));

    auto poolBefore = PoolByTag();
    auto setupBegan = std::chrono::steady_clock::now();
    for (int i = 0; i < n && !failed; i++) {
        if (i % 256 == 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - setupBegan).count() >
                                kSetupLimitSeconds) {
            break;
        }
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(opener.Open(volume.Name() + FileName(u'f', i), kAccess, kShare, kOptions, &handle))) {
            failed = true;
            break;
        }
        held.push_back(handle);
    }
    measured.SetupSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setupBegan).count();
    auto poolAfter = PoolByTag();
    measured.Asked = n;
    measured.Opened = static_cast<int>(held.size());
    if (!held.empty()) {
        double opened = static_cast<double>(held.size());
        measured.PoolPerHandle = static_cast<double>(Total(poolAfter) - Total(poolBefore)) / opened;
        for (const auto& [tag, bytes] : poolAfter) {
            int64_t before = poolBefore.count(tag) != 0 ? poolBefore[tag] : 0;
            if (bytes != before) {
                measured.PoolPerHandleByTag[tag] = static_cast<double>(bytes - before) / opened;
            }
        }
    }

    std::u16string measuredName = volume.Name() + FileName(u'g', 0);
    double wall = 0;
    double cpu = 0;
    int64_t pairs = 0;
    for (auto _ : state) {
        if (failed) {
            break;
        }
        double cpuBefore = ProcessCpuSeconds();
        auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kPairsPerIteration; i++) {
            if (i % 16 == 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() >
                                   kIterationLimitSeconds) {
                break;
            }
            HANDLE handle = nullptr;
            if (!NT_SUCCESS(opener.Open(measuredName, kAccess, kShare, kOptions, &handle))) {
                failed = true;
                break;
            }
            NtClose(handle);
            pairs++;
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        cpu += ProcessCpuSeconds() - cpuBefore;
        state.SetIterationTime(elapsed);
        wall += elapsed;
    }
    measured.Pairs = pairs;
    if (pairs != 0) {
        measured.WallMicroseconds = wall * 1e6 / static_cast<double>(pairs);
        measured.CpuMicroseconds = cpu * 1e6 / static_cast<double>(pairs);
    }

    for (HANDLE handle : held) {
        NtClose(handle);
    }
}

void OpenCloseWithOthersOpen(benchmark::State& state) {
    int n = static_cast<int>(state.range(0));
    BenchVolume volume(kServiceThreads);
    Measured measured;
    bool failed = false;
    std::thread app = platform::StartThread(
        "app", [&] { RunInApplication(state, volume, n, measured, failed); }, volume.App());
    app.join();

    state.counters["wall_us"] = measured.WallMicroseconds;
    state.counters["cpu_us"] = measured.CpuMicroseconds;
    state.counters["pool_per_handle"] = measured.PoolPerHandle;
    state.counters["setup_s"] = measured.SetupSeconds;
    state.counters["opened"] = measured.Opened;
    state.SetItemsProcessed(measured.Pairs);
    Results()[n] = measured;
    if (volume.Close() != 0) {
        state.SkipWithError("the verifier reported violations");
    } else if (failed) {
        state.SkipWithError("an open failed");
    } else if (measured.Opened < n) {
        std::fprintf(stderr,
                     "%d of the %d files opened within %.0f s: the verifier's tracking makes each open cost in"
                     " proportion to the open handles; measured with %d open\n",
                     measured.Opened, n, kSetupLimitSeconds, measured.Opened);
    }
}
BENCHMARK(OpenCloseWithOthersOpen)
    ->ArgName("open")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The figures side by side with the compass: flat in N, at most 1 KiB of pool per handle.
void PrintSummary() {
    const auto& results = Results();
    if (results.empty()) {
        return;
    }
    std::printf("\n%10s %10s %14s %14s %16s %12s\n", "N", "open", "wall us/pair", "cpu us/pair", "pool B/handle",
                "setup s");
    for (const auto& [n, measured] : results) {
        std::printf("%10lld %10d %14.2f %14.2f %16.1f %12.2f\n", static_cast<long long>(n), measured.Opened,
                    measured.WallMicroseconds, measured.CpuMicroseconds, measured.PoolPerHandle, measured.SetupSeconds);
    }
    for (const auto& [n, measured] : results) {
        if (measured.Opened < measured.Asked) {
            std::printf("N = %lld: only %d files opened within the %.0f s limit: the platform's verifier looks at every"
                        " live resource at each critical-region exit and each freed block, so every open costs in"
                        " proportion to the handles open; that run measured with %d open\n",
                        static_cast<long long>(n), measured.Opened, kSetupLimitSeconds, measured.Opened);
        }
    }
    const Measured& first = results.begin()->second;
    const Measured& last = results.rbegin()->second;
    if (first.WallMicroseconds > 0 && first.CpuMicroseconds > 0) {
        std::printf("open+close with %d open over %d open: wall %.2f, cpu %.2f (aim: flat, about 1)\n",
                    last.Opened, first.Opened,
                    last.WallMicroseconds / first.WallMicroseconds, last.CpuMicroseconds / first.CpuMicroseconds);
    }
    double worst = 0;
    for (const auto& [n, measured] : results) {
        worst = measured.PoolPerHandle > worst ? measured.PoolPerHandle : worst;
    }
    std::printf("pool per open handle: at most %.1f bytes (aim: at most %.0f)\n", worst, kPoolPerHandleTarget);
    std::printf("pool per handle by tag with %d open:", last.Opened);
    for (const auto& [tag, bytes] : last.PoolPerHandleByTag) {
        std::printf(" %s %.1f", tag.c_str(), bytes);
    }
    std::printf("\nwith few handles the figure reads low: the lookaside lists keep freed FCBs, CCBs and resources as"
                " pool in use, and new handles take those first\n");
    std::printf("the file object (%zu bytes with this platform) comes from the object manager, outside the pool"
                " accounting\n",
                sizeof(FILE_OBJECT));
    std::printf("the platform's verifier was on in every run, as in the tests\n");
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
