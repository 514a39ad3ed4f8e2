// The client's translations: Win32 names to system names, and system statuses to Win32 errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/src/internal.h"

namespace {

using vintafs::client::kMaxNameChars;
using vintafs::client::ToNtName;

// Each UTF-16 unit is cast to a char by the range constructor, so only ASCII text comes through
// intact; every name in these tables is ASCII, and this lets gtest print the names readably.
std::string Narrow(std::u16string_view text) {
    return std::string(text.begin(), text.end());
}

struct Translated {
    NTSTATUS Status;
    std::u16string Name;
};

// Runs ToNtName into a buffer of exactly kMaxNameChars units and builds the result from the first
// length units; length starts at 0, so a refused name that writes no length comes back empty.
Translated Translate(std::u16string_view name) {
    std::vector<char16_t> out(kMaxNameChars);
    size_t length = 0;
    NTSTATUS status = ToNtName(name, out.data(), &length);
    return {status, std::u16string(out.data(), length)};
}

TEST(NameTranslation, Win32NamesBecomeTheSystemNamesWindowsOpens) {
    struct Case {
        std::u16string_view Win32;
        std::u16string_view System;
    };
    const Case cases[] = {
        // Drives.
        {u"X:\\a\\b", u"\\??\\X:\\a\\b"},
        {u"x:/a/b", u"\\??\\x:\\a\\b"},
        {u"X:\\", u"\\??\\X:\\"},
        {u"X:", u"\\??\\X:\\"},
        {u"X:file", u"\\??\\X:\\file"},
        {u"X:\\a\\b\\", u"\\??\\X:\\a\\b\\"},
        {u"X:\\\\a//\\b", u"\\??\\X:\\a\\b"},
        {u"X:\\a\\.\\b\\.", u"\\??\\X:\\a\\b"},
        {u"X:\\a\\b\\..\\c", u"\\??\\X:\\a\\c"},
        {u"X:\\a\\..\\..\\..\\c", u"\\??\\X:\\c"},
        {u"X:\\a\\..", u"\\??\\X:\\"},
        {u"X:\\a\\name. . ", u"\\??\\X:\\a\\name"},
        {u"X:\\a. \\b", u"\\??\\X:\\a. \\b"},
        {u"X:\\a\\...", u"\\??\\X:\\a"},
        {u"X:\\..name", u"\\??\\X:\\..name"},
        // Devices and names the system takes as they are.
        {u"\\\\.\\QuelmoVintaFS_2622", u"\\??\\QuelmoVintaFS_2622"},
        {u"\\\\.\\X:", u"\\??\\X:"},
        {u"//./X:/a/../b", u"\\??\\X:\\b"},
        {u"\\\\?\\X:\\a\\..\\b.", u"\\??\\X:\\a\\..\\b."},
        {u"\\\\?\\Volume{1}\\x", u"\\??\\Volume{1}\\x"},
        {u"\\??\\X:\\a/b", u"\\??\\X:\\a/b"},
        // Network names: the server and the share are the root.
        {u"\\\\server\\share\\x", u"\\??\\UNC\\server\\share\\x"},
        {u"//server/share/x/../y", u"\\??\\UNC\\server\\share\\y"},
        {u"\\\\server\\share\\..\\..", u"\\??\\UNC\\server\\share"},
        {u"\\\\server\\share\\", u"\\??\\UNC\\server\\share\\"},
        {u"\\\\server", u"\\??\\UNC\\server"},
    };
    // SCOPED_TRACE labels any failing expectation with the input name, so a failure in the table
    // points at its case.
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Win32));
        Translated translated = Translate(c.Win32);
        EXPECT_EQ(translated.Status, STATUS_SUCCESS);
        EXPECT_EQ(Narrow(translated.Name), Narrow(c.System));
    }
}

TEST(NameTranslation, NamesWithoutARootOrTooLongAreRefused) {
    struct Case {
        std::u16string Win32;
        NTSTATUS Status;
    };
    // Names that would need a current directory or current drive are refused rather than resolved.
    // The empty name gives path-not-found rather than invalid-name. The NUL case is built with an
    // explicit length of 6 so the NUL stays inside the name. The two long cases hold kMaxNameChars
    // 'a's on top of a prefix, so they cannot fit the output buffer.
    const Case cases[] = {
        {u"relative\\name", STATUS_OBJECT_NAME_INVALID},
        {u"\\rooted\\on\\the\\current\\drive", STATUS_OBJECT_NAME_INVALID},
        {u".", STATUS_OBJECT_NAME_INVALID},
        {u"", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\\\\\x", STATUS_OBJECT_NAME_INVALID},
        {std::u16string(u"X:\\a\0b", 6), STATUS_OBJECT_NAME_INVALID},
        {u"X:\\" + std::u16string(kMaxNameChars, u'a'), STATUS_NAME_TOO_LONG},
        {u"\\\\?\\" + std::u16string(kMaxNameChars, u'a'), STATUS_NAME_TOO_LONG},
    };
    for (const Case& c : cases) {
        // The trace keeps only the first 40 units so the kMaxNameChars-long names do not flood the
        // output.
        SCOPED_TRACE(Narrow(c.Win32.substr(0, 40)));
        EXPECT_EQ(Translate(c.Win32).Status, c.Status);
    }
    // The longest name that fits.
    std::u16string longest = u"X:\\" + std::u16string(kMaxNameChars - 7, u'a');
    Translated translated = Translate(longest);
    EXPECT_EQ(translated.Status, STATUS_SUCCESS);
    EXPECT_EQ(translated.Name.size(), kMaxNameChars);
}

TEST(StatusErrors, StatusesMapToTheErrorsWindowsReports) {
    struct Case {
        NTSTATUS Status;
        DWORD Error;
    };
    // Several statuses collapse onto one error (four onto ERROR_ACCESS_DENIED, three onto
    // ERROR_FILE_NOT_FOUND), so the mapping cannot be inverted. For 0xC0070020, the facility field
    // is 7 (Win32) and the low word 0x20 is 32, which is ERROR_SHARING_VIOLATION.
    const Case cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_TIMEOUT, WAIT_TIMEOUT},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
        {STATUS_NOTIFY_ENUM_DIR, ERROR_NOTIFY_ENUM_DIR},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
        {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
        {STATUS_LOCK_NOT_GRANTED, ERROR_LOCK_VIOLATION},
        {STATUS_FILE_LOCK_CONFLICT, ERROR_LOCK_VIOLATION},
        {STATUS_RANGE_NOT_LOCKED, ERROR_NOT_LOCKED},
        {STATUS_DIRECTORY_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
        {STATUS_NOT_A_DIRECTORY, ERROR_DIRECTORY},
        {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
        {STATUS_DISK_FULL, ERROR_DISK_FULL},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_PARAMETER_3, ERROR_INVALID_PARAMETER},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_MEDIA_WRITE_PROTECTED, ERROR_WRITE_PROTECT},
        {STATUS_NOT_SAME_DEVICE, ERROR_NOT_SAME_DEVICE},
        {STATUS_NAME_TOO_LONG, ERROR_FILENAME_EXCED_RANGE},
        {STATUS_BAD_NETWORK_PATH, ERROR_BAD_NETPATH},
        {STATUS_BAD_NETWORK_NAME, ERROR_BAD_NET_NAME},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
        {STATUS_INVALID_SECURITY_DESCR, ERROR_INVALID_SECURITY_DESCR},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        // An error of the Win32 facility carries its error.
        {static_cast<NTSTATUS>(0xC0070020), ERROR_SHARING_VIOLATION},
        // A status Windows has no error for.
        {static_cast<NTSTATUS>(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // The status is cast to ULONG so failure statuses, which are negative as NTSTATUS, print
        // as unsigned decimal.
        SCOPED_TRACE(std::to_string(static_cast<ULONG>(c.Status)));
        EXPECT_EQ(RtlNtStatusToDosError(c.Status), c.Error);
    }
}

}  // namespace
