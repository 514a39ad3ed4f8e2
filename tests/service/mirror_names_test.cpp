// mirror's translation of volume paths to host paths, and of host errors to status values.

#include <cerrno>

#include "service/memfs_volume_fixture.h"

namespace vintafs::test {
namespace {

TEST(MirrorNames, VolumePathsBecomeHostPathsBelowTheRoot) {
    struct Case {
        std::u16string Path;
        NTSTATUS Status;
        std::string Host;
    };
    // Each case pairs a volume path with the status HostPath should give and, on success, the host
    // path below the root. The root becomes the empty string and a trailing backslash is dropped.
    // UTF-16 becomes UTF-8, so the surrogate pair of U+1F600 becomes four bytes. Refused are: a
    // path without a leading backslash, . or .. components, forward slashes, an embedded NUL,
    // empty components, a colon, a wildcard and unpaired surrogate halves.
    const Case cases[] = {
        {u"\\", STATUS_SUCCESS, ""},
        {u"\\file.txt", STATUS_SUCCESS, "file.txt"},
        {u"\\dir\\file", STATUS_SUCCESS, "dir/file"},
        {u"\\dir\\", STATUS_SUCCESS, "dir"},
        {u"\\\u00E9t\u00E9", STATUS_SUCCESS, "\xc3\xa9t\xc3\xa9"},
        {u"\\\U0001F600", STATUS_SUCCESS, "\xf0\x9f\x98\x80"},
        {u".dot", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\..", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\a\\..\\..\\etc", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\.", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\a/../../b", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\a/b", STATUS_OBJECT_NAME_INVALID, ""},
        {std::u16string(u"\\a\0b", 4), STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\a\\\\b", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\a\\\\", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\a:stream", STATUS_OBJECT_NAME_INVALID, ""},
        {u"\\wild*", STATUS_OBJECT_NAME_INVALID, ""},
        {std::u16string(u"\\\xD800x"), STATUS_OBJECT_NAME_INVALID, ""},
        {std::u16string(u"\\\xDC00"), STATUS_OBJECT_NAME_INVALID, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Path));
        // The output is preset to a non-empty value so that a success leaving it unassigned still
        // fails the comparison; it is checked only for cases expected to succeed.
        std::string host = "untouched";
        EXPECT_EQ(mirror::HostPath(c.Path, host), c.Status);
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(host, c.Host);
        }
    }
}

TEST(MirrorNames, HostErrorsBecomeTheStatusProgramsExpect) {
    struct Case {
        int Error;
        NTSTATUS Status;
    };
    // Several errors share one status: EACCES and EPERM are both denied, ENOSPC and EDQUOT both
    // mean disk full, and ELOOP is path-not-found like ENOTDIR. Zero and EPIPE, which has no entry
    // of its own, fall through to STATUS_UNSUCCESSFUL.
    const Case cases[] = {
        {ENOENT, STATUS_OBJECT_NAME_NOT_FOUND},
        {ENOTDIR, STATUS_OBJECT_PATH_NOT_FOUND},
        {EEXIST, STATUS_OBJECT_NAME_COLLISION},
        {EACCES, STATUS_ACCESS_DENIED},
        {EPERM, STATUS_ACCESS_DENIED},
        {EISDIR, STATUS_FILE_IS_A_DIRECTORY},
        {ENOTEMPTY, STATUS_DIRECTORY_NOT_EMPTY},
        {ENOSPC, STATUS_DISK_FULL},
        {EDQUOT, STATUS_DISK_FULL},
        {EROFS, STATUS_MEDIA_WRITE_PROTECTED},
        {ENAMETOOLONG, STATUS_OBJECT_NAME_INVALID},
        {EXDEV, STATUS_NOT_SAME_DEVICE},
        {EMFILE, STATUS_INSUFFICIENT_RESOURCES},
        {ENOMEM, STATUS_NO_MEMORY},
        {EIO, STATUS_IO_DEVICE_ERROR},
        {EBUSY, STATUS_DEVICE_BUSY},
        {ETXTBSY, STATUS_SHARING_VIOLATION},
        {EINVAL, STATUS_INVALID_PARAMETER},
        {ELOOP, STATUS_OBJECT_PATH_NOT_FOUND},
        {EMLINK, STATUS_TOO_MANY_LINKS},
        {0, STATUS_UNSUCCESSFUL},
        {EPIPE, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Error);
        EXPECT_EQ(mirror::StatusFromErrno(c.Error), c.Status);
    }
}

}  // namespace
}  // namespace vintafs::test
