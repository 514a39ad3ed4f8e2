// The driver's folders import one way: driver -> ops -> mount -> bridge and files -> base. A source
// may include its own folder, the wire records (include/), the kernel interface (nt/, only through
// base/kernel.h on Windows) and the folders below its own; anything else is an import upwards or
// sideways, which this test names with its file and line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The level of each driver folder: a folder may include only folders of lower levels (and itself).
const std::map<std::string, int>& Levels() {
    static const std::map<std::string, int> levels = {
        {"base", 0}, {"bridge", 1}, {"files", 1}, {"mount", 2}, {"ops", 3}, {"driver", 4},
    };
    return levels;
}

// The folders every driver source may include whatever its level.
bool IsSharedFolder(const std::string& folder) { return folder == "include" || folder == "nt"; }

// "file:line: includes folder/name.h" for every include of `path` (a source of `folder`) that breaks
// the order.
std::vector<std::string> ImportsAgainstTheOrder(const fs::path& path, const std::string& folder) {
    static const std::regex include(R"(^\s*#\s*include\s+"([a-z_]+)/[^"]+")");
    std::vector<std::string> found;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::smatch match;
        if (!std::regex_search(line, match, include)) {
            continue;
        }
        const std::string target = match[1];
        if (target == folder || IsSharedFolder(target) || (folder == "base" && target == "windows")) {
            continue;
        }
        auto level = Levels().find(target);
        if (level == Levels().end() || level->second >= Levels().at(folder)) {
            found.push_back(path.string() + ":" + std::to_string(number) + ": " + line);
        }
    }
    return found;
}

TEST(DriverImports, RunFromTheTopDownToTheBase) {
    const fs::path root = VINTAFS_SOURCE_DIR;
    std::vector<std::string> wrong;
    size_t sources = 0;
    for (const auto& [folder, level] : Levels()) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto extension = entry.path().extension();
            if (extension != ".cpp" && extension != ".h") {
                continue;
            }
            ++sources;
            for (auto& line : ImportsAgainstTheOrder(entry.path(), folder)) {
                wrong.push_back(std::move(line));
            }
        }
    }
    EXPECT_GT(sources, 0u);
    std::string report;
    for (const auto& line : wrong) {
        report += line + "\n";
    }
    EXPECT_TRUE(wrong.empty()) << "imports against the order:\n" << report;
}

}  // namespace
