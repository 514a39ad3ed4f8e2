// The FUSE front beside a plain folder and beside a minimal passthrough file system of our own on
// libfuse3, the same work on all three in one run:
//
//   small files   1,000 files of 4 KiB in one directory: create+write+close each, stat each,
//                 open+read+close each, list the directory, unlink each
//   large file    64 MiB written sequentially, then read sequentially, in 1 MiB and in 128 KiB
//                 chunks
//
// The targets:
//   front         memfs served through the whole stack (the driver, the kit's four service
//                 threads) at M:, exposed by the FUSE front (four threads) at a temporary
//                 directory; the platform runs on the real-time clock with its verifier on
//   plain         a folder on tmpfs (/dev/shm) when there is one, else the temporary directory's
//                 file system (the output says which): the kernel's own file system, page cache and
//                 all
//   passthrough   bench/fuse/passthrough_fs over a backing folder on the same file system as the
//                 plain folder, with the front's FUSE settings: four threads, nothing cached by the
//                 kernel (direct I/O, no entry or attribute caching), transfers of up to 1 MiB
//
// Each target runs the whole work kRounds times, the targets taking turns, and every figure is the
// best of its rounds. Small-file figures are microseconds per operation (per listing for the
// listing), large-file ones MiB/s; the ratios are of times (front/plain 20: the front takes twenty
// times as long). Where /dev/fuse cannot be used the program says why and exits 0; a target that
// fails is reported and the others still run.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/fuse/passthrough_fs.h"
#include "driver/driver.h"
#include "memfs.h"
#include "platform/clock.h"
#include "platform/driver.h"
#include "platform/process.h"
#include "platform/verifier.h"
#include "tools/fuse/front.h"
#include "vintafs/mount.h"

namespace {

// Times one fixed workload against three targets and prints them side by side: a plain folder, a
// minimal libfuse3 passthrough mount, and the FUSE front over memfs. The workload is many small
// files, then one large file in two chunk sizes. Work runs the workload on one directory and
// appends one Figure per step. main repeats it kRounds times per target, the targets taking turns,
// and keeps per step the lowest time or the highest rate. FrontStack is started before any round
// and stopped after the passthrough is released; stopping it also collects the verifier's
// findings, which decide the exit code together with failed targets.
constexpr int kSmallFiles = 1000;
constexpr size_t kSmallSize = 4096;
// The directory is listed this many times in a row, and the listing figure is the total time
// divided by this count.
constexpr int kListings = 20;
// 64 << 20 is 67,108,864 bytes: 64 writes of the 1 MiB chunk, or 512 of the 128 KiB one, both
// exact multiples.
constexpr size_t kLargeSize = 64u << 20;
constexpr size_t kChunks[] = {1u << 20, 128u << 10};
constexpr int kRounds = 3;
// The front's mount, the front itself and the passthrough all get this many threads, so the
// FUSE-side setups match.
constexpr unsigned kThreads = 4;
// Handed to the passthrough as its MaxTransfer, which caps the connection's max_write and sets its
// max_read.
constexpr size_t kMaxTransfer = 1u << 20;
// Compared with statfs's f_type to tell whether a folder lives on tmpfs.
constexpr long kTmpfsMagic = 0x01021994;

using Clock = std::chrono::steady_clock;

// Elapsed seconds as a double, on the steady clock so changes to the wall clock cannot distort a
// figure.
double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One figure of one target: seconds per operation, or bytes per second for a transfer.
struct Figure {
    std::string Name;
    // True for bytes per second, where higher is better; false for seconds per operation, where
    // lower is better. main uses it both to pick the best round and to choose the unit.
    bool Transfer = false;
    double Value = 0;
};

// The work on one directory. Each step returns false with the reason in `error`.
class Work {
public:
    explicit Work(std::string directory) : directory_(std::move(directory)) {}

    // Stops at the first failing step, leaving `figures` partial; main then drops them and records
    // the error.
    bool Run(std::vector<Figure>& figures, std::string* error) {
        return SmallFiles(figures, error) && LargeFile(figures, error);
    }

private:
    // Formats errno as it stands when called. Steps that fail without a system error set errno to
    // EIO first so the message still has a reason.
    bool Fail(std::string* error, const std::string& what) {
        *error = what + ": " + std::strerror(errno);
        return false;
    }

    // mkdir fails if "small" already exists, so each round must end with the rmdir below for the
    // next round to start.
    bool SmallFiles(std::vector<Figure>& figures, std::string* error) {
        const std::string folder = directory_ + "/small";
        if (mkdir(folder.c_str(), 0755) != 0) {
            return Fail(error, "mkdir " + folder);
        }
        std::vector<std::string> names;
        for (int i = 0; i < kSmallFiles; ++i) {
            char name[32];
            // Names run from f0000.dat to f0999.dat, 1000 distinct names.
            std::snprintf(name, sizeof(name), "/f%04d.dat", i);
            names.push_back(folder + name);
        }
        std::vector<char> data(kSmallSize);
        for (size_t i = 0; i < data.size(); ++i) {
            // A repeating 'a'..'z' pattern lets the read step check the exact content, not just
            // the length.
            data[i] = static_cast<char>('a' + i % 26);
        }

        auto start = Clock::now();
        for (const std::string& name : names) {
            // O_EXCL makes a leftover file from an earlier round an error instead of a silent
            // overwrite.
            int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            if (fd < 0) {
                return Fail(error, "create " + name);
            }
            if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
                close(fd);
                return Fail(error, "write " + name);
            }
            if (close(fd) != 0) {
                return Fail(error, "close " + name);
            }
        }
        // Total time over the file count, e.g. 0.05 s for 1000 files is 50e-6 s, printed as 50.00
        // microseconds.
        figures.push_back({"create+write 4K+close", false, Since(start) / kSmallFiles});

        start = Clock::now();
        for (const std::string& name : names) {
            struct stat attributes;
            // The size check also confirms that the earlier write reached the file.
            if (stat(name.c_str(), &attributes) != 0 || attributes.st_size != static_cast<off_t>(kSmallSize)) {
                return Fail(error, "stat " + name);
            }
        }
        figures.push_back({"stat", false, Since(start) / kSmallFiles});

        std::vector<char> back(kSmallSize);
        start = Clock::now();
        for (const std::string& name : names) {
            int fd = open(name.c_str(), O_RDONLY);
            if (fd < 0) {
                return Fail(error, "open " + name);
            }
            ssize_t got = read(fd, back.data(), back.size());
            // Closed before the check so a short or mismatched read does not leave the descriptor
            // open.
            close(fd);
            // The whole 4 KiB must come back from a single read; a short read counts as a failure.
            if (got != static_cast<ssize_t>(kSmallSize) || back != data) {
                return Fail(error, "read " + name);
            }
        }
        figures.push_back({"open+read 4K+close", false, Since(start) / kSmallFiles});

        start = Clock::now();
        for (int i = 0; i < kListings; ++i) {
            DIR* listing = opendir(folder.c_str());
            if (listing == nullptr) {
                return Fail(error, "opendir " + folder);
            }
            int entries = 0;
            while (readdir(listing) != nullptr) {
                entries++;
            }
            closedir(listing);
            // The listing includes "." and "..", hence the two extra entries.
            if (entries != kSmallFiles + 2) {
                errno = EIO;
                return Fail(error, "listing " + folder + " gave " + std::to_string(entries) + " entries");
            }
        }
        figures.push_back({"list 1000 files", false, Since(start) / kListings});

        start = Clock::now();
        for (const std::string& name : names) {
            if (unlink(name.c_str()) != 0) {
                return Fail(error, "unlink " + name);
            }
        }
        figures.push_back({"unlink", false, Since(start) / kSmallFiles});
        // Removing the emptied folder lets the next round's mkdir succeed.
        if (rmdir(folder.c_str()) != 0) {
            return Fail(error, "rmdir " + folder);
        }
        return true;
    }

    // Each chunk size writes, reads back and then unlinks the same path, so the two passes never
    // share a file.
    bool LargeFile(std::vector<Figure>& figures, std::string* error) {
        const std::string path = directory_ + "/large.bin";
        for (size_t chunk : kChunks) {
            // 1,048,576 gives "1 MiB"; 131,072 gives "128 KiB".
            const std::string size = chunk >= (1u << 20) ? std::to_string(chunk >> 20) + " MiB"
                                                         : std::to_string(chunk >> 10) + " KiB";
            std::vector<char> data(chunk);
            for (size_t i = 0; i < chunk; ++i) {
                // The bytes depend on position and chunk size. Every write sends this same buffer,
                // so each full-size read must equal it.
                data[i] = static_cast<char>(i * 31 + chunk);
            }
            // The timer covers open and close as well, so any work done at close counts against
            // the write rate.
            auto start = Clock::now();
            int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd < 0) {
                return Fail(error, "create " + path);
            }
            for (size_t done = 0; done < kLargeSize; done += chunk) {
                if (write(fd, data.data(), chunk) != static_cast<ssize_t>(chunk)) {
                    close(fd);
                    return Fail(error, "write " + path);
                }
            }
            if (close(fd) != 0) {
                return Fail(error, "close " + path);
            }
            // Bytes over seconds, e.g. 64 MiB in 0.5 s is 134,217,728 B/s, which main prints as
            // 128 MiB/s.
            figures.push_back({"write 64 MiB by " + size, true, kLargeSize / Since(start)});

            std::vector<char> back(chunk);
            start = Clock::now();
            fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                return Fail(error, "open " + path);
            }
            size_t total = 0;
            bool same = true;
            for (;;) {
                ssize_t got = read(fd, back.data(), chunk);
                // Ends at end of file (0) or on an error (-1); an error then shows up as a total
                // below kLargeSize.
                if (got <= 0) {
                    break;
                }
                // Only full-length reads are compared with the pattern; a shorter read is counted
                // but its bytes are not checked.
                same = same && (static_cast<size_t>(got) != chunk || back == data);
                total += static_cast<size_t>(got);
            }
            close(fd);
            if (total != kLargeSize || !same) {
                errno = EIO;
                return Fail(error, "read back " + path + " (" + std::to_string(total) + " bytes)");
            }
            figures.push_back({"read 64 MiB by " + size, true, kLargeSize / Since(start)});
            if (unlink(path.c_str()) != 0) {
                return Fail(error, "unlink " + path);
            }
        }
        return true;
    }

    std::string directory_;
};

// memfs at M: through the whole stack, and the FUSE front over it.
class FrontStack {
public:
    // Steps in order: the real-time clock, the driver, the service process, memfs mounted at M:
    // within that process, then the front on mountDirectory. The first failure returns false with
    // a reason, and whatever already started is left for Stop.
    bool Start(const std::string& mountDirectory, std::string* whyNot) {
        platform::clock::SetMode(platform::clock::Mode::RealTime);
        auto loaded = platform::drivers::Load(L"QuelmoVintaFS", DriverEntry);
        if (!NT_SUCCESS(loaded.Status)) {
            *whyNot = "loading the driver failed";
            return false;
        }
        // Set only after a successful load; Stop takes it as the sign that anything past the front
        // was started.
        driver_ = loaded.Driver;
        service_ = platform::CreateProcess("service");
        fs_ = std::make_unique<vintafs::memfs::Memfs>();
        vintafs::MountOptions options;
        options.MountPoint = u"M:";
        options.ThreadCount = kThreads;
        {
            // The mount is created and started while service_ is the current process, and Stop
            // stops it under the same scope.
            platform::ProcessScope scope(service_);
            mount_ = std::make_unique<vintafs::Mount>(*fs_, options);
            if (!NT_SUCCESS(mount_->Start())) {
                *whyNot = "mounting memfs failed";
                return false;
            }
        }
        vintafs::fuse::FrontOptions front;
        front.Volume = u"M:";
        front.MountDirectory = mountDirectory;
        front.ThreadCount = kThreads;
        front_ = std::make_unique<vintafs::fuse::Front>(front);
        // The front returns 0 on success and otherwise fills whyNot.
        int error = front_->Start(whyNot);
        return error == 0;
    }

    // Takes everything down; the verifier's findings, each printed.
    int Stop() {
        if (front_ != nullptr) {
            front_->Stop();
            front_.reset();
        }
        // Without a loaded driver nothing past the front was started, so there is nothing to tear
        // down or verify.
        if (driver_ == nullptr) {
            return 0;
        }
        if (mount_ != nullptr) {
            platform::ProcessScope scope(service_);
            mount_->Stop();
            mount_.reset();
        }
        platform::clock::SetMode(platform::clock::Mode::Test);
        platform::clock::Advance(std::chrono::seconds(30));
        platform::DestroyProcess(service_);
        platform::drivers::Unload(driver_);
        driver_ = nullptr;
        int findings = 0;
        // Each finding Take returns is printed and counted; main treats any count above zero as a
        // failed run.
        for (const auto& v : platform::verifier::Take()) {
            std::fprintf(stderr, "verifier: %s: %s\n", v.Rule.c_str(), v.Message.c_str());
            findings++;
        }
        return findings;
    }

private:
    PDRIVER_OBJECT driver_ = nullptr;
    PEPROCESS service_ = nullptr;
    std::unique_ptr<vintafs::memfs::Memfs> fs_;
    std::unique_ptr<vintafs::Mount> mount_;
    std::unique_ptr<vintafs::fuse::Front> front_;
};

// Where the plain folder and the passthrough's backing folder go, and what it is.
std::string PlainParent(std::string* kind) {
    struct statfs about {};
    // /dev/shm is used only when it is tmpfs and writable; otherwise the system temporary
    // directory is used, tmpfs or not.
    if (statfs("/dev/shm", &about) == 0 && about.f_type == kTmpfsMagic && access("/dev/shm", W_OK) == 0) {
        *kind = "tmpfs (/dev/shm)";
        return "/dev/shm";
    }
    std::string temporary = std::filesystem::temp_directory_path().string();
    bool tmpfs = statfs(temporary.c_str(), &about) == 0 && about.f_type == kTmpfsMagic;
    *kind = (tmpfs ? "tmpfs (" : "the disk of ") + temporary + (tmpfs ? ")" : "");
    return temporary;
}

// mkdtemp fills in the Xs in place, so the pattern itself becomes the created path; an empty
// string means failure, which main checks.
std::string MakeTemporary(const std::string& parent) {
    std::string pattern = parent + "/vintafs-fuse-bench-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Two decimals below 100 and none from 100 up: 12.345 prints "12.35", 1234.6 prints "1235".
std::string Cell(double value) {
    char text[32];
    if (value >= 100) {
        std::snprintf(text, sizeof(text), "%.0f", value);
    } else {
        std::snprintf(text, sizeof(text), "%.2f", value);
    }
    return text;
}

}  // namespace

int main() {
    // Raising these thresholds keeps allocations below 64 MiB on the heap instead of in fresh
    // mappings, and keeps up to 256 MiB of freed memory instead of returning it, so allocation
    // cost stays steady between rounds.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    std::string whyNot;
    // A machine without usable FUSE is a skip, not a failure, hence exit 0.
    if (!vintafs::fuse::FuseAvailable(&whyNot)) {
        std::printf("skipped: FUSE cannot be used here: %s\n", whyNot.c_str());
        return 0;
    }
    std::string plainKind;
    const std::string parent = PlainParent(&plainKind);
    const std::string base = MakeTemporary(parent);
    // The front's mount directory always sits under the system temporary directory, while the
    // plain folder and the passthrough go under `parent`.
    const std::string frontBase = MakeTemporary(std::filesystem::temp_directory_path().string());
    if (base.empty() || frontBase.empty()) {
        std::printf("skipped: cannot make temporary folders in %s\n", parent.c_str());
        return 0;
    }
    const std::string plain = base + "/plain";
    const std::string frontDirectory = frontBase + "/mnt";
    std::filesystem::create_directory(plain);
    std::filesystem::create_directory(frontDirectory);

    FrontStack stack;
    std::string frontError;
    // A failed start does not end the run: the reason becomes the front target's error and the
    // other targets still run.
    bool frontUp = stack.Start(frontDirectory, &frontError);
    fuse_baseline::PassthroughOptions passthroughOptions;
    passthroughOptions.ThreadCount = kThreads;
    passthroughOptions.MaxTransfer = kMaxTransfer;
    passthroughOptions.Parent = parent;
    std::string passthroughError;
    auto passthrough = fuse_baseline::Passthrough::Mount(passthroughOptions, &passthroughError);

    struct Target {
        const char* Name;
        std::string Directory;
        std::string Error;
        std::vector<Figure> Best;
    };
    // Index order matters: 0 is plain, 1 is passthrough and 2 is front, and the table and ratios
    // below use these indices.
    Target targets[] = {
        {"plain", plain, {}, {}},
        {"passthrough", passthrough != nullptr ? passthrough->MountPoint() : std::string(),
         passthrough != nullptr ? std::string() : "not mounted: " + passthroughError, {}},
        {"front", frontUp ? frontDirectory : std::string(), frontUp ? std::string() : "not started: " + frontError, {}},
    };
    for (int round = 0; round < kRounds; ++round) {
        for (Target& target : targets) {
            // A target with an error, whether from starting or from an earlier round, sits out
            // every later round.
            if (!target.Error.empty()) {
                continue;
            }
            std::vector<Figure> figures;
            Work work(target.Directory);
            // A failing round stores its reason in Error and drops its figures; a Best kept from
            // earlier rounds is still printed.
            if (!work.Run(figures, &target.Error)) {
                continue;
            }
            if (target.Best.empty()) {
                target.Best = figures;
                continue;
            }
            for (size_t i = 0; i < figures.size(); ++i) {
                Figure& best = target.Best[i];
                // Per step, the highest rate or the lowest time wins. This pairs figures by index,
                // so each run must produce its steps in the same order.
                best.Value = best.Transfer ? std::max(best.Value, figures[i].Value) : std::min(best.Value, figures[i].Value);
            }
        }
    }

    std::printf("\nsmall files: microseconds per operation; large file: MiB/s; best of %d rounds\n", kRounds);
    std::printf("ratios are of times: front/plain 20 means the front takes twenty times as long\n\n");
    std::printf("%-24s %10s %12s %10s %12s %18s\n", "work", "plain", "passthrough", "front", "front/plain",
                "front/passthrough");
    // Row names come from the first target, in index order, that has figures.
    const Target& reference = !targets[0].Best.empty() ? targets[0] : !targets[1].Best.empty() ? targets[1] : targets[2];
    for (size_t i = 0; i < reference.Best.size(); ++i) {
        const Figure& row = reference.Best[i];
        double values[3];
        for (int t = 0; t < 3; ++t) {
            // A target without this figure reads as 0, which prints as "-".
            values[t] = targets[t].Best.size() > i ? targets[t].Best[i].Value : 0;
            if (values[t] > 0) {
                // Rates become MiB/s by dividing by 1,048,576; seconds become microseconds.
                values[t] = row.Transfer ? values[t] / (1u << 20) : values[t] * 1e6;
            }
        }
        auto ratio = [&](int other) -> std::string {
            if (values[2] <= 0 || values[other] <= 0) {
                return "-";
            }
            // Always a ratio of times: front over other for times, other over front for rates. For
            // example, plain at 2000 MiB/s and the front at 100 MiB/s gives 20.
            return Cell(row.Transfer ? values[other] / values[2] : values[2] / values[other]);
        };
        std::printf("%-24s %10s %12s %10s %12s %18s\n", row.Name.c_str(), values[0] > 0 ? Cell(values[0]).c_str() : "-",
                    values[1] > 0 ? Cell(values[1]).c_str() : "-", values[2] > 0 ? Cell(values[2]).c_str() : "-",
                    ratio(0).c_str(), ratio(1).c_str());
    }
    std::printf("\nplain: a folder on %s; passthrough: libfuse3 low-level, %u threads, direct I/O, no caching,\n"
                "backing folder on the same file system; front: memfs at M: served by %u kit threads, the\n"
                "FUSE front with %u threads, the platform's verifier on\n",
                plainKind.c_str(), kThreads, kThreads, kThreads);
    // Every target left with an error is reported and counted, and any one of them makes the exit
    // code 1.
    int failures = 0;
    for (const Target& target : targets) {
        if (!target.Error.empty()) {
            std::printf("%s: %s\n", target.Name, target.Error.c_str());
            failures++;
        }
    }

    // The passthrough is unmounted and the stack stopped before their folders are removed.
    passthrough.reset();
    int findings = stack.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    std::filesystem::remove_all(frontBase, ignored);
    if (findings != 0) {
        std::printf("the verifier reported %d finding(s)\n", findings);
    }
    // Exit 0 needs both no verifier findings and no failed target.
    return findings == 0 && failures == 0 ? 0 : 1;
}
