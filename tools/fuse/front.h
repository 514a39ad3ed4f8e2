// The FUSE front: a volume of the simulated machine exposed at a Linux directory, so that
// ordinary Linux programs use it.
//
//     vintafs::fuse::FrontOptions options;
//     options.Volume = u"M:";
//     options.MountDirectory = "/mnt/m";
//     vintafs::fuse::Front front(options);
//     std::string why;
//     if (front.Start(&why) == 0) { front.Wait(); front.Stop(); }
//
// The front runs as a program of the simulated machine: a process of its own ("FUSE front") whose
// threads serve the kernel's FUSE requests. Each request becomes the Win32 calls a Windows program
// would make on the volume: an open is CreateFileW with an access, a share mode and a disposition,
// and the handle stays open until the Linux file is closed, so that share modes, byte-range locks
// and oplocks meet Linux programs as they meet Windows programs. How requests map:
//
//   lookup, getattr     CreateFileW for attributes only, GetFileInformationByHandle; getattr of an
//                       open file asks its handle (GetFileInformationByHandleEx)
//   open, create        CreateFileW: O_RDONLY / O_WRONLY / O_RDWR give GENERIC_READ and
//                       GENERIC_WRITE, O_APPEND FILE_APPEND_DATA instead of FILE_WRITE_DATA (the
//                       handle then writes at the end of the file, whatever offset the kernel
//                       says); the share mode is read, write and delete (a Linux program expects
//                       to share); O_CREAT gives OPEN_ALWAYS, with O_EXCL CREATE_NEW, with O_TRUNC
//                       CREATE_ALWAYS, and O_TRUNC alone TRUNCATE_EXISTING; O_SYNC and O_DSYNC
//                       FILE_FLAG_WRITE_THROUGH. A file created with a mode without the owner's
//                       write bit gets FILE_ATTRIBUTE_READONLY.
//   read, write         ReadFile and WriteFile at the kernel's offset, through a buffer of user
//                       memory each thread keeps; every read and write reaches the volume (the
//                       kernel caches no file data unless asked, see FrontOptions)
//   flush               (a close of one descriptor) the closing process's record locks on the
//                       file go; nothing else waits to be written, as every write reached the
//                       volume when it was made
//   fsync               FlushFileBuffers (a handle that cannot write has nothing to flush)
//   release             CloseHandle
//   setattr             size: SetFileInformationByHandle(FileEndOfFileInfo); times:
//                       FileBasicInfo; mode: the owner's write bit becomes the read-only attribute,
//                       the other bits are kept by no volume and are taken without effect; owner
//                       and group: accepted when they are the ones the front shows, else EPERM
//   opendir, readdir    CreateFileW of the directory, then GetFileInformationByHandleEx with
//                       FileIdBothDirectoryInfo; "." and ".." come first
//   mkdir, rmdir        CreateDirectoryW, RemoveDirectoryW
//   unlink              DeleteFileW; a read-only file loses the attribute first, as the entry of a
//                       Linux directory does not depend on the file's own mode. A file deleted
//                       while open keeps its name until its last handle closes (the volume's
//                       delete-pending state: opening it then fails with EACCES)
//   rename              MoveFileExW, with MOVEFILE_REPLACE_EXISTING unless RENAME_NOREPLACE;
//                       RENAME_EXCHANGE is EINVAL. The volume's rules hold: a rename over a
//                       read-only file, over a file in use or over a directory is EACCES
//   statfs              GetDiskFreeSpaceExW and GetVolumeInformationW
//   setlk, getlk        POSIX record locks as byte-range locks (LockFileEx / UnlockFileEx) of the
//                       handle of the Linux file they are asked through; see below
//   flock               a byte-range lock of the whole file through the handle of the Linux file
//   mknod               a regular file is created and closed; anything else is EPERM, and so are
//   symlink, link       as the volume keeps regular files and directories only
//
// Errors are mapped by the table of tools/fuse/errors.h. Names are checked by tools/fuse/names.h:
// a name no volume of the system holds (with \ : * ? " < > | or a control character) is EINVAL
// when it is to be made, and ENOENT when it is only looked up.
// Names match as the volume matches them: where it ignores case, "A" and "a" are one file.
//
// A Linux file's handle closes when the kernel releases the file, which it does shortly after the
// last close without waiting for it: until then the handle's share mode, and the flock and OFD
// locks held through it, stay (record locks of a process go with the close itself).
//
// Locks. The volume's byte-range locks are mandatory: while another handle holds a range, reads and
// writes of it through other Linux files fail with EAGAIN. A lock that cannot be granted is EAGAIN;
// a lock that waits (F_SETLKW, flock without LOCK_NB) waits in the volume and ends with EINTR when
// the waiting program is interrupted. Record locks of one owner replace and split each other as
// POSIX says, by unlocking and locking ranges again: between those steps another handle may take
// the range. An owner's upgrade from a read lock to a write lock gives the read lock up while it
// waits. F_GETLK tries the lock and reports F_WRLCK for a range it could not have (the volume does
// not say who holds it, and the asking owner's own locks through the same file count too). flock
// and record locks of one Linux file share its handle's ranges.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/process.h"

namespace vintafs::fuse {

struct FrontOptions {
    // The volume: a drive letter ("M:"), a folder it is mounted at, a "\\?\Volume{...}" name, or a
    // network share ("\\server\share").
    std::u16string Volume;
    // The Linux directory the volume appears at; it must exist.
    std::string MountDirectory;
    // Threads serving the kernel's requests: 1 to 64.
    unsigned ThreadCount = 4;
    // Mount read-only: every change fails with EROFS in the kernel.
    bool ReadOnly = false;
    // Let users other than the one who mounted use the directory (needs "user_allow_other" in
    // /etc/fuse.conf unless the front runs as root).
    bool AllowOther = false;
    // Print every FUSE request as it passes (libfuse's debug output, on standard error).
    bool Debug = false;
    // How long the kernel may keep names and attributes before it asks again, in seconds; 0 (the
    // default) keeps the directory coherent with changes made on the simulated machine.
    double EntryTimeout = 0;
    double AttributeTimeout = 0;
    // Let the kernel keep file data in its page cache (needed for shared writable mappings). By
    // default every read and write reaches the volume, so that byte-range locks and changes made
    // on the simulated machine are seen at once.
    bool KernelDataCache = false;
    // What files look like (tools/fuse/attributes.h); the owner and group default to those the
    // front runs as. A file mode with execute bits lets programs kept on the volume run.
    mode_t FileMode = 0644;
    mode_t DirectoryMode = 0755;
    uid_t Uid = static_cast<uid_t>(-1);
    gid_t Gid = static_cast<gid_t>(-1);
    // The simulated process the front runs as.
    platform::ProcessOptions Process = {};
};

class Front {
public:
    explicit Front(FrontOptions options);
    ~Front();  // stops the front if it runs
    Front(const Front&) = delete;
    Front& operator=(const Front&) = delete;

    // Mounts the directory and starts the threads; a front starts once. Returns 0, or an errno with
    // the reason in `whyNot`: ENODEV when /dev/fuse cannot be opened, EPERM when the kernel refused
    // the mount, ENOENT / ENOTDIR for a mount directory that is missing or no directory, EINVAL for
    // options out of range (or a second start), or the errno of the volume's root failing to open.
    // Nothing stays mounted after a failure.
    int Start(std::string* whyNot = nullptr);

    // Waits until every thread has ended: the directory was unmounted (fusermount3 -u, umount) or
    // Stop or RequestStop was called. WaitFor waits at most `limit` (host time) and says whether
    // the threads ended.
    void Wait();
    bool WaitFor(std::chrono::milliseconds limit);

    // Asks the threads to end, from any thread or from a signal handler; Stop does the rest.
    void RequestStop();

    // Ends the threads (each finishes the request it serves; locks that wait are cancelled),
    // unmounts the directory (programs still using it get ENOTCONN), closes what the front kept
    // open and ends its process. Safe to call more than once, and after an unmount.
    void Stop();

    // True from a successful Start until the threads ended.
    bool Running() const;

    // Files and directories open through the front now (each holds a handle of the volume, counted
    // until its close has ended), and lock requests waiting in the volume now.
    size_t OpenFiles() const;
    size_t WaitingLocks() const;

    class State;

private:
    std::unique_ptr<State> state_;
};

// Whether /dev/fuse can be opened here; false with the reason when not.
bool FuseAvailable(std::string* whyNot = nullptr);

}  // namespace vintafs::fuse
