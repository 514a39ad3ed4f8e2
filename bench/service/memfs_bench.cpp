// memfs through the whole stack beside the same memfs called directly through the kit's interface:
// open and close, 4 KiB and 1 MiB reads and writes, and a listing of 10,000 files.
//
// Through the stack: an application thread calls the client API (CreateFileW, ReadFile, WriteFile,
// FindFirstFileW, ...) on a volume that the kit's Mount serves from a service process with four
// worker threads; every call crosses the I/O manager, the driver, the bridge and the kit. Directly:
// the benchmark thread calls the members of a Memfs of its own with the typed requests the kit
// would build (the listing packs its entries into a 64 KiB budget as a listing answer does). Each
// stack run reports its rate beside the direct one as the counter `vs_direct` (stack / direct),
// and the summary prints both with their ratio.
//
// The platform runs on the real-time clock with its verifier on, as in the tests; the verifier's
// findings are printed at the end.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "memfs.h"
#include "platform/clock.h"
#include "platform/driver.h"
#include "platform/process.h"
#include "platform/verifier.h"
#include "vintafs/mount.h"

namespace {

using vintafs::memfs::Memfs;

constexpr uint32_t kSmall = 4096;
constexpr uint32_t kLarge = 1024 * 1024;
constexpr int kListedFiles = 10000;
constexpr uint32_t kListingBudget = 64 * 1024;
constexpr char16_t kLetter = u'B';

enum Case { kOpenClose, kRead, kWrite, kList };

// Rates by case and size: operations per second, direct and through the stack.
struct Rates {
    double Direct = 0;
    double Stack = 0;
    double StackCpu = 0;  // seconds of processor time of the whole process (every thread) per operation
};
std::map<std::pair<int, uint32_t>, Rates>& Results() {
    static std::map<std::pair<int, uint32_t>, Rates> results;
    return results;
}

// The files every memfs of the benchmark holds: one to open, one per transfer size, and a
// directory of kListedFiles empty files. Made through direct calls.
void Populate(Memfs& fs) {
    auto make = [&fs](std::u16string path, bool directory, uint64_t size) {
        vintafs::OpenRequest open;
        open.Path = path;
        open.CreateDisposition = vintafs::Disposition::Create;
        open.CreateOptions = directory ? vintafs::create_option::DirectoryFile : 0;
        vintafs::OpenResult result;
        if (!NT_SUCCESS(fs.Open(open, result))) {
            std::fprintf(stderr, "cannot make %zu-unit path\n", path.size());
            std::abort();
        }
        if (size != 0) {
            std::vector<uint8_t> data(size, 'f');
            vintafs::WriteRequest write;
            write.Path = path;
            vintafs::WriteResult written;
            fs.Write(write, result.Context, data, written);
        }
        vintafs::CleanupRequest cleanup;
        cleanup.Path = path;
        fs.Cleanup(cleanup, result.Context);
        fs.Close(result.Context);
    };
    make(u"\\open.bin", false, 0);
    make(u"\\small.bin", false, kSmall);
    make(u"\\large.bin", false, kLarge);
    make(u"\\listed", true, 0);
    for (int i = 0; i < kListedFiles; ++i) {
        std::string digits = std::to_string(100000 + i);
        make(u"\\listed\\entry" + std::u16string(digits.begin(), digits.end()) + u".dat", false, 0);
    }
}

// The machine with the driver loaded and memfs served at B:, made by the first stack benchmark and
// taken down at the end.
class Stack {
public:
    static Stack& Get() {
        if (instance_ == nullptr) {
            instance_ = new Stack();
        }
        return *instance_;
    }
    // Takes down the stack if a benchmark made it; the verifier's findings.
    static int CloseIfMade() { return instance_ != nullptr ? instance_->Close() : 0; }
    PEPROCESS App() const { return app_; }
    bool Ready() const { return ready_; }

    // Unmounts, lets the deletion thread remove the devices, unloads the driver; returns the
    // verifier's findings, each printed.
    int Close() {
        if (driver_ == nullptr) {
            return 0;
        }
        {
            platform::ProcessScope scope(service_);
            mount_->Stop();
            mount_.reset();
        }
        platform::clock::SetMode(platform::clock::Mode::Test);
        platform::clock::Advance(std::chrono::seconds(30));
        platform::DestroyProcess(app_);
        platform::DestroyProcess(service_);
        platform::drivers::Unload(driver_);
        driver_ = nullptr;
        int findings = 0;
        for (const auto& v : platform::verifier::Take()) {
            std::fprintf(stderr, "verifier: %s: %s\n", v.Rule.c_str(), v.Message.c_str());
            findings++;
        }
        return findings;
    }

private:
    Stack() {
        platform::clock::SetMode(platform::clock::Mode::RealTime);
        auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
        if (!NT_SUCCESS(loaded.Status)) {
            std::fprintf(stderr, "loading the driver failed: 0x%08X\n", static_cast<unsigned>(loaded.Status));
            return;
        }
        driver_ = loaded.Driver;
        service_ = platform::CreateProcess("service");
        app_ = platform::CreateProcess("app");
        fs_ = std::make_unique<Memfs>();
        Populate(*fs_);
        vintafs::MountOptions options;
        options.MountPoint = std::u16string(1, kLetter) + u":";
        options.ThreadCount = 4;
        platform::ProcessScope scope(service_);
        mount_ = std::make_unique<vintafs::Mount>(*fs_, options);
        NTSTATUS status = mount_->Start();
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "mounting memfs failed: 0x%08X\n", static_cast<unsigned>(status));
            return;
        }
        ready_ = true;
    }

    static inline Stack* instance_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PEPROCESS service_ = nullptr;
    PEPROCESS app_ = nullptr;
    std::unique_ptr<Memfs> fs_;
    std::unique_ptr<vintafs::Mount> mount_;
    bool ready_ = false;
};

std::u16string OnVolume(std::u16string_view name) {
    return std::u16string(1, kLetter) + u":" + std::u16string(name);
}

LPCWSTR Wide(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// Takes directory entries as a listing answer does: each needs the fixed part of a
// FILE_BOTH_DIR_INFORMATION and its name on an 8-byte boundary; the answer is full at the budget.
class Budget final : public vintafs::DirectoryFiller {
public:
    bool Add(std::u16string_view name, const vintafs::FileInfo& info) override {
        uint32_t size = (94 + static_cast<uint32_t>(name.size()) * 2 + 7) & ~7u;
        if (used_ + size > kListingBudget) {
            return false;
        }
        used_ += size;
        last_.assign(name);
        count_++;
        benchmark::DoNotOptimize(info);
        return true;
    }
    void Reset() {
        used_ = 0;
        count_ = 0;
    }
    uint32_t Count() const { return count_; }
    const std::u16string& Last() const { return last_; }

private:
    uint32_t used_ = 0;
    uint32_t count_ = 0;
    std::u16string last_;
};

// Records the run's rate (iterations over the loop's wall time) as the counter `ops_per_s`, the
// bandwidth of a transfer as `MiBps`, and for a run through the stack its ratio to the direct run
// of the same case as `vs_direct` (the direct runs come first).
void Report(benchmark::State& state, Case which, uint32_t size, bool stack, double seconds, double cpuSeconds = 0) {
    double rate = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
    state.counters["ops_per_s"] = rate;
    if (which == kRead || which == kWrite) {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
        state.counters["MiBps"] = rate * size / (1024.0 * 1024.0);
    }
    Rates& rates = Results()[{which, size}];
    if (stack) {
        rates.Stack = rate;
        rates.StackCpu = state.iterations() > 0 ? cpuSeconds / static_cast<double>(state.iterations()) : 0;
        state.counters["process_cpu_us"] = rates.StackCpu * 1e6;
        if (rates.Direct > 0) {
            state.counters["vs_direct"] = rate / rates.Direct;
        }
    } else {
        rates.Direct = rate;
    }
}

double Since(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// Processor time of the whole process so far: the application's, the service's and the system's
// threads together, which tells the work of an operation apart from time spent waiting for a core.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const char* NameOf(Case which) {
    switch (which) {
    case kOpenClose:
        return "open+close";
    case kRead:
        return "read";
    case kWrite:
        return "write";
    case kList:
        return "list 10000";
    }
    return "?";
}

void PrintSummary() {
    std::printf("\n%-12s %9s %16s %16s %10s %16s\n", "case", "bytes", "direct ops/s", "stack ops/s", "stack/direct",
                "stack cpu us/op");
    for (const auto& [key, rates] : Results()) {
        std::printf("%-12s %9u %16.0f %16.0f %10.4f %16.1f\n", NameOf(static_cast<Case>(key.first)), key.second,
                    rates.Direct, rates.Stack, rates.Direct > 0 ? rates.Stack / rates.Direct : 0.0, rates.StackCpu * 1e6);
    }
    std::printf("one application thread; memfs served by four service threads through the driver, with the\n"
                "platform's verifier on; direct: the same calls on a memfs of the benchmark's own; stack cpu:\n"
                "processor time of every thread of the process per operation\n");
}

// ---------------------------------------------------------------------------------------------
// Directly through the kit's interface.

void Direct(benchmark::State& state, Case which, uint32_t size) {
    static Memfs* fs = [] {
        auto* made = new Memfs();
        Populate(*made);
        return made;
    }();
    std::u16string path = which == kOpenClose ? u"\\open.bin"
                          : which == kList    ? u"\\listed"
                          : size == kSmall    ? u"\\small.bin"
                                              : u"\\large.bin";
    vintafs::OpenRequest open;
    open.Path = path;
    open.DesiredAccess = 0x12019F;
    open.ShareAccess = 3;
    vintafs::CleanupRequest cleanup;
    cleanup.Path = path;
    std::vector<uint8_t> buffer(size == 0 ? 1 : size, 'a');
    vintafs::OpenResult opened;
    if (which != kOpenClose && !NT_SUCCESS(fs->Open(open, opened))) {
        state.SkipWithError("open failed");
        return;
    }
    vintafs::ReadRequest read;
    read.Path = path;
    read.Length = size;
    vintafs::WriteRequest write;
    write.Path = path;
    vintafs::DirectoryRequest list;
    list.Path = path;
    list.Pattern = u"*";
    Budget budget;
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        switch (which) {
        case kOpenClose: {
            vintafs::OpenResult result;
            if (!NT_SUCCESS(fs->Open(open, result))) {
                state.SkipWithError("open failed");
                return;
            }
            fs->Cleanup(cleanup, result.Context);
            fs->Close(result.Context);
            break;
        }
        case kRead: {
            uint32_t got = 0;
            fs->Read(read, opened.Context, buffer, got);
            benchmark::DoNotOptimize(buffer.data());
            break;
        }
        case kWrite: {
            vintafs::WriteResult result;
            fs->Write(write, opened.Context, buffer, result);
            break;
        }
        case kList: {
            int entries = 0;
            std::u16string marker;
            for (;;) {
                budget.Reset();
                list.Marker = marker;
                fs->ListDirectory(list, opened.Context, budget);
                if (budget.Count() == 0) {
                    break;
                }
                entries += static_cast<int>(budget.Count());
                marker = budget.Last();
            }
            if (entries != kListedFiles) {
                state.SkipWithError("the listing missed entries");
                return;
            }
            break;
        }
        }
    }
    double seconds = Since(began);
    if (which != kOpenClose) {
        fs->Cleanup(cleanup, opened.Context);
        fs->Close(opened.Context);
    }
    Report(state, which, size, false, seconds);
}

// ---------------------------------------------------------------------------------------------
// Through the stack.

void ThroughStack(benchmark::State& state, Case which, uint32_t size) {
    Stack& stack = Stack::Get();
    if (!stack.Ready()) {
        state.SkipWithError("the volume is not mounted");
        return;
    }
    platform::ProcessScope scope(stack.App());
    std::u16string path = OnVolume(which == kOpenClose ? u"\\open.bin"
                                   : which == kList    ? u"\\listed\\*"
                                   : size == kSmall    ? u"\\small.bin"
                                                       : u"\\large.bin");
    HANDLE file = INVALID_HANDLE_VALUE;
    if (which == kRead || which == kWrite) {
        file = CreateFileW(Wide(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            state.SkipWithError("open failed");
            return;
        }
    }
    // User memory of the application, which the system takes as it is.
    void* buffer = VirtualAlloc(nullptr, size == 0 ? 4096 : size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    auto* find = static_cast<WIN32_FIND_DATAW*>(VirtualAlloc(nullptr, sizeof(WIN32_FIND_DATAW),
                                                             MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    auto* at = static_cast<OVERLAPPED*>(VirtualAlloc(nullptr, sizeof(OVERLAPPED), MEM_COMMIT | MEM_RESERVE,
                                                     PAGE_READWRITE));
    std::memset(buffer, 'a', size == 0 ? 4096 : size);
    double cpuBefore = ProcessCpuSeconds();
    auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        bool ok = true;
        DWORD moved = 0;
        switch (which) {
        case kOpenClose: {
            HANDLE opened = CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ok = opened != INVALID_HANDLE_VALUE && CloseHandle(opened);
            break;
        }
        case kRead:
            std::memset(at, 0, sizeof(*at));
            ok = ReadFile(file, buffer, size, &moved, at) && moved == size;
            break;
        case kWrite:
            std::memset(at, 0, sizeof(*at));
            ok = WriteFile(file, buffer, size, &moved, at) && moved == size;
            break;
        case kList: {
            HANDLE listing = FindFirstFileW(Wide(path), find);
            int entries = 0;
            if (listing != INVALID_HANDLE_VALUE) {
                do {
                    entries++;
                } while (FindNextFileW(listing, find));
                FindClose(listing);
            }
            ok = entries == kListedFiles + 2;  // with "." and ".."
            break;
        }
        }
        if (!ok) {
            state.SkipWithError("a call failed");
            break;
        }
    }
    double seconds = Since(began);
    double cpuSeconds = ProcessCpuSeconds() - cpuBefore;
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
    }
    for (void* p : {buffer, static_cast<void*>(find), static_cast<void*>(at)}) {
        VirtualFree(p, 0, MEM_RELEASE);
    }
    Report(state, which, size, true, seconds, cpuSeconds);
}

// Every case directly, then every case through the stack (whose runs read the direct rates).
void Register() {
    struct Entry {
        const char* Name;
        Case Which;
        uint32_t Size;
    };
    const Entry entries[] = {
        {"open_close", kOpenClose, 0}, {"read_4KiB", kRead, kSmall},   {"read_1MiB", kRead, kLarge},
        {"write_4KiB", kWrite, kSmall}, {"write_1MiB", kWrite, kLarge}, {"list_10000", kList, 0},
    };
    for (bool stack : {false, true}) {
        for (const Entry& entry : entries) {
            std::string name = std::string(stack ? "stack/" : "direct/") + entry.Name;
            auto* benchmark = stack ? benchmark::RegisterBenchmark(name.c_str(), ThroughStack, entry.Which, entry.Size)
                                    : benchmark::RegisterBenchmark(name.c_str(), Direct, entry.Which, entry.Size);
            benchmark->UseRealTime()->MinTime(0.5);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    int findings = Stack::CloseIfMade();
    return findings == 0 ? 0 : 1;
}
