// Parsing vintafs's command line.

#include "tools/vintafs/options.h"

#include <cctype>
#include <charconv>

#include "tools/vintafs/trace.h"

namespace vintafs::cli {
namespace {

// A whole decimal number within [low, high].
bool Number(const std::string& text, uint64_t low, uint64_t high, uint64_t& value) {
    // Requires a leading digit, so an empty string, a sign or leading blanks are rejected before
    // from_chars is called.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The parse must consume the whole text ("20000ms" fails), must not overflow, and must fall in
    // range; for --timeout "15000" passes and "14999" fails.
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// "X:" or "X:\" (a drive letter), or what names a folder: "\name", "\a\b" or "X:\a" (only the first
// can be had: the caller refuses the others with a reason).
bool MountPointLike(const std::string& text) {
    // Drive form: exactly "X:", or "X:" followed by a backslash; "X:foo" is rejected.
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') {
        return text.size() == 2 || text[2] == '\\';
    }
    // Folder form: a single leading backslash and at least one more character; "\" and "\\x" are
    // rejected.
    return text.size() > 1 && text[0] == '\\' && text[1] != '\\';
}

// "\server\share" (or "\\server\share"): two non-empty components.
bool ShareLike(std::string& text) {
    // Modifies the caller's string, so the stored share always has a single leading backslash:
    // "\\srv\sh" becomes "\srv\sh".
    if (text.rfind("\\\\", 0) == 0) {
        text.erase(0, 1);
    }
    // "\a\b" is the shortest share name possible, at four characters.
    if (text.size() < 4 || text[0] != '\\') {
        return false;
    }
    size_t second = text.find('\\', 1);
    // second > 1 makes the server name non-empty, second + 1 < size makes the share name
    // non-empty, and there may be no third backslash. "\srv\share" passes, while "\srv\" and
    // "\srv\share\x" fail.
    return second != std::string::npos && second > 1 && second + 1 < text.size() &&
           text.find('\\', second + 1) == std::string::npos;
}

}  // namespace

std::string UsageText() {
    return "Usage: vintafs COMMAND [OPTIONS]\n"
           "\n"
           "Runs a simulated Windows machine in this process with the VintaFS driver loaded, and serves a\n"
           "volume on it from a user-mode file system.\n"
           "\n"
           "Commands:\n"
           "  mount   serve a volume and expose it at a Linux directory (--fuse)\n"
           "  shell   serve a volume and run a command shell on it, commands read from standard input\n"
           "\n"
           "The volume (mount and shell):\n"
           "  --mem                  an empty in-memory volume (the default)\n"
           "  --mirror DIR           the host folder DIR as the volume\n"
           "  --hello                a read-only volume holding one file\n"
           "  X: | \\folder          where the volume is mounted (default M:): a drive letter, or a\n"
           "                         folder mount point of one name, which programs reach as \\\\.\\folder\n"
           "  --network \\server\\share  a network volume reached by that name instead of a disk\n"
           "  --read-only            the volume refuses every change\n"
           "  --timeout MS           how long the driver waits for the service, 15000 to 300000 ms\n"
           "  --threads N            service threads (and FUSE threads), 1 to 64 (default 4)\n"
           "  -d, --debug            print each request the service serves, the event log and the\n"
           "                         driver's debugger output (on standard error)\n"
           "\n"
           "mount only:\n"
           "  --fuse MOUNTDIR        expose the volume at the existing Linux directory MOUNTDIR\n"
           "  -f, --foreground       stay in the foreground until Ctrl-C, SIGTERM or an unmount of\n"
           "                         MOUNTDIR (fusermount3 -u); without -f, mount returns once the\n"
           "                         directory is mounted and a background process serves it\n"
           "\n"
           "The simulated machine lives only in this process: `mount` needs --fuse, or -f to keep a\n"
           "volume that only the machine itself can reach. At the end the volume is unmounted and the\n"
           "kernel's verifier reports what it saw.\n"
           "\n"
           "Exit status: 0 on success, 1 on a runtime failure (or a verifier violation), 2 on a\n"
           "command line that is not understood. `shell` exits 1 when a command failed.\n"
           "\n"
           "Examples:\n"
           "  vintafs mount --mirror ~/src --fuse /tmp/mnt -f\n"
           "  echo 'dir' | vintafs shell --hello\n"
           "  vintafs shell --mem X:\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    // Sets Error and returns a copy of the line so far; callers test Error rather than What.
    auto fail = [&](std::string text) {
        line.Error = std::move(text);
        return line;
    };
    if (args.empty()) {
        return fail("no command given");
    }
    const std::string& command = args[0];
    // Help is recognised as the command itself; as an option it is handled inside the loop.
    if (command == "--help" || command == "-h" || command == "help") {
        line.What = Command::Help;
        return line;
    }
    if (command == "--version") {
        line.What = Command::Version;
        return line;
    }
    if (command == "mount") {
        line.What = Command::Mount;
    } else if (command == "shell") {
        line.What = Command::Shell;
    } else {
        return fail("unknown command '" + command + "'");
    }
    // --fuse, --foreground and -f are recognised only for mount; for shell they fall through to
    // the unknown-option errors.
    bool mount = line.What == Command::Mount;
    // File-system choices are counted and checked after the loop, so even "--mem --mem" is
    // refused.
    int kinds = 0;
    std::string where;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        std::string value;
        bool hasValue = false;
        // "--opt=value" splits at the first '='; options that take no value then refuse it through
        // noValue.
        if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
            value = arg.substr(arg.find('=') + 1);
            arg = arg.substr(0, arg.find('='));
            hasValue = true;
        }
        // Uses the value given after '=' or else consumes the next argument, advancing i; it fails
        // when no argument remains.
        auto takeValue = [&]() -> bool {
            if (hasValue) {
                return true;
            }
            if (i + 1 >= args.size()) {
                return false;
            }
            value = args[++i];
            return true;
        };
        // Built after the split, so the message names the option without its "=value".
        auto valueMissing = [&]() { return fail("option '" + arg + "' needs a value"); };
        auto noValue = [&]() { return fail("option '" + arg + "' takes no value"); };
        // Help asked for after the command wins over all later arguments, which are not read.
        if (arg == "--help" || arg == "-h") {
            line.What = Command::Help;
            return line;
        }
        if (arg == "--mem" || arg == "--hello") {
            if (hasValue) return noValue();
            kinds++;
            line.Kind = arg == "--mem" ? FsKind::Memory : FsKind::Hello;
        } else if (arg == "--mirror") {
            if (!takeValue()) return valueMissing();
            if (value.empty()) return fail("option '--mirror' needs a folder");
            kinds++;
            line.Kind = FsKind::Mirror;
            line.MirrorRoot = value;
        } else if (arg == "--network") {
            if (!takeValue()) return valueMissing();
            // ShareLike may strip one leading backslash from value before it is stored.
            if (!ShareLike(value)) {
                return fail("'" + value + "' is not a share name: write it as \\server\\share");
            }
            line.NetworkShare = Utf16(value);
        } else if (arg == "--read-only") {
            if (hasValue) return noValue();
            line.ReadOnly = true;
        } else if (arg == "--timeout") {
            uint64_t ms = 0;
            if (!takeValue()) return valueMissing();
            if (!Number(value, 15000, 300000, ms)) {
                return fail("--timeout takes milliseconds from 15000 to 300000, not '" + value + "'");
            }
            // Fits in uint32_t because Number capped it at 300000.
            line.TimeoutMs = static_cast<uint32_t>(ms);
        } else if (arg == "--threads") {
            uint64_t count = 0;
            if (!takeValue()) return valueMissing();
            if (!Number(value, 1, 64, count)) {
                return fail("--threads takes a number from 1 to 64, not '" + value + "'");
            }
            line.Threads = static_cast<unsigned>(count);
        } else if (arg == "--debug") {
            if (hasValue) return noValue();
            line.Debug = true;
        } else if (mount && arg == "--fuse") {
            if (!takeValue()) return valueMissing();
            if (value.empty()) return fail("option '--fuse' needs a directory");
            line.FuseDirectory = value;
        } else if (mount && arg == "--foreground") {
            if (hasValue) return noValue();
            line.Foreground = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            // Short flags, alone or together: -f, -d, -fd.
            for (size_t k = 1; k < arg.size(); ++k) {
                if (arg[k] == 'd') {
                    line.Debug = true;
                } else if (mount && arg[k] == 'f') {
                    line.Foreground = true;
                } else {
                    return fail(std::string("unknown option '-") + arg[k] + "'");
                }
            }
        } else if (arg.rfind("--", 0) == 0) {
            return fail("unknown option '" + arg + "'");
        } else if (MountPointLike(arg) && arg[0] == '\\' && arg.find_first_of("\\:", 1) != std::string::npos) {
            return fail("'" + arg + "': a folder mount point is one name here, such as \\data: the simulated "
                        "machine has no disk volume whose folders could hold it");
        } else if (MountPointLike(arg) && arg[0] != '\\' && arg.size() > 3) {
            return fail("'" + arg + "': the simulated machine has no drive " + arg.substr(0, 2) +
                        " to hold a folder; use a drive letter or a folder mount point of one name, such as \\data");
        } else if (MountPointLike(arg)) {
            // Only one mount point may be given.
            if (!where.empty()) {
                return fail("two mount points given: '" + where + "' and '" + arg + "'");
            }
            where = arg;
        } else {
            return fail("'" + arg + "' is neither an option nor a mount point (X: or \\folder)");
        }
    }
    if (kinds > 1) {
        return fail("choose one file system: --mem, --mirror DIR or --hello");
    }
    if (!where.empty()) {
        std::string point = where;
        // "x:\" loses its backslash to become "x:".
        if (point.size() == 3 && point[1] == ':') {
            point.pop_back();  // "X:\" is the drive letter
        }
        if (point.size() == 2) {
            // Drive letters are uppercased ("m:" becomes "M:"); folder names are kept as typed.
            point[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(point[0])));
        }
        line.MountPoint = Utf16(point);
    } else if (line.NetworkShare.empty()) {
        // The default M: applies only to a disk volume; a network volume without a mount point
        // keeps MountPoint empty.
        line.MountPoint = u"M:";
    }
    // For mount, at least one of --fuse or -f is required, since otherwise nothing outside this
    // process could reach the volume.
    if (mount && line.FuseDirectory.empty() && !line.Foreground) {
        return fail("nothing would be served: the simulated machine lives only in this process, so without "
                    "--fuse MOUNTDIR the volume is reachable only while vintafs runs in the foreground (-f); "
                    "for a volume to type commands on, use 'vintafs shell'");
    }
    return line;
}

VolumeSettings SettingsFor(const CommandLine& line) {
    // A field-by-field copy; TraceLog stays at its default for the caller to set.
    VolumeSettings settings;
    settings.Kind = line.Kind;
    settings.MirrorRoot = line.MirrorRoot;
    settings.MountPoint = line.MountPoint;
    settings.NetworkShare = line.NetworkShare;
    settings.TimeoutMs = line.TimeoutMs;
    settings.ReadOnly = line.ReadOnly;
    settings.Threads = line.Threads;
    return settings;
}

}  // namespace vintafs::cli
