// Reads and writes of 4 KiB and 1 MiB through the whole stack, by 1 and 4 application threads,
// beside the same work done as a direct call into the file system and as a plain memcpy.
//
// Through the stack: the application's NtReadFile / NtWriteFile on a synchronous handle reaches the
// driver (with an MDL over the caller's buffer, as the volume device asks for direct I/O), whose
// message the service receives; the service's file system copies the data out of (a read) or into
// (a write) its own store, as a service keeps a file, and answers. A read's reply carries the data;
// a 1 MiB write comes as a notice whose full message the service fetches. The direct call is that
// same file-system work called as a function with the caller's buffer; memcpy is the bare copy.
// Each run reports the bandwidth in MiB/s (`MiBps`), the CPU time of the whole process per
// operation (`cpu_us`), and the summary prints the ratios to memcpy and to the direct call.
//
// The platform runs on the real-time clock with its verifier on, as in the tests.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/support/bench_volume.h"
#include "nt/kernel.h"
#include "nt/user.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

using vintafs::bench::BenchVolume;
using vintafs::bench::ProcessCpuSeconds;
using vintafs::bench::UserOpener;

constexpr ULONG kSmall = 4096;
constexpr ULONG kLarge = 1024 * 1024;
// Wall time of one iteration, per application thread, and iterations per run.
constexpr double kIterationSeconds = 0.5;
constexpr int kIterations = 3;
// Service threads per application thread: one answers while the other's wait is parked.
constexpr int kServicePerApp = 2;
// A service's buffers: a wait takes any message up to a full write message sent whole; a reply
// and a fetch take the largest transfer.
constexpr ULONG kWaitLength = 64 * 1024;
constexpr ULONG kTransferRoom = kLarge + 4096;

enum Kind { kThroughStack = 0, kDirectCall = 1, kMemcpy = 2 };
enum Op { kRead = 0, kWrite = 1 };

struct Measured {
    double MiBps = 0;
    double CpuMicroseconds = 0;
};

std::map<std::tuple<int, int, int, int>, Measured>& Results() {  // kind, op, size, threads
    static std::map<std::tuple<int, int, int, int>, Measured> results;
    return results;
}

// The file system's work, the same in the service and in the direct call: a file is one store of
// kTransferRoom bytes; a read copies out of it, a write into it.
struct FileStore {
    std::unique_ptr<char[]> Bytes{new char[kTransferRoom]};
    FileStore() { std::memset(Bytes.get(), 'f', kTransferRoom); }
    void Read(void* to, ULONG length) { std::memcpy(to, Bytes.get(), length); }
    void Write(const void* from, ULONG length) { std::memcpy(Bytes.get(), from, length); }
};

// One service thread: keeps a wait parked while it answers; reads reply with the store's data,
// large writes are fetched; every other request succeeds (a create as an open, a close notice
// unanswered).
void Serve(const std::u16string& volumeName) {
    HANDLE volume = nullptr;
    UserOpener opener;
    if (!NT_SUCCESS(opener.Open(volumeName, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, 0, &volume))) {
        std::fprintf(stderr, "service: cannot open the volume\n");
        return;
    }
    FileStore store;
    struct Slot {
        HANDLE Event = nullptr;
        PIO_STATUS_BLOCK Iosb = nullptr;
        void* Buffer = nullptr;
    } slots[2];
    for (auto& slot : slots) {
        NtCreateEvent(&slot.Event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE);
        slot.Iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        slot.Buffer = platform::AllocateUserMemory(kWaitLength);
    }
    auto issue = [volume](Slot& slot) {
        slot.Iosb->Status = STATUS_PENDING;
        return NtDeviceIoControlFile(volume, slot.Event, nullptr, nullptr, slot.Iosb, IOCTL_EVENT_WAIT, nullptr, 0,
                                     slot.Buffer, kWaitLength);
    };
    auto* reply = static_cast<EventInformation*>(
        platform::AllocateUserMemory(EVENT_INFORMATION_HEADER_LENGTH + kTransferRoom));
    auto* fetched = static_cast<char*>(platform::AllocateUserMemory(kTransferRoom + EVENT_CONTEXT_FIXED_LENGTH));
    auto* serial = static_cast<ULONG*>(platform::AllocateUserMemory(sizeof(ULONG)));
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));

    int current = 0;
    NTSTATUS issued = issue(slots[current]);
    for (;;) {
        if (issued == STATUS_PENDING) {
            NtWaitForSingleObject(slots[current].Event, FALSE, nullptr);
            issued = slots[current].Iosb->Status;
        }
        if (issued != STATUS_SUCCESS) {
            break;
        }
        const auto* message = static_cast<const EventContext*>(slots[current].Buffer);
        std::memset(reply, 0, EVENT_INFORMATION_FIXED_LENGTH);
        reply->SerialNumber = message->SerialNumber;
        reply->Status = STATUS_SUCCESS;
        ULONG replyLength = EVENT_INFORMATION_FIXED_LENGTH;
        bool send = message->MajorFunction != IRP_MJ_CLOSE;
        if (message->MajorFunction == IRP_MJ_CREATE) {
            reply->Operation.Create.Information = FILE_OPENED;
        } else if (message->MajorFunction == IRP_MJ_READ) {
            ULONG length = std::min(message->Operation.Read.BufferLength, kTransferRoom);
            store.Read(reply->Buffer, length);
            reply->BufferLength = length;
            replyLength = std::max(replyLength, EVENT_INFORMATION_HEADER_LENGTH + length);
        } else if (message->MajorFunction == IRP_MJ_WRITE) {
            const EventWrite& write = message->Operation.Write;
            const char* data = reinterpret_cast<const char*>(message) + write.BufferOffset;
            if (write.RequestLength != 0) {
                *serial = message->SerialNumber;
                NTSTATUS status = NtDeviceIoControlFile(volume, nullptr, nullptr, nullptr, iosb, IOCTL_EVENT_FETCH_WRITE,
                                                        serial, sizeof(ULONG), fetched,
                                                        kTransferRoom + EVENT_CONTEXT_FIXED_LENGTH);
                data = fetched + write.BufferOffset;
                if (!NT_SUCCESS(status)) {
                    reply->Status = status;
                    data = nullptr;
                }
            }
            if (data != nullptr) {
                store.Write(data, std::min(write.BufferLength, kTransferRoom));
                reply->BufferLength = write.BufferLength;
            }
        }
        int next = 1 - current;
        issued = issue(slots[next]);
        if (send) {
            NtDeviceIoControlFile(volume, nullptr, nullptr, nullptr, iosb, IOCTL_EVENT_REPLY, reply, replyLength,
                                  nullptr, 0);
        }
        current = next;
    }
    for (auto& slot : slots) {
        NtClose(slot.Event);
        platform::FreeUserMemory(slot.Iosb);
        platform::FreeUserMemory(slot.Buffer);
    }
    for (void* p : {static_cast<void*>(reply), static_cast<void*>(fetched), static_cast<void*>(serial),
                    static_cast<void*>(iosb)}) {
        platform::FreeUserMemory(p);
    }
    NtClose(volume);
}

// Runs `work` (which returns the bytes it moved) in `threads` threads, each for the iteration's
// time; returns the bytes moved in all and the longest thread's wall time. With a process, the
// threads are that process's.
std::pair<double, double> RunThreads(int threads, PEPROCESS process, const std::function<int64_t(int)>& work) {
    std::vector<std::thread> running;
    std::vector<int64_t> bytes(static_cast<size_t>(threads), 0);
    std::vector<double> seconds(static_cast<size_t>(threads), 0);
    for (int t = 0; t < threads; t++) {
        auto body = [&, t] {
            auto began = std::chrono::steady_clock::now();
            bytes[static_cast<size_t>(t)] = work(t);
            seconds[static_cast<size_t>(t)] =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        };
        running.push_back(process != nullptr ? platform::StartThread("app " + std::to_string(t), body, process)
                                             : std::thread(body));
    }
    for (auto& thread : running) {
        thread.join();
    }
    double total = 0;
    for (int64_t b : bytes) {
        total += static_cast<double>(b);
    }
    return {total, *std::max_element(seconds.begin(), seconds.end())};
}

bool Expired(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() > kIterationSeconds;
}

void Record(benchmark::State& state, Kind kind, Op op, ULONG size, int threads, double bytes, double wall,
            double cpu, int64_t operations) {
    Measured measured;
    measured.MiBps = wall > 0 ? bytes / wall / (1024.0 * 1024.0) : 0;
    measured.CpuMicroseconds = operations > 0 ? cpu * 1e6 / static_cast<double>(operations) : 0;
    state.counters["MiBps"] = measured.MiBps;
    state.counters["cpu_us"] = measured.CpuMicroseconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    Results()[{kind, op, static_cast<int>(size), threads}] = measured;
}

// Through the stack: each application thread opens a file of its own and reads or writes it at
// offset 0 until the iteration's time is up.
void ThroughStack(benchmark::State& state) {
    auto op = static_cast<Op>(state.range(0));
    auto size = static_cast<ULONG>(state.range(1));
    int threads = static_cast<int>(state.range(2));
    BenchVolume volume(threads * kServicePerApp, BenchVolume::ServiceLoop(Serve));
    // As the volume mount makes it: reads and writes arrive with an MDL over the caller's buffer.
    InterlockedOr(reinterpret_cast<volatile LONG*>(&volume.Volume()->Flags), DO_DIRECT_IO);
    // Opens made before the service's first wait are the volume's own, without the service: the
    // application starts once the service is ready.
    while (ReadAcquire(&volume.Vcb()->HasEventWait) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> failed{false};
    double bytes = 0;
    double wall = 0;
    double cpu = 0;
    int64_t operations = 0;
    for (auto _ : state) {
        std::atomic<int64_t> done{0};
        double cpuBefore = ProcessCpuSeconds();
        auto [moved, seconds] = RunThreads(threads, volume.App(), [&](int t) -> int64_t {
            UserOpener opener;
            HANDLE file = nullptr;
            std::u16string name = volume.Name() + u"\\file" + static_cast<char16_t>(u'0' + t);
            NTSTATUS opened = opener.Open(name, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, 0,
                                          FILE_SYNCHRONOUS_IO_NONALERT, &file);
            if (!NT_SUCCESS(opened)) {
                std::fprintf(stderr, "open: status 0x%08X\n", static_cast<unsigned>(opened));
                failed = true;
                return 0;
            }
            auto* buffer = static_cast<char*>(platform::AllocateUserMemory(size));
            auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
            auto* offset = static_cast<PLARGE_INTEGER>(platform::AllocateUserMemory(sizeof(LARGE_INTEGER)));
            std::memset(buffer, 'a', size);
            offset->QuadPart = 0;
            int64_t count = 0;
            auto began = std::chrono::steady_clock::now();
            while (!Expired(began)) {
                NTSTATUS status = op == kRead
                                      ? NtReadFile(file, nullptr, nullptr, nullptr, iosb, buffer, size, offset, nullptr)
                                      : NtWriteFile(file, nullptr, nullptr, nullptr, iosb, buffer, size, offset, nullptr);
                if (status != STATUS_SUCCESS || iosb->Information != size) {
                    std::fprintf(stderr, "%s of %u bytes: status 0x%08X, %llu bytes\n", op == kRead ? "read" : "write",
                                 static_cast<unsigned>(size), static_cast<unsigned>(status),
                                 static_cast<unsigned long long>(iosb->Information));
                    failed = true;
                    break;
                }
                count++;
            }
            done += count;
            for (void* p : {static_cast<void*>(buffer), static_cast<void*>(iosb), static_cast<void*>(offset)}) {
                platform::FreeUserMemory(p);
            }
            NtClose(file);
            return count * size;
        });
        cpu += ProcessCpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds);
        bytes += moved;
        wall += seconds;
        operations += done;
    }
    Record(state, kThroughStack, op, size, threads, bytes, wall, cpu, operations);
    if (volume.Close() != 0) {
        state.SkipWithError("the verifier reported violations");
    } else if (failed) {
        state.SkipWithError("a transfer failed");
    }
}

// The same file-system work as a direct call (kDirectCall), or the bare copy (kMemcpy), by threads
// that each have their own store and buffer.
void Baseline(benchmark::State& state, Kind kind) {
    auto op = static_cast<Op>(state.range(0));
    auto size = static_cast<ULONG>(state.range(1));
    int threads = static_cast<int>(state.range(2));
    double bytes = 0;
    double wall = 0;
    double cpu = 0;
    int64_t operations = 0;
    for (auto _ : state) {
        std::atomic<int64_t> done{0};
        double cpuBefore = ProcessCpuSeconds();
        auto [moved, seconds] = RunThreads(threads, nullptr, [&](int) -> int64_t {
            FileStore store;
            std::unique_ptr<char[]> buffer(new char[size]);
            std::memset(buffer.get(), 'a', size);
            std::unique_ptr<char[]> other(new char[size]);
            // The file system's entry, called through a pointer as a service's dispatch calls it.
            std::function<void(void*, ULONG)> read = [&store](void* to, ULONG length) { store.Read(to, length); };
            std::function<void(const void*, ULONG)> write = [&store](const void* from, ULONG length) {
                store.Write(from, length);
            };
            int64_t count = 0;
            auto began = std::chrono::steady_clock::now();
            while (!Expired(began)) {
                for (int i = 0; i < 16; i++) {
                    if (kind == kMemcpy) {
                        if (op == kRead) {
                            std::memcpy(buffer.get(), other.get(), size);
                        } else {
                            std::memcpy(other.get(), buffer.get(), size);
                        }
                    } else if (op == kRead) {
                        read(buffer.get(), size);
                    } else {
                        write(buffer.get(), size);
                    }
                    benchmark::DoNotOptimize(buffer.get());
                    benchmark::DoNotOptimize(other.get());
                    benchmark::ClobberMemory();
                }
                count += 16;
            }
            done += count;
            return count * size;
        });
        cpu += ProcessCpuSeconds() - cpuBefore;
        state.SetIterationTime(seconds);
        bytes += moved;
        wall += seconds;
        operations += done;
    }
    Record(state, kind, op, size, threads, bytes, wall, cpu, operations);
}

void DirectCall(benchmark::State& state) {
    Baseline(state, kDirectCall);
}

void Memcpy(benchmark::State& state) {
    Baseline(state, kMemcpy);
}

void Arguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->ArgNames({"write", "bytes", "threads"});
    for (int op : {kRead, kWrite}) {
        for (int size : {static_cast<int>(kSmall), static_cast<int>(kLarge)}) {
            for (int threads : {1, 4}) {
                benchmark->Args({op, size, threads});
            }
        }
    }
    benchmark->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(ThroughStack)->Apply(Arguments);
BENCHMARK(DirectCall)->Apply(Arguments);
BENCHMARK(Memcpy)->Apply(Arguments);

// The bandwidths side by side with their ratios; the compass: 1 MiB reads at least 0.35 of memcpy,
// fetched 1 MiB writes at least 0.25.
void PrintSummary() {
    const auto& results = Results();
    std::printf("\n%6s %8s %8s %14s %14s %14s %10s %10s %12s\n", "op", "bytes", "threads", "stack MiB/s",
                "direct MiB/s", "memcpy MiB/s", "/memcpy", "/direct", "stack cpu us");
    for (int op : {kRead, kWrite}) {
        for (int size : {static_cast<int>(kSmall), static_cast<int>(kLarge)}) {
            for (int threads : {1, 4}) {
                auto find = [&](Kind kind) {
                    auto found = results.find({kind, op, size, threads});
                    return found != results.end() ? found->second : Measured{};
                };
                Measured stack = find(kThroughStack);
                Measured direct = find(kDirectCall);
                Measured copy = find(kMemcpy);
                if (stack.MiBps == 0) {
                    continue;
                }
                std::printf("%6s %8d %8d %14.1f %14.1f %14.1f %10.3f %10.3f %12.2f\n", op == kRead ? "read" : "write",
                            size, threads, stack.MiBps, direct.MiBps, copy.MiBps,
                            copy.MiBps > 0 ? stack.MiBps / copy.MiBps : 0,
                            direct.MiBps > 0 ? stack.MiBps / direct.MiBps : 0, stack.CpuMicroseconds);
            }
        }
    }
    std::printf("aim: 1 MiB reads at least 0.35 of memcpy, fetched 1 MiB writes at least 0.25\n");
    std::printf("the platform's verifier was on in every run through the stack, as in the tests\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Blocks of a megabyte come and go with every large transfer (the messages, the system buffers
    // of replies): the host allocator keeps them rather than handing them back to the host system
    // each time, so that the figures measure the stack and not the host's page faults.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
