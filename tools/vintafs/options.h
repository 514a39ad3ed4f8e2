// The command line of vintafs: what a command asks for, or why it is not understood.
#pragma once

#include <string>
#include <vector>

#include "tools/vintafs/volume.h"

namespace vintafs::cli {

enum class Command { None, Help, Version, Mount, Shell };

struct CommandLine {
    Command What = Command::None;
    // For `mount` and `shell`: the volume.
    FsKind Kind = FsKind::Memory;
    std::string MirrorRoot;
    std::u16string MountPoint;      // empty: M: (none for a network volume)
    std::u16string NetworkShare;    // "\server\share"
    uint32_t TimeoutMs = 0;
    bool ReadOnly = false;
    unsigned Threads = 4;
    bool Debug = false;
    // For `mount`.
    std::string FuseDirectory;
    bool Foreground = false;
    // Set when the command line is not understood: what is wrong, for a person to read.
    std::string Error;
};

// Reads the arguments after the program's name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The text of --help.
std::string UsageText();

// The volume a command line asks for (TraceLog left null).
VolumeSettings SettingsFor(const CommandLine& line);

}  // namespace vintafs::cli
