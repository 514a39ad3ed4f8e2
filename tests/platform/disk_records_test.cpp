// The disk, storage, volume and redirector control codes as the I/O manager reads them: device type,
// function, buffering method and required access. (Values, sizes and offsets are pinned where they
// are declared.) The buffering method decides how a request's buffers reach the device, and the
// access bits which handles may send it, so a code built with the wrong method or access would
// still have a plausible value yet be handled wrongly.

#include "support/kernel_test.h"

namespace {

using DiskRecordsTest = vintafs::test::KernelTest;

ULONG FunctionOf(ULONG code) {
    return (code >> 2) & 0xFFF;
}

ULONG AccessOf(ULONG code) {
    return (code >> 14) & 3;
}

TEST_F(DiskRecordsTest, EachCodeCarriesItsDeviceTypeMethodAndAccess) {
    struct Case {
        const char* name;
        ULONG code;
        ULONG deviceType;
        ULONG function;
        ULONG method;
        ULONG access;
    } const cases[] = {
        {"IOCTL_DISK_GET_DRIVE_GEOMETRY", IOCTL_DISK_GET_DRIVE_GEOMETRY, FILE_DEVICE_DISK, 0x000, METHOD_BUFFERED,
         FILE_ANY_ACCESS},
        {"IOCTL_DISK_GET_PARTITION_INFO", IOCTL_DISK_GET_PARTITION_INFO, FILE_DEVICE_DISK, 0x001, METHOD_BUFFERED,
         FILE_READ_ACCESS},
        {"IOCTL_DISK_SET_PARTITION_INFO", IOCTL_DISK_SET_PARTITION_INFO, FILE_DEVICE_DISK, 0x002, METHOD_BUFFERED,
         FILE_READ_ACCESS | FILE_WRITE_ACCESS},
        {"IOCTL_DISK_VERIFY", IOCTL_DISK_VERIFY, FILE_DEVICE_DISK, 0x005, METHOD_BUFFERED, FILE_ANY_ACCESS},
        {"IOCTL_DISK_GET_LENGTH_INFO", IOCTL_DISK_GET_LENGTH_INFO, FILE_DEVICE_DISK, 0x017, METHOD_BUFFERED,
         FILE_READ_ACCESS},
        {"IOCTL_DISK_MEDIA_REMOVAL", IOCTL_DISK_MEDIA_REMOVAL, FILE_DEVICE_DISK, 0x201, METHOD_BUFFERED,
         FILE_READ_ACCESS},
        {"IOCTL_STORAGE_CHECK_VERIFY", IOCTL_STORAGE_CHECK_VERIFY, FILE_DEVICE_MASS_STORAGE, 0x200, METHOD_BUFFERED,
         FILE_READ_ACCESS},
        {"IOCTL_STORAGE_CHECK_VERIFY2", IOCTL_STORAGE_CHECK_VERIFY2, FILE_DEVICE_MASS_STORAGE, 0x200, METHOD_BUFFERED,
         FILE_ANY_ACCESS},
        {"IOCTL_STORAGE_EJECT_MEDIA", IOCTL_STORAGE_EJECT_MEDIA, FILE_DEVICE_MASS_STORAGE, 0x202, METHOD_BUFFERED,
         FILE_READ_ACCESS},
        {"IOCTL_STORAGE_QUERY_PROPERTY", IOCTL_STORAGE_QUERY_PROPERTY, FILE_DEVICE_MASS_STORAGE, 0x500,
         METHOD_BUFFERED, FILE_ANY_ACCESS},
        {"IOCTL_VOLUME_ONLINE", IOCTL_VOLUME_ONLINE, IOCTL_VOLUME_BASE, 2, METHOD_BUFFERED,
         FILE_READ_ACCESS | FILE_WRITE_ACCESS},
        {"IOCTL_VOLUME_READ_PLEX", IOCTL_VOLUME_READ_PLEX, IOCTL_VOLUME_BASE, 11, METHOD_OUT_DIRECT, FILE_READ_ACCESS},
        {"IOCTL_VOLUME_GET_GPT_ATTRIBUTES", IOCTL_VOLUME_GET_GPT_ATTRIBUTES, IOCTL_VOLUME_BASE, 14, METHOD_BUFFERED,
         FILE_ANY_ACCESS},
        // The prefix queries come from kernel mode with separate input and output addresses.
        {"IOCTL_REDIR_QUERY_PATH", IOCTL_REDIR_QUERY_PATH, FILE_DEVICE_NETWORK_FILE_SYSTEM, 99, METHOD_NEITHER,
         FILE_ANY_ACCESS},
        {"IOCTL_REDIR_QUERY_PATH_EX", IOCTL_REDIR_QUERY_PATH_EX, FILE_DEVICE_NETWORK_FILE_SYSTEM, 100,
         METHOD_NEITHER, FILE_ANY_ACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.code), c.deviceType);
        EXPECT_EQ(FunctionOf(c.code), c.function);
        EXPECT_EQ(METHOD_FROM_CTL_CODE(c.code), c.method);
        EXPECT_EQ(AccessOf(c.code), c.access);
    }
}

}  // namespace
