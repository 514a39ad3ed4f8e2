// Four application threads on four service threads, all through the client: each application thread
// makes, writes, reads back (synchronously and with an OVERLAPPED in its own memory), lists and
// deletes files of its own directory while the others do the same, so that the client's per-thread
// memory, its records of asynchronous requests and its find handles are used at once. Bounded by
// its counts: no time-outs.

#include <atomic>
#include <string>
#include <vector>

#include "tests/client/served_volume.h"

namespace {

using namespace vintafs::test;

// Four workers with twelve files each make 48 files, so there are at least 48 writes in all.
constexpr int kThreads = 4;
constexpr int kFiles = 12;

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}
LPCWSTR W(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

struct Worker {
    int Number = 0;
    std::atomic<int> Failures{0};
    std::string FirstFailure;

    // Only the first failure's text is kept. Later failures only raise the count, so FirstFailure
    // is written only by the one call that saw zero.
    void Fail(const std::string& what) {
        if (Failures.fetch_add(1) == 0) {
            FirstFailure = what + " (error " + std::to_string(GetLastError()) + ")";
        }
    }

    // The data of file `file`: of a size that sometimes passes the write-notice size.
    std::string Data(int file) const {
        // Files 3, 7 and 11 are 40 KiB. The others are 100 + 37 × file bytes, so file 2, for
        // example, is 174 bytes.
        size_t size = file % 4 == 3 ? 40 * 1024 : 100 + static_cast<size_t>(file) * 37;
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++) {
            // The letter depends on the byte's position, the worker number and the file number.
            // Data returned for another worker's or another file's request would therefore not
            // compare equal.
            data[i] = static_cast<char>('A' + (i + static_cast<size_t>(Number) * 7 + static_cast<size_t>(file)) % 26);
        }
        return data;
    }

    void Run() {
        // Each worker has its own directory, so the workers' names never clash.
        std::string directory = "Q:\\worker" + std::to_string(Number);
        if (!CreateDirectoryW(W(Wide(directory)), nullptr)) {
            return Fail("CreateDirectoryW");
        }
        // The 64 KiB block holds the largest file, which is 40 KiB.
        auto* user = static_cast<char*>(VirtualAlloc(nullptr, 64 * 1024, MEM_COMMIT, PAGE_READWRITE));
        for (int file = 0; file < kFiles; file++) {
            std::u16string name = Wide(directory + "\\file" + std::to_string(file));
            std::string data = Data(file);
            HANDLE handle = CreateFileW(W(name), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                        0, nullptr);
            if (handle == INVALID_HANDLE_VALUE) {
                Fail("CreateFileW");
                continue;
            }
            DWORD done = 0;
            // Odd files write from VirtualAlloc memory, even ones from the heap.
            const char* source = data.data();
            if (file % 2 == 1) {
                std::memcpy(user, data.data(), data.size());
                source = user;
            }
            // The whole length must be written in one call.
            if (!WriteFile(handle, source, static_cast<DWORD>(data.size()), &done, nullptr) || done != data.size()) {
                Fail("WriteFile");
            }
            LARGE_INTEGER start{};
            std::string back(data.size(), '\0');
            // The write left the position at the end of the file, so it is moved back to zero
            // before the file is read back.
            if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) ||
                !ReadFile(handle, back.data(), static_cast<DWORD>(back.size()), &done, nullptr) || back != data) {
                Fail("ReadFile");
            }
            CloseHandle(handle);

            // Again through an asynchronous handle, with the OVERLAPPED on this thread's stack.
            HANDLE async = CreateFileW(W(name), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OVERLAPPED, nullptr);
            // The event is manual-reset and starts clear. Offset 10 plus 16 bytes lies within
            // every file, since the shortest file is 100 bytes.
            OVERLAPPED overlapped{};
            overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            overlapped.Offset = 10;
            char part[16] = {};
            BOOL read = ReadFile(async, part, sizeof(part), nullptr, &overlapped);
            // Both an immediate completion and ERROR_IO_PENDING are accepted. GetOverlappedResult
            // with TRUE waits for the end and gives the byte count.
            if ((!read && GetLastError() != ERROR_IO_PENDING) ||
                !GetOverlappedResult(async, &overlapped, &done, TRUE) || std::string(part, done) != data.substr(10, 16)) {
                Fail("an overlapped ReadFile");
            }
            CloseHandle(overlapped.hEvent);
            CloseHandle(async);
        }
        VirtualFree(user, 0, MEM_RELEASE);

        // The listing runs while the other workers create and delete in their own directories, and
        // it must find exactly this worker's twelve files.
        int listed = 0;
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(W(Wide(directory + "\\file*")), &found);
        if (find == INVALID_HANDLE_VALUE) {
            return Fail("FindFirstFileW");
        }
        do {
            listed++;
        } while (FindNextFileW(find, &found));
        FindClose(find);
        if (listed != kFiles) {
            Fail("the listing has " + std::to_string(listed) + " files");
        }
        for (int file = 0; file < kFiles; file++) {
            if (!DeleteFileW(W(Wide(directory + "\\file" + std::to_string(file))))) {
                Fail("DeleteFileW");
            }
        }
        if (!RemoveDirectoryW(W(Wide(directory)))) {
            Fail("RemoveDirectoryW");
        }
    }
};

class ClientConcurrencyTest : public ServedVolumeTest {
protected:
    // Set in the constructor, before SetUp runs, so the served volume starts with one service
    // thread per worker.
    ClientConcurrencyTest() { serviceThreadCount_ = kThreads; }
};

TEST_F(ClientConcurrencyTest, FourProgramThreadsOnFourServiceThreads) {
    // Threads created inside this scope belong to the program's process.
    platform::ProcessScope scope(App());
    Worker workers[kThreads];
    HANDLE threads[kThreads];
    for (int i = 0; i < kThreads; i++) {
        workers[i].Number = i;
        // The captureless lambda converts to a thread routine. The workers array outlives the
        // threads because each thread is waited on below.
        threads[i] = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                static_cast<Worker*>(parameter)->Run();
                return 0;
            },
            &workers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    for (int i = 0; i < kThreads; i++) {
        EXPECT_EQ(WaitForSingleObject(threads[i], INFINITE), WAIT_OBJECT_0);
        EXPECT_TRUE(CloseHandle(threads[i]));
        // FirstFailure is read only after its thread has ended.
        EXPECT_EQ(workers[i].Failures.load(), 0) << "worker " << i << ": " << workers[i].FirstFailure;
    }
    EXPECT_EQ(fs_.Count(), 1u) << "every file and directory was deleted";
    // There is at least one write request per file.
    EXPECT_GE(fs_.Seen(IRP_MJ_WRITE), kThreads * kFiles);
}

}  // namespace
