// Concurrency through the FUSE front: appends of two processes at once, and threads of one process
// reading and writing files of their own, served by the front's threads and the service's.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

using FuseConcurrency = FuseFrontTest;

// Two tee processes append the lines of their input to `path` at once, as the test feeds them
// line by line in turn. Returns the lines the file holds afterwards.
std::vector<std::string> AppendFromTwoProcesses(const std::string& path, int linesEach) {
    RunningProgram first({"tee", "-a", path});
    RunningProgram second({"tee", "-a", path});
    EXPECT_TRUE(first.Started() && second.Started());
    char line[32];
    for (int i = 0; i < linesEach; ++i) {
        std::snprintf(line, sizeof(line), "first %04d\n", i);
        EXPECT_TRUE(first.Send(line));
        std::snprintf(line, sizeof(line), "second %04d\n", i);
        EXPECT_TRUE(second.Send(line));
    }
    ProgramResult one = first.Finish();
    ProgramResult two = second.Finish();
    EXPECT_EQ(one.ExitCode, 0) << one.Errors;
    EXPECT_EQ(two.ExitCode, 0) << two.Errors;
    std::vector<std::string> lines;
    std::istringstream in(GetHostFile(path));
    for (std::string text; std::getline(in, text);) {
        lines.push_back(text);
    }
    return lines;
}

// Every line of each writer is there once, whole, and in the order it was written.
void ExpectEveryLineInOrder(const std::vector<std::string>& lines, int linesEach) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * linesEach));
    std::map<std::string, int> next = {{"first", 0}, {"second", 0}};
    for (const std::string& text : lines) {
        const size_t space = text.find(' ');
        ASSERT_NE(space, std::string::npos) << text;
        auto writer = next.find(text.substr(0, space));
        ASSERT_NE(writer, next.end()) << text;
        char expected[16];
        std::snprintf(expected, sizeof(expected), "%04d", writer->second++);
        EXPECT_EQ(text.substr(space + 1), expected) << "a line out of order or broken";
    }
}

TEST_F(FuseConcurrency, AppendsOfTwoProcessesKeepEveryLineAsOnAPlainFolder) {
    constexpr int kLines = 150;
    PutHostFile(OnPlain("log"), "");
    ExpectEveryLineInOrder(AppendFromTwoProcesses(OnPlain("log"), kLines), kLines);
    ASSERT_TRUE(PutFile(u"log", ""));
    std::vector<std::string> lines = AppendFromTwoProcesses(OnMount("log"), kLines);
    ExpectEveryLineInOrder(lines, kLines);
    // The volume holds the same.
    auto held = GetFile(u"log");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(std::count(held->begin(), held->end(), '\n'), 2 * kLines);
}

TEST_F(FuseConcurrency, ThreadsReadAndWriteTheirOwnFilesAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kFiles = 6;
    constexpr size_t kSize = 96 * 1024 + 17;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string directory = OnMount("t" + std::to_string(t));
            if (mkdir(directory.c_str(), 0755) != 0) {
                failures[t] = "mkdir";
                return;
            }
            for (int f = 0; f < kFiles; ++f) {
                const std::string path = directory + "/f" + std::to_string(f);
                const std::string data = Pattern(kSize, static_cast<uint32_t>(t * 100 + f));
                int fd = open(path.c_str(), O_CREAT | O_RDWR | O_EXCL, 0644);
                if (fd < 0 || pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
                    failures[t] = "write " + path;
                    return;
                }
                std::string back(kSize, '\0');
                struct stat attributes {};
                if (pread(fd, back.data(), back.size(), 0) != static_cast<ssize_t>(back.size()) || back != data ||
                    fstat(fd, &attributes) != 0 || attributes.st_size != static_cast<off_t>(kSize)) {
                    failures[t] = "read back " + path;
                }
                close(fd);
                if (!failures[t].empty()) {
                    return;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
        auto names = List(u"t" + std::u16string(1, static_cast<char16_t>(u'0' + t)) + u"\\*");
        ASSERT_TRUE(names.has_value());
        EXPECT_EQ(names->size(), static_cast<size_t>(kFiles) + 2);  // with "." and ".."
    }
    EXPECT_EQ(GetFile(u"t2\\f5"), Pattern(kSize, 205));
}

}  // namespace
}  // namespace vintafs::test
