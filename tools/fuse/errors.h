// The errno a Linux program gets for a Win32 error of the calls the front makes.
//
// One table, kErrnoTable, says it all; an error it does not name is EIO. The choices that are not
// obvious:
//   ERROR_SHARING_VIOLATION          EBUSY    another handle's share mode refuses this open
//   ERROR_LOCK_VIOLATION             EAGAIN   a byte-range lock of another handle: a lock request
//                                             that cannot be granted now, or a read or write of a
//                                             range another handle locked (the volume's locks are
//                                             mandatory)
//   ERROR_ACCESS_DENIED              EACCES   also a read-only file opened for writing, a file
//                                             deleted while open (delete pending) and a rename
//                                             over a file in use
//   ERROR_PATH_NOT_FOUND             ENOENT   a directory on the way is missing (or is a file)
//   ERROR_DIRECTORY                  ENOTDIR  a file where a directory was asked for
//   ERROR_INVALID_NAME               EINVAL   a name the volume refuses
//   ERROR_OPERATION_ABORTED          EINTR    the request was cancelled (the caller was interrupted)
//   ERROR_NO_SYSTEM_RESOURCES        ENOMEM   also a request the service did not answer in time
//   ERROR_NOT_READY, ERROR_DEVICE_REMOVED, ERROR_INVALID_DRIVE
//                                    ENODEV   the volume went away
//   ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED, ERROR_CALL_NOT_IMPLEMENTED
//                                    EOPNOTSUPP
// No entry is ENOSYS: the kernel takes ENOSYS from a file system as "never ask again".
#pragma once

#include <span>

#include "client/win32.h"

namespace vintafs::fuse {

struct ErrnoEntry {
    DWORD Error;
    int Errno;
};

// Every Win32 error the front maps, with its errno.
std::span<const ErrnoEntry> ErrnoTable();

// The errno of a Win32 error: its entry in the table, EIO for an error the table lacks, 0 for
// ERROR_SUCCESS.
int ErrnoFromWin32(DWORD error);

}  // namespace vintafs::fuse
