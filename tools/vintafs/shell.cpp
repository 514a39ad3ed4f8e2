// The shell's commands, each made of client calls.

#include "tools/vintafs/shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "tools/vintafs/errors.h"
#include "tools/vintafs/trace.h"

namespace vintafs::cli {

// State of one directory watch: an overlapped directory handle, a manual-reset event that Arm
// attaches to each request, and the buffer the system fills. While Armed is true a request is
// outstanding, so EndWatch must cancel it and wait before Buffer or Overlapped is freed.
struct Shell::Watch {
    HANDLE Directory = INVALID_HANDLE_VALUE;
    HANDLE Event = nullptr;
    OVERLAPPED Overlapped{};
    void* Buffer = nullptr;  // user memory, so that the system fills it directly
    std::u16string Path;
    bool Subtree = false;
    bool Armed = false;
};

namespace {

// Used both as the VirtualAlloc size and as the length passed to ReadDirectoryChangesW, so the two
// always match.
constexpr DWORD kWatchBufferSize = 64 * 1024;
// Names, attributes, size and last-write changes are reported; creation time, last access and
// security changes are not watched.
constexpr DWORD kWatchFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                               FILE_NOTIFY_CHANGE_LAST_WRITE;
// The read size for type, copy and read.
constexpr size_t kChunk = 64 * 1024;

// Reinterprets char16_t as WCHAR, both 16-bit here; the pointer lives only as long as the string
// it came from.
LPCWSTR W(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

// Lowercases ASCII letters so that command names and switches match in any case.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// 1234567 as "1,234,567".
std::string Grouped(uint64_t value) {
    // A comma goes before digit i when the digits left, counting i, are a multiple of three. For
    // 1234567 (7 digits) that happens at i=1 and i=4, giving "1,234,567"; 999 and 0 get no comma.
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            out.push_back(',');
        }
        out.push_back(digits[i]);
    }
    return out;
}

// A FILETIME as "YYYY-MM-DD  HH:MM" (UTC).
std::string When(const FILETIME& time) {
    // A FILETIME counts 100 ns ticks since 1601; kUnixEpoch is the tick count at 1970-01-01.
    // Subtracting it and dividing by 10^7 gives Unix seconds, so kUnixEpoch + 864000000000 prints
    // "1970-01-02  00:00". Times at or before 1970 print as the epoch.
    uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
    constexpr uint64_t kUnixEpoch = 116444736000000000ull;
    time_t seconds = ticks > kUnixEpoch ? static_cast<time_t>((ticks - kUnixEpoch) / 10000000) : 0;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d  %H:%M", &parts);
    return text;
}

// Any action not listed prints as "changed".
const char* ActionName(DWORD action) {
    switch (action) {
    case FILE_ACTION_ADDED: return "added";
    case FILE_ACTION_REMOVED: return "removed";
    case FILE_ACTION_MODIFIED: return "modified";
    case FILE_ACTION_RENAMED_OLD_NAME: return "renamed from";
    case FILE_ACTION_RENAMED_NEW_NAME: return "renamed to";
    default: return "changed";
    }
}

// Callers strip these five characters to get the host path.
bool HasHostPrefix(const std::string& name) {
    return name.rfind("host:", 0) == 0;
}

// A source or a destination of copy: a file of the volume or of the host.
class Endpoint {
public:
    ~Endpoint() { Close(); }
    bool OpenVolume(const std::u16string& path, bool write) {
        // A destination is opened exclusively and created or truncated; a source shares reading
        // only, so the open fails while another handle has the file open for writing.
        volume_ = CreateFileW(W(path), write ? GENERIC_WRITE : GENERIC_READ, write ? 0 : FILE_SHARE_READ, nullptr,
                              write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return volume_ != INVALID_HANDLE_VALUE;
    }
    bool OpenHost(const std::string& path, bool write) {
        // The mode 0644 applies only when the file is created.
        host_ = open(path.c_str(), write ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644);
        return host_ >= 0;
    }
    // Bytes read (0 at the end), or -1.
    ssize_t Read(char* buffer, size_t length) {
        if (host_ >= 0) {
            return read(host_, buffer, length);
        }
        DWORD got = 0;
        // The length fits a DWORD because callers pass at most kChunk.
        return ReadFile(volume_, buffer, static_cast<DWORD>(length), &got, nullptr) ? static_cast<ssize_t>(got) : -1;
    }
    bool Write(const char* data, size_t length) {
        if (host_ >= 0) {
            // A POSIX write may be partial, so the loop continues until every byte is out; 0 or -1
            // fails.
            while (length > 0) {
                ssize_t put = write(host_, data, length);
                if (put <= 0) {
                    return false;
                }
                data += put;
                length -= static_cast<size_t>(put);
            }
            return true;
        }
        DWORD put = 0;
        // A short volume write counts as a failure.
        return WriteFile(volume_, data, static_cast<DWORD>(length), &put, nullptr) && put == length;
    }
    bool Close() {
        bool ok = true;
        if (host_ >= 0) {
            ok = close(host_) == 0;
            host_ = -1;
        }
        if (volume_ != INVALID_HANDLE_VALUE) {
            // Only one handle is open at a time, so the result reflects whichever one was closed.
            ok = CloseHandle(volume_) != FALSE;
            volume_ = INVALID_HANDLE_VALUE;
        }
        return ok;
    }

private:
    int host_ = -1;
    HANDLE volume_ = INVALID_HANDLE_VALUE;
};

}  // namespace

// A double quote toggles quoting and is dropped, so `copy "a b" c` gives copy, a b, c; `""` yields
// an empty word, and an unclosed quote runs to the end of the line. '\r' separates words, so lines
// ending in CRLF split the same.
std::vector<std::string> SplitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word.push_back(c);
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// The current directory starts at the root with a trailing backslash, e.g. "M:\".
Shell::Shell(std::u16string root, std::FILE* out) : root_(std::move(root)), current_(root_ + u"\\"), out_(out) {}

Shell::~Shell() {
    // Watches are ended first, each cancelling and waiting for its pending request, and then the
    // open handles are closed.
    for (auto& [number, watch] : watches_) {
        EndWatch(*watch);
    }
    for (auto& [number, handle] : handles_) {
        CloseHandle(handle.Handle);
    }
}

int Shell::Run(std::istream& in, bool interactive) {
    std::string line;
    for (;;) {
        std::string prompt = Utf8(current_) + ">";
        if (interactive) {
            std::fprintf(out_, "%s ", prompt.c_str());
            std::fflush(out_);
        }
        if (!std::getline(in, line)) {
            break;
        }
        // In scripted mode each non-blank line is echoed after its prompt, so the output reads
        // like a typed session.
        if (!interactive && !SplitWords(line).empty()) {
            std::fprintf(out_, "%s %s\n", prompt.c_str(), line.c_str());
        }
        Execute(line);
        // Changes are reported after every command, including failed ones.
        ReportChanges();
        std::fflush(out_);
        if (ExitRequested()) {
            return exitCode_;
        }
    }
    if (interactive) {
        std::fprintf(out_, "\n");
    }
    // End of input without exit: status 1 if any command failed.
    return failures_ == 0 ? 0 : 1;
}

bool Shell::Execute(const std::string& line) {
    Arguments args = SplitWords(line);
    // Blank lines, words starting with '#' and rem are skipped and are not counted as failures.
    if (args.empty() || args[0][0] == '#' || Lower(args[0]) == "rem") {
        return true;
    }
    std::string command = Lower(args[0]);
    bool ok;
    if (command == "dir" || command == "ls") ok = Dir(args);
    else if (command == "cd") ok = Cd(args);
    else if (command == "type" || command == "cat") ok = Type(args);
    else if (command == "copy") ok = Copy(args);
    else if (command == "del" || command == "erase") ok = Del(args);
    else if (command == "ren" || command == "rename") ok = Ren(args);
    else if (command == "move") ok = Move(args);
    else if (command == "mkdir" || command == "md") ok = MakeDir(args);
    else if (command == "rmdir" || command == "rd") ok = RemoveDir(args);
    else if (command == "attrib") ok = Attrib(args);
    else if (command == "vol") ok = Vol(args);
    else if (command == "open") ok = Open(args);
    else if (command == "close") ok = Close(args);
    else if (command == "write") ok = Write(args, line);
    else if (command == "read") ok = Read(args);
    else if (command == "handles") ok = Handles(args);
    else if (command == "watch") ok = StartWatch(args);
    else if (command == "unwatch") ok = StopWatch(args);
    else if (command == "help" || command == "?") ok = Help(args);
    else if (command == "echo") {
        // The text after "echo" is kept verbatim, with its quotes and inner spacing: leading
        // blanks are skipped, then the four command letters, then the blanks after them. So "
        // echo  a  b" prints "a  b".
        size_t at = line.find_first_not_of(" \t", line.find_first_not_of(" \t") + 4);
        std::fprintf(out_, "%s\n", at == std::string::npos ? "" : line.substr(at).c_str());
        ok = true;
    } else if (command == "exit" || command == "quit") {
        // exit with no code gives 1 if an earlier command failed; a non-numeric code becomes 0
        // through atoi.
        exitCode_ = args.size() > 1 ? std::atoi(args[1].c_str()) : (failures_ == 0 ? 0 : 1);
        ok = true;
    } else {
        std::fprintf(out_, "'%s' is not a command of this shell; type help for the list.\n", args[0].c_str());
        ok = false;
    }
    if (!ok) {
        // Every failed command adds one, so exit and end of input return 1 after any failure.
        failures_++;
    }
    return ok;
}

// Returns false so that return Fail(...) both reports the error and marks the command failed.
bool Shell::Fail(const std::string& what, DWORD error) {
    std::fprintf(out_, "%s: %s\n", what.c_str(), DescribeWin32Error(error).c_str());
    return false;
}

bool Shell::Usage(const std::string& text) {
    std::fprintf(out_, "The syntax of the command is incorrect. Usage: %s\n", text.c_str());
    return false;
}

// "X:" becomes "X:\", and "X:..." is kept as is; "\\..." is kept whole; a leading "\" or "/" is
// taken from the volume root; anything else is appended to the current directory. With current
// "M:\docs", "a.txt" gives "M:\docs\a.txt" and "\b" gives "M:\b". "." and ".." are left for the
// system.
std::u16string Shell::Resolve(const std::string& name) const {
    std::u16string text = Utf16(name);
    if (text.size() >= 2 && text[1] == u':') {
        return text.size() == 2 ? text + u"\\" : text;
    }
    if (text.rfind(u"\\\\", 0) == 0) {
        return text;
    }
    if (!text.empty() && (text[0] == u'\\' || text[0] == u'/')) {
        return root_ + text;
    }
    std::u16string path = current_;
    if (path.back() != u'\\') {
        path.push_back(u'\\');
    }
    return path + text;
}

std::string Shell::Show(const std::u16string& path) const {
    return Utf8(path);
}

bool Shell::IsDirectory(const std::u16string& path) const {
    DWORD attributes = GetFileAttributesW(W(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Shell::Dir(const Arguments& args) {
    // With no argument the current directory is listed, replacing the "." that was resolved.
    std::u16string path = Resolve(args.size() > 1 ? args[1] : ".");
    if (args.size() <= 1) {
        path = current_;
    }
    std::u16string pattern = path;
    bool wildcard = path.find_first_of(u"*?") != std::u16string::npos;
    if (!wildcard) {
        if (IsDirectory(path)) {
            // A directory gets "\*" appended; a plain file path is the pattern itself, so dir of
            // one file lists that file alone.
            pattern = path + (path.back() == u'\\' ? u"*" : u"\\*");
        }
    } else {
        // With a wildcard, path keeps only the directory part with its trailing backslash, for the
        // header and the empty-directory test.
        path = path.substr(0, path.rfind(u'\\') + 1);
    }
    std::u16string rootPath = root_ + u"\\";
    WCHAR label[64] = {};
    DWORD serial = 0;
    // The volume header is optional: a failure here is not reported.
    if (GetVolumeInformationW(W(rootPath), label, 64, &serial, nullptr, nullptr, nullptr, 0)) {
        std::u16string labelText(reinterpret_cast<const char16_t*>(label));
        std::fprintf(out_, " Volume in %s is %s\n", Utf8(root_).c_str(), Utf8(labelText).c_str());
        // The serial is shown as two 16-bit hex halves: 0x12AB34CD prints "12AB-34CD".
        std::fprintf(out_, " Volume Serial Number is %04X-%04X\n", serial >> 16, serial & 0xFFFF);
    }
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW(W(pattern), &found);
    DWORD error = find == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    // A directory without entries (the root holds no "." or "..") lists nothing: that is no failure.
    bool empty = error == ERROR_FILE_NOT_FOUND && IsDirectory(path);
    if (find == INVALID_HANDLE_VALUE && !empty) {
        return Fail("dir " + Show(pattern), error);
    }
    std::fprintf(out_, "\n Directory of %s\n\n", Show(path).c_str());
    if (empty) {
        std::fprintf(out_, "File Not Found\n");
        return true;
    }
    uint64_t files = 0, directories = 0, bytes = 0;
    do {
        std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
        uint64_t size = (uint64_t{found.nFileSizeHigh} << 32) | found.nFileSizeLow;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            directories++;
            std::fprintf(out_, "%s    <DIR>          %s\n", When(found.ftLastWriteTime).c_str(), Utf8(name).c_str());
        } else {
            files++;
            bytes += size;
            std::fprintf(out_, "%s    %14s %s\n", When(found.ftLastWriteTime).c_str(), Grouped(size).c_str(),
                         Utf8(name).c_str());
        }
    } while (FindNextFileW(find, &found));
    // Read straight after the loop, before FindClose can change the last error.
    DWORD end = GetLastError();
    FindClose(find);
    std::fprintf(out_, "%16s File(s) %14s bytes\n", std::to_string(files).c_str(), Grouped(bytes).c_str());
    ULARGE_INTEGER freeBytes{};
    // The Dir(s) line appears only when the free-space query succeeds.
    if (GetDiskFreeSpaceExW(W(rootPath), &freeBytes, nullptr, nullptr)) {
        std::fprintf(out_, "%16s Dir(s)  %14s bytes free\n", std::to_string(directories).c_str(),
                     Grouped(freeBytes.QuadPart).c_str());
    }
    // The listing and totals are printed even when enumeration stopped early; the error is
    // reported after them.
    if (end != ERROR_NO_MORE_FILES) {
        return Fail("dir", end);
    }
    return true;
}

bool Shell::Cd(const Arguments& args) {
    if (args.size() < 2) {
        std::fprintf(out_, "%s\n", Show(current_).c_str());
        return true;
    }
    std::u16string path = Resolve(args[1]);
    // Opening the directory checks that it exists and can be listed.
    HANDLE directory = CreateFileW(W(path), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) {
        return Fail("cd " + Show(path), GetLastError());
    }
    CloseHandle(directory);
    // The open uses backup semantics, which succeeds on plain files too, so directoryhood is
    // checked separately.
    if (!IsDirectory(path)) {
        return Fail("cd " + Show(path), ERROR_DIRECTORY);
    }
    // The name as the system would collapse it: "." and ".." components go.
    std::vector<std::u16string> parts;
    // Collapsing by components: current "M:\a" with "..\b" resolves to "M:\a\..\b", so rest
    // "\a\..\b" gives parts [a], then ".." pops it, then [b], and the result is "M:\b". ".." at
    // the root stays at the root.
    std::u16string rest = path.substr(root_.size());
    size_t at = 0;
    while (at <= rest.size()) {
        size_t next = rest.find_first_of(u"\\/", at);
        std::u16string part = rest.substr(at, next == std::u16string::npos ? std::u16string::npos : next - at);
        if (part == u"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        if (next == std::u16string::npos) {
            break;
        }
        at = next + 1;
    }
    current_ = root_;
    for (const auto& part : parts) {
        current_ += u"\\" + part;
    }
    // Only the root keeps a trailing backslash ("M:\"); deeper paths have none.
    if (parts.empty()) {
        current_ += u"\\";
    }
    return true;
}

bool Shell::Type(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("type path");
    }
    std::u16string path = Resolve(args[1]);
    // Sharing write access lets a file that is held open for writing, e.g. by open, still be
    // printed.
    HANDLE file = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return Fail("type " + Show(path), GetLastError());
    }
    std::vector<char> buffer(kChunk);
    bool ok = true;
    bool endsWithNewline = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            ok = Fail("type " + Show(path), GetLastError());
            break;
        }
        if (got == 0) {
            break;
        }
        std::fwrite(buffer.data(), 1, got, out_);
        // The last byte is tracked so the next prompt starts on its own line; an empty file adds
        // no newline since the flag starts true.
        endsWithNewline = buffer[got - 1] == '\n';
    }
    if (!endsWithNewline) {
        std::fprintf(out_, "\n");
    }
    CloseHandle(file);
    return ok;
}

bool Shell::Copy(const Arguments& args) {
    if (args.size() != 3) {
        return Usage("copy source destination (host files as host:/path)");
    }
    Endpoint source, destination;
    std::string sourceName, destinationName;
    std::u16string sourcePath;
    if (HasHostPrefix(args[1])) {
        sourceName = args[1].substr(5);
        if (!source.OpenHost(sourceName, false)) {
            std::fprintf(out_, "copy: the host file %s cannot be read: %s\n", sourceName.c_str(), std::strerror(errno));
            return false;
        }
    } else {
        sourcePath = Resolve(args[1]);
        sourceName = Show(sourcePath);
        if (!source.OpenVolume(sourcePath, false)) {
            return Fail("copy " + sourceName, GetLastError());
        }
    }
    // The base name follows the last '/' for a host source and the last '\' for a volume source;
    // with no separator, npos + 1 wraps to 0 and the whole name is kept. "host:/tmp/a.txt" gives
    // "a.txt".
    std::string base = sourceName.substr(sourceName.find_last_of(HasHostPrefix(args[1]) ? "/" : "\\") + 1);
    if (HasHostPrefix(args[2])) {
        destinationName = args[2].substr(5);
        // A host destination that is empty or ends in '/' takes the source's base name:
        // "host:/tmp/" with source a.txt writes "/tmp/a.txt".
        if (destinationName.empty() || destinationName.back() == '/') {
            destinationName += base;
        }
        if (!destination.OpenHost(destinationName, true)) {
            std::fprintf(out_, "copy: the host file %s cannot be written: %s\n", destinationName.c_str(),
                         std::strerror(errno));
            return false;
        }
    } else {
        std::u16string path = Resolve(args[2]);
        // A volume directory as destination gets the base name appended.
        if (IsDirectory(path)) {
            path += (path.back() == u'\\' ? u"" : u"\\") + Utf16(base);
        }
        destinationName = Show(path);
        if (!destination.OpenVolume(path, true)) {
            return Fail("copy to " + destinationName, GetLastError());
        }
    }
    std::vector<char> buffer(kChunk);
    for (;;) {
        ssize_t got = source.Read(buffer.data(), buffer.size());
        if (got < 0) {
            // Host read failures have no Win32 code and are reported as ERROR_READ_FAULT; writes
            // use ERROR_WRITE_FAULT in the same way.
            return HasHostPrefix(args[1]) ? Fail("copy: reading " + sourceName, ERROR_READ_FAULT)
                                          : Fail("copy: reading " + sourceName, GetLastError());
        }
        if (got == 0) {
            break;
        }
        if (!destination.Write(buffer.data(), static_cast<size_t>(got))) {
            return HasHostPrefix(args[2]) ? Fail("copy: writing " + destinationName, ERROR_WRITE_FAULT)
                                          : Fail("copy: writing " + destinationName, GetLastError());
        }
    }
    // Only the destination's close is checked; the source is closed by its destructor.
    if (!destination.Close()) {
        return Fail("copy: closing " + destinationName, GetLastError());
    }
    std::fprintf(out_, "        1 file(s) copied.\n");
    return true;
}

bool Shell::Del(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("del path");
    }
    std::u16string path = Resolve(args[1]);
    if (!DeleteFileW(W(path))) {
        return Fail("del " + Show(path), GetLastError());
    }
    return true;
}

bool Shell::Ren(const Arguments& args) {
    if (args.size() != 3) {
        return Usage("ren path newname");
    }
    // The new name must be a bare name; a path goes through move instead.
    if (args[2].find_first_of("\\/:") != std::string::npos) {
        return Usage("ren path newname (the new name is a name in the same directory; use move for a path)");
    }
    std::u16string path = Resolve(args[1]);
    // The new name replaces the last component: "M:\a\old.txt" renamed to new.txt becomes
    // "M:\a\new.txt". Flags 0 refuse to replace an existing file.
    std::u16string target = path.substr(0, path.find_last_of(u"\\/") + 1) + Utf16(args[2]);
    if (!MoveFileExW(W(path), W(target), 0)) {
        return Fail("ren " + Show(path) + " " + args[2], GetLastError());
    }
    return true;
}

bool Shell::Move(const Arguments& args) {
    // /y is recognised only as the first of three arguments.
    bool replace = args.size() == 4 && Lower(args[1]) == "/y";
    if (args.size() != (replace ? 4u : 3u)) {
        return Usage("move [/y] source destination");
    }
    std::u16string from = Resolve(args[replace ? 2 : 1]);
    std::u16string to = Resolve(args[replace ? 3 : 2]);
    // Moving onto a directory moves the source into it under its own name.
    if (IsDirectory(to)) {
        to += (to.back() == u'\\' ? u"" : u"\\") + from.substr(from.find_last_of(u"\\/") + 1);
    }
    if (!MoveFileExW(W(from), W(to), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        return Fail("move " + Show(from) + " " + Show(to), GetLastError());
    }
    std::fprintf(out_, "        1 file(s) moved.\n");
    return true;
}

bool Shell::MakeDir(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("mkdir path");
    }
    std::u16string path = Resolve(args[1]);
    if (!CreateDirectoryW(W(path), nullptr)) {
        return Fail("mkdir " + Show(path), GetLastError());
    }
    return true;
}

bool Shell::RemoveDir(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("rmdir path");
    }
    std::u16string path = Resolve(args[1]);
    if (!RemoveDirectoryW(W(path))) {
        return Fail("rmdir " + Show(path), GetLastError());
    }
    return true;
}

bool Shell::Attrib(const Arguments& args) {
    DWORD set = 0, clear = 0;
    std::string name;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() == 2 && (arg[0] == '+' || arg[0] == '-')) {
            DWORD bit = 0;
            switch (std::tolower(static_cast<unsigned char>(arg[1]))) {
            case 'r': bit = FILE_ATTRIBUTE_READONLY; break;
            case 'h': bit = FILE_ATTRIBUTE_HIDDEN; break;
            case 's': bit = FILE_ATTRIBUTE_SYSTEM; break;
            case 'a': bit = FILE_ATTRIBUTE_ARCHIVE; break;
            default: return Usage("attrib [+r|-r|+h|-h|+s|-s|+a|-a]... path");
            }
            (arg[0] == '+' ? set : clear) |= bit;
        } else if (name.empty()) {
            name = arg;
        } else {
            return Usage("attrib [+r|-r|+h|-h|+s|-s|+a|-a]... path");
        }
    }
    if (name.empty()) {
        return Usage("attrib [+r|-r|+h|-h|+s|-s|+a|-a]... path");
    }
    std::u16string path = Resolve(name);
    DWORD attributes = GetFileAttributesW(W(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return Fail("attrib " + Show(path), GetLastError());
    }
    if (set != 0 || clear != 0) {
        HANDLE file = CreateFileW(W(path), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return Fail("attrib " + Show(path), GetLastError());
        }
        FILE_BASIC_INFO basic{};  // zero times: left as they are
        basic.FileAttributes = (attributes | set) & ~clear;
        // In FILE_BASIC_INFO, zero attributes means "leave them unchanged", so clearing every bit
        // must be sent as FILE_ATTRIBUTE_NORMAL.
        if (basic.FileAttributes == 0) {
            basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        BOOL ok = SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
        // Taken before CloseHandle can overwrite it.
        DWORD error = GetLastError();
        CloseHandle(file);
        if (!ok) {
            return Fail("attrib " + Show(path), error);
        }
        return true;
    }
    // Columns in cmd's attrib layout: A, then S, H and R, then the path.
    std::fprintf(out_, "%c    %c%c%c   %s%s\n", (attributes & FILE_ATTRIBUTE_ARCHIVE) ? 'A' : ' ',
                 (attributes & FILE_ATTRIBUTE_SYSTEM) ? 'S' : ' ', (attributes & FILE_ATTRIBUTE_HIDDEN) ? 'H' : ' ',
                 (attributes & FILE_ATTRIBUTE_READONLY) ? 'R' : ' ', Show(path).c_str(),
                 (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "  <DIR>" : "");
    return true;
}

bool Shell::Vol(const Arguments&) {
    std::u16string rootPath = root_ + u"\\";
    WCHAR label[64] = {}, system[64] = {};
    DWORD serial = 0, longest = 0, flags = 0;
    if (!GetVolumeInformationW(W(rootPath), label, 64, &serial, &longest, &flags, system, 64)) {
        return Fail("vol " + Show(rootPath), GetLastError());
    }
    ULARGE_INTEGER available{}, total{}, freeBytes{};
    if (!GetDiskFreeSpaceExW(W(rootPath), &available, &total, &freeBytes)) {
        return Fail("vol " + Show(rootPath), GetLastError());
    }
    std::fprintf(out_, " Volume in %s is %s\n Volume Serial Number is %04X-%04X\n File system %s, names up to %u "
                       "characters, flags 0x%08X\n %s bytes total, %s bytes free\n",
                 Utf8(root_).c_str(), Utf8(reinterpret_cast<const char16_t*>(label)).c_str(), serial >> 16,
                 serial & 0xFFFF, Utf8(reinterpret_cast<const char16_t*>(system)).c_str(), longest, flags,
                 Grouped(total.QuadPart).c_str(), Grouped(freeBytes.QuadPart).c_str());
    return true;
}

bool Shell::Open(const Arguments& args) {
    static const char* kUsage =
        "open path [/access:r|w|rw|d...] [/share:none|r|w|d...] [/disp:open|new|always|create|truncate]";
    std::string name;
    // Defaults: read-write access, read-write sharing, and the file must exist.
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD disposition = OPEN_EXISTING;
    std::string accessText = "rw", shareText = "rw";
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = Lower(args[i]);
        // "none" gives no bits; otherwise each r, w or d adds its bit, and any other letter or an
        // empty value fails. "/access:rd" gives GENERIC_READ|DELETE.
        auto letters = [&](const std::string& text, DWORD read, DWORD write, DWORD del, DWORD& bits) {
            bits = 0;
            if (text == "none") {
                return true;
            }
            for (char c : text) {
                if (c == 'r') bits |= read;
                else if (c == 'w') bits |= write;
                else if (c == 'd') bits |= del;
                else return false;
            }
            return !text.empty();
        };
        if (arg.rfind("/access:", 0) == 0) {
            accessText = arg.substr(8);
            if (!letters(accessText, GENERIC_READ, GENERIC_WRITE, DELETE, access)) {
                return Usage(kUsage);
            }
        } else if (arg.rfind("/share:", 0) == 0) {
            shareText = arg.substr(7);
            if (!letters(shareText, FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE, share)) {
                return Usage(kUsage);
            }
        } else if (arg.rfind("/disp:", 0) == 0) {
            std::string value = arg.substr(6);
            if (value == "open") disposition = OPEN_EXISTING;
            else if (value == "new") disposition = CREATE_NEW;
            else if (value == "always") disposition = OPEN_ALWAYS;
            else if (value == "create") disposition = CREATE_ALWAYS;
            else if (value == "truncate") disposition = TRUNCATE_EXISTING;
            else return Usage(kUsage);
        } else if (name.empty() && arg[0] != '/') {
            // The path is the first argument not starting with '/', kept in its original case.
            name = args[i];
        } else {
            return Usage(kUsage);
        }
    }
    if (name.empty()) {
        return Usage(kUsage);
    }
    std::u16string path = Resolve(name);
    // Backup semantics allow directories to be opened as well.
    HANDLE handle = CreateFileW(W(path), access, share, nullptr, disposition, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return Fail("open " + Show(path), GetLastError());
    }
    // After a successful CreateFileW with OPEN_ALWAYS or CREATE_ALWAYS, ERROR_ALREADY_EXISTS tells
    // whether the file was already there; only those two dispositions print the suffix.
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    // Numbers increase and are never reused after close.
    int number = nextHandle_++;
    std::string description = "access " + accessText + ", share " + shareText;
    handles_[number] = {handle, path, description};
    std::fprintf(out_, "handle %d: %s (%s)%s\n", number, Show(path).c_str(), description.c_str(),
                 (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) ? (existed ? ", opened" : ", created")
                                                                             : "");
    return true;
}

bool Shell::Close(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("close N");
    }
    // A non-numeric N is read as 0 by atoi.
    auto found = handles_.find(std::atoi(args[1].c_str()));
    if (found == handles_.end()) {
        return Fail("close " + args[1], ERROR_INVALID_HANDLE);
    }
    BOOL ok = CloseHandle(found->second.Handle);
    // The error is taken before the entry is erased; the entry goes even if CloseHandle fails.
    DWORD error = GetLastError();
    handles_.erase(found);
    return ok ? true : Fail("close " + args[1], error);
}

bool Shell::Write(const Arguments& args, const std::string& line) {
    if (args.size() < 3) {
        return Usage("write N text");
    }
    auto found = handles_.find(std::atoi(args[1].c_str()));
    if (found == handles_.end()) {
        return Fail("write " + args[1], ERROR_INVALID_HANDLE);
    }
    // The text is the rest of the line after the handle's number.
    size_t at = line.find(args[1], line.find_first_not_of(" \t") + 5) + args[1].size();
    at = line.find_first_not_of(" \t", at);
    // Every write ends with a newline.
    std::string text = line.substr(at) + "\n";
    DWORD put = 0;
    if (!WriteFile(found->second.Handle, text.data(), static_cast<DWORD>(text.size()), &put, nullptr)) {
        return Fail("write " + args[1], GetLastError());
    }
    std::fprintf(out_, "%u bytes written\n", put);
    return true;
}

bool Shell::Read(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("read N");
    }
    auto found = handles_.find(std::atoi(args[1].c_str()));
    if (found == handles_.end()) {
        return Fail("read " + args[1], ERROR_INVALID_HANDLE);
    }
    std::vector<char> buffer(kChunk);
    DWORD got = 0;
    // A single read of up to kChunk bytes from the handle's current position; at end of file it
    // prints an empty line and "0 bytes read".
    if (!ReadFile(found->second.Handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return Fail("read " + args[1], GetLastError());
    }
    std::fwrite(buffer.data(), 1, got, out_);
    if (got == 0 || buffer[got - 1] != '\n') {
        std::fprintf(out_, "\n");
    }
    std::fprintf(out_, "%u bytes read\n", got);
    return true;
}

bool Shell::Handles(const Arguments&) {
    for (const auto& [number, handle] : handles_) {
        std::fprintf(out_, "handle %d: %s (%s)\n", number, Show(handle.Path).c_str(), handle.Description.c_str());
    }
    for (const auto& [number, watch] : watches_) {
        std::fprintf(out_, "watch %d: %s%s\n", number, Show(watch->Path).c_str(), watch->Subtree ? " and below" : "");
    }
    return true;
}

bool Shell::Arm(Watch& watch) {
    // The event is reset and the OVERLAPPED zeroed before every request; ERROR_IO_PENDING is the
    // usual asynchronous success, and a synchronous success arms as well.
    ResetEvent(watch.Event);
    watch.Overlapped = OVERLAPPED{};
    watch.Overlapped.hEvent = watch.Event;
    DWORD ignored = 0;
    if (!ReadDirectoryChangesW(watch.Directory, watch.Buffer, kWatchBufferSize, watch.Subtree, kWatchFilter, &ignored,
                               &watch.Overlapped, nullptr) &&
        GetLastError() != ERROR_IO_PENDING) {
        watch.Armed = false;
        return false;
    }
    watch.Armed = true;
    return true;
}

void Shell::EndWatch(Watch& watch) {
    if (watch.Armed) {
        // Cancels and then waits for completion, so the system no longer writes into Buffer or
        // Overlapped before they are freed below.
        CancelIoEx(watch.Directory, &watch.Overlapped);
        DWORD ignored = 0;
        GetOverlappedResult(watch.Directory, &watch.Overlapped, &ignored, TRUE);
        watch.Armed = false;
    }
    if (watch.Directory != INVALID_HANDLE_VALUE) {
        CloseHandle(watch.Directory);
        watch.Directory = INVALID_HANDLE_VALUE;
    }
    if (watch.Event != nullptr) {
        CloseHandle(watch.Event);
        watch.Event = nullptr;
    }
    if (watch.Buffer != nullptr) {
        VirtualFree(watch.Buffer, 0, MEM_RELEASE);
        watch.Buffer = nullptr;
    }
}

bool Shell::StartWatch(const Arguments& args) {
    // /s is recognised only as the first of two arguments.
    bool subtree = args.size() == 3 && Lower(args[1]) == "/s";
    if (args.size() != (subtree ? 3u : 2u)) {
        return Usage("watch [/s] directory");
    }
    auto watch = std::make_unique<Watch>();
    watch->Path = Resolve(args.back());
    watch->Subtree = subtree;
    watch->Directory = CreateFileW(W(watch->Path), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch->Directory == INVALID_HANDLE_VALUE) {
        return Fail("watch " + Show(watch->Path), GetLastError());
    }
    watch->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    watch->Buffer = VirtualAlloc(nullptr, kWatchBufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (watch->Event == nullptr || watch->Buffer == nullptr || !Arm(*watch)) {
        // The error is taken before EndWatch closes handles; any resource already made is released
        // there.
        DWORD error = GetLastError();
        EndWatch(*watch);
        return Fail("watch " + Show(watch->Path), error);
    }
    // A number is taken only once the watch is armed.
    int number = nextWatch_++;
    std::fprintf(out_, "watch %d: %s%s\n", number, Show(watch->Path).c_str(), subtree ? " and below" : "");
    watches_[number] = std::move(watch);
    return true;
}

bool Shell::StopWatch(const Arguments& args) {
    if (args.size() != 2) {
        return Usage("unwatch N");
    }
    auto found = watches_.find(std::atoi(args[1].c_str()));
    if (found == watches_.end()) {
        return Fail("unwatch " + args[1], ERROR_INVALID_HANDLE);
    }
    EndWatch(*found->second);
    watches_.erase(found);
    return true;
}

void Shell::ReportChanges() {
    if (watches_.empty()) {
        return;
    }
    // A change reaches the watch as the system completes the request that made it; what the
    // service still does for the command is done once every thread of the machine waits.
    platform::clock::WaitForIdle();
    for (auto& [number, watch] : watches_) {
        // Loops while the request has completed: records are printed and the watch is re-armed
        // each time, until a request is left pending.
        while (watch->Armed && HasOverlappedIoCompleted(&watch->Overlapped)) {
            DWORD bytes = 0;
            if (!GetOverlappedResult(watch->Directory, &watch->Overlapped, &bytes, FALSE)) {
                DWORD error = GetLastError();
                watch->Armed = false;
                Fail("watch " + std::to_string(number), error);
                break;
            }
            // Zero bytes on success means the buffer overflowed and the changes were not kept.
            if (bytes == 0) {
                std::fprintf(out_, "watch %d: too many changes to list; list the directory again\n", number);
            }
            auto* base = static_cast<const uint8_t*>(watch->Buffer);
            // kFixed is the header before FileName; each record must fit within bytes before it is
            // read, so a truncated record ends the walk.
            constexpr size_t kFixed = offsetof(FILE_NOTIFY_INFORMATION, FileName);
            for (size_t at = 0; bytes != 0 && at + kFixed <= bytes;) {
                auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
                if (at + kFixed + record->FileNameLength > bytes) {
                    break;
                }
                // FileNameLength counts bytes, so halving gives UTF-16 units; the name has no
                // terminator.
                std::u16string name(reinterpret_cast<const char16_t*>(record->FileName), record->FileNameLength / 2);
                std::u16string full = watch->Path + (watch->Path.back() == u'\\' ? u"" : u"\\") + name;
                std::fprintf(out_, "watch %d: %s %s\n", number, ActionName(record->Action), Show(full).c_str());
                // A NextEntryOffset of 0 marks the last record.
                if (record->NextEntryOffset == 0) {
                    break;
                }
                at += record->NextEntryOffset;
            }
            // If re-arming fails, Arm has cleared Armed, which ends the while loop.
            if (!Arm(*watch)) {
                Fail("watch " + std::to_string(number), GetLastError());
            }
        }
    }
}

bool Shell::Help(const Arguments&) {
    // Describes every command Execute accepts except its aliases, rem and comments.
    std::fprintf(out_,
                 "dir [path]               list a directory\n"
                 "cd [path]                show or change the current directory\n"
                 "type path                print a file\n"
                 "copy src dst             copy a file; host files are written host:/path\n"
                 "del path                 delete a file\n"
                 "ren path newname         rename within the directory (never over a file)\n"
                 "move [/y] src dst        move or rename; /y replaces an existing file\n"
                 "mkdir path, rmdir path   make or remove a directory\n"
                 "attrib [+r|-r|+h|-h|+s|-s|+a|-a]... path\n"
                 "                         show or change attributes\n"
                 "vol                      describe the volume\n"
                 "open path [/access:r|w|rw|d...] [/share:none|r|w|d...] [/disp:open|new|always|create|truncate]\n"
                 "                         open a file and keep the handle\n"
                 "write N text, read N     write a line through a handle, read through it\n"
                 "close N, handles         close a handle, list what is open and watched\n"
                 "watch [/s] dir           report changes in a directory after each command\n"
                 "unwatch N                stop watching\n"
                 "echo text                print text\n"
                 "exit [code]              leave the shell\n");
    return true;
}

}  // namespace vintafs::cli
