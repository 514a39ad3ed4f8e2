// A small command shell on the simulated machine: each command is the Win32 calls a Windows
// program would make on the volume, and each failure shows the Win32 error it got, so that a person
// sees the volume's Windows semantics (share modes, delete and rename rules, change notification)
// for themselves.
//
// Commands (names are volume paths, absolute "M:\a\b" or relative to the current directory):
//   dir [path]            list a directory (FindFirstFileW / FindNextFileW)
//   cd [path]             show or change the current directory
//   type path             print a file
//   copy src dst          copy a file; either side may be a host file written "host:/path"
//   del path              DeleteFileW
//   ren path newname      MoveFileExW within the directory, never over an existing file
//   move [/y] src dst     MoveFileExW; /y replaces an existing file
//   mkdir path, rmdir path
//   attrib [+r|-r|+h|-h|+s|-s|+a|-a]... path
//   echo text             print text (for scripts)
//   vol                   the volume's label, serial number, file system and space
//   open path [/access:r|w|rw|d...] [/share:none|r|w|d...] [/disp:open|new|always|create|truncate]
//                         CreateFileW, keeping the handle; prints its number
//   write N text, read N, close N, handles
//   watch [/s] path       ReadDirectoryChangesW on the directory; changes are printed after each
//                         command as they arrive; unwatch N stops it
//   help, exit [code]
//
// Paths reach the system only through the client calls: nothing here goes through a host shell,
// and host files are only those named with "host:" on the command line.
#pragma once

#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/win32.h"

namespace vintafs::cli {

class Shell {
public:
    // `root` is the volume's root ("M:" or "\\server\share"); the current directory starts there.
    // Runs in the calling thread's process (the caller sets it).
    Shell(std::u16string root, std::FILE* out);
    ~Shell();  // closes the handles and ends the watches
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Reads commands from `in` until its end or "exit". With `interactive` a prompt is shown;
    // otherwise each command is echoed after the prompt so that a transcript shows what ran.
    // Returns the exit code: exit's, else 0 when every command succeeded and 1 when one failed.
    int Run(std::istream& in, bool interactive);

    // Runs one command line; false when it failed.
    bool Execute(const std::string& line);
    bool ExitRequested() const { return exitCode_ >= 0; }

    // Prints the changes the watches saw (waits for the machine to settle first).
    void ReportChanges();

private:
    struct Watch;
    using Arguments = std::vector<std::string>;

    bool Fail(const std::string& what, DWORD error);
    bool Usage(const std::string& text);
    std::u16string Resolve(const std::string& name) const;
    std::string Show(const std::u16string& path) const;
    bool IsDirectory(const std::u16string& path) const;

    bool Dir(const Arguments& args);
    bool Cd(const Arguments& args);
    bool Type(const Arguments& args);
    bool Copy(const Arguments& args);
    bool Del(const Arguments& args);
    bool Ren(const Arguments& args);
    bool Move(const Arguments& args);
    bool MakeDir(const Arguments& args);
    bool RemoveDir(const Arguments& args);
    bool Attrib(const Arguments& args);
    bool Vol(const Arguments& args);
    bool Open(const Arguments& args);
    bool Close(const Arguments& args);
    bool Write(const Arguments& args, const std::string& line);
    bool Read(const Arguments& args);
    bool Handles(const Arguments& args);
    bool StartWatch(const Arguments& args);
    bool StopWatch(const Arguments& args);
    bool Help(const Arguments& args);
    bool Arm(Watch& watch);
    void EndWatch(Watch& watch);

    std::u16string root_;
    std::u16string current_;
    std::FILE* out_;
    int exitCode_ = -1;
    int failures_ = 0;
    int nextHandle_ = 1;
    struct OpenHandle {
        HANDLE Handle;
        std::u16string Path;
        std::string Description;
    };
    std::map<int, OpenHandle> handles_;
    int nextWatch_ = 1;
    std::map<int, std::unique_ptr<Watch>> watches_;
};

// Splits a command line into words: blanks separate, double quotes group.
std::vector<std::string> SplitWords(const std::string& line);

}  // namespace vintafs::cli
