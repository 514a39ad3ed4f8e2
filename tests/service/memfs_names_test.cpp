// memfs through the whole stack: names, listings, renames and deletes as programs see them.

#include <algorithm>

#include "service/memfs_volume_fixture.h"

namespace vintafs::test {
namespace {

using MemfsNames = MemfsTest;
using Names = std::vector<std::u16string>;

// These helpers take names relative to the volume root and return whether the Win32 call
// succeeded, leaving its last error in place.
bool MakeDirectory(std::u16string_view name) {
    std::u16string path = OnVolume(name);
    return CreateDirectoryW(Wide(path), nullptr) != FALSE;
}

bool RemoveDirectory(std::u16string_view name) {
    std::u16string path = OnVolume(name);
    return RemoveDirectoryW(Wide(path)) != FALSE;
}

bool Delete(std::u16string_view name) {
    std::u16string path = OnVolume(name);
    return DeleteFileW(Wide(path)) != FALSE;
}

// With the default flags of 0, an existing target makes the move fail. Pass
// MOVEFILE_REPLACE_EXISTING to replace it.
bool Move(std::u16string_view from, std::u16string_view to, DWORD flags = 0) {
    std::u16string source = OnVolume(from);
    std::u16string target = OnVolume(to);
    return MoveFileExW(Wide(source), Wide(target), flags) != FALSE;
}

TEST_F(MemfsNames, NamesKeepTheirCaseAndMatchWithoutIt) {
    ASSERT_TRUE(PutFile(u"Report.TXT", "quarterly"));
    EXPECT_EQ(GetFile(u"REPORT.txt"), "quarterly");
    // The listing shows the spelling the file was created with. A root listing holds no "." or
    // ".." entries.
    EXPECT_EQ(List(u"*"), Names({u"Report.TXT"}));
    // CREATE_NEW with a different case finds the existing file and fails with ERROR_FILE_EXISTS.
    EXPECT_EQ(OpenFile(u"report.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    // Names beyond ASCII match without case too.
    ASSERT_TRUE(PutFile(u"\u00C9t\u00E9", "summer"));
    EXPECT_EQ(GetFile(u"\u00E9T\u00C9"), "summer");
}

TEST_F(MemfsNames, ExactNamesAskedForFindOnlyTheirSpelling) {
    ASSERT_TRUE(PutFile(u"Name.txt", "kept"));
    // FILE_FLAG_POSIX_SEMANTICS asks for the exact name.
    HANDLE exact = OpenFile(u"Name.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_POSIX_SEMANTICS);
    ASSERT_NE(exact, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(exact));
    // FILE_FLAG_POSIX_SEMANTICS with another spelling finds nothing, and the open fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenFile(u"NAME.TXT", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_POSIX_SEMANTICS),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The volume keeps one file per name but for case: another spelling cannot be made beside it.
    for (DWORD disposition : {DWORD{CREATE_NEW}, DWORD{OPEN_ALWAYS}, DWORD{CREATE_ALWAYS}}) {
        SCOPED_TRACE(disposition);
        EXPECT_EQ(OpenFile(u"NAME.TXT", GENERIC_WRITE, 0, disposition, FILE_FLAG_POSIX_SEMANTICS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(List(u"*"), Names({u"Name.txt"}));
    EXPECT_EQ(GetFile(u"name.TXT"), "kept");
}

TEST_F(MemfsNames, ListingsMatchTheirPatternInAStableOrder) {
    ASSERT_TRUE(MakeDirectory(u"d"));
    // The files are created out of order, so the sorted listings below cannot come from creation
    // order.
    for (const char16_t* name : {u"d\\b.TXT", u"d\\data.bin", u"d\\a.txt", u"d\\c.log"}) {
        ASSERT_TRUE(PutFile(name, "x"));
    }
    ASSERT_TRUE(MakeDirectory(u"d\\sub"));
    struct Case {
        const char16_t* Pattern;
        Names Expected;
    };
    // A subdirectory listing includes "." and "..". Files and directories share one name order.
    // "DATA.BIN" matches without case but lists the stored spelling "data.bin".
    const Case cases[] = {
        {u"d\\*", {u".", u"..", u"a.txt", u"b.TXT", u"c.log", u"data.bin", u"sub"}},
        {u"d\\*.txt", {u"a.txt", u"b.TXT"}},
        {u"d\\?.log", {u"c.log"}},
        {u"d\\DATA.BIN", {u"data.bin"}},
        {u"d\\s*", {u"sub"}},
        {u"d\\*a*", {u"a.txt", u"data.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.Pattern));
        EXPECT_EQ(List(c.Pattern), c.Expected);
    }
    // When nothing matches, List returns nullopt, and the last error comes straight from
    // FindFirstFileW.
    EXPECT_EQ(List(u"d\\nothing*"), std::nullopt);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // Attributes and sizes come with the entries.
    WIN32_FIND_DATAW found{};
    std::u16string path = OnVolume(u"d\\sub");
    // FindFirstFileW on an exact name returns only that entry, with its attributes filled in.
    HANDLE find = FindFirstFileW(Wide(path), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    FindClose(find);
}

TEST_F(MemfsNames, ManyFilesListOnceEachInOrder) {
    constexpr int kFiles = 1500;
    ASSERT_TRUE(MakeDirectory(u"many"));
    Names expected = {u".", u".."};
    for (int i = 0; i < kFiles; ++i) {
        // Adding 10000 keeps every number at five digits (file10000 to file11499), so string order
        // matches creation order.
        std::string digits = std::to_string(10000 + i);
        std::u16string name = u"file" + std::u16string(digits.begin(), digits.end()) + u".dat";
        HANDLE file = OpenFile(u"many\\" + name, GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << i;
        CloseHandle(file);
        expected.push_back(name);
    }
    // The listing takes many requests to the service: each continues after the last name given.
    EXPECT_EQ(List(u"many\\*"), expected);
    // file1149?.dat matches file11490 through file11499: 10 names.
    EXPECT_EQ(List(u"many\\file1149?.dat").value_or(Names{}).size(), 10u);
}

TEST_F(MemfsNames, DeepTreeHoldsFilesAndComesApartFromTheBottom) {
    constexpr int kDepth = 40;
    std::u16string path = u"deep";
    ASSERT_TRUE(MakeDirectory(path));
    std::vector<std::u16string> levels = {path};
    for (int i = 0; i < kDepth; ++i) {
        // Levels are named dA, dB, and so on, starting again at dA after 26 letters. A name only
        // has to be unique within its parent, so the repeats are harmless.
        path += u"\\d" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
        ASSERT_TRUE(MakeDirectory(path)) << i;
        levels.push_back(path);
    }
    ASSERT_TRUE(PutFile(path + u"\\bottom.txt", "found"));
    EXPECT_EQ(GetFile(path + u"\\BOTTOM.TXT"), "found");
    // The substring drops the parent path and its backslash, which leaves the name of level 21 as
    // it appears inside level 20.
    EXPECT_EQ(List(levels[20] + u"\\*"), Names({u".", u"..", levels[21].substr(levels[20].size() + 1)}));

    EXPECT_FALSE(RemoveDirectory(u"deep"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(Delete(path + u"\\bottom.txt"));
    // Removing in reverse order takes the deepest level first and "deep" itself last, so each
    // directory is already empty when it is removed.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        ASSERT_TRUE(RemoveDirectory(*level)) << Narrow(*level);
    }
    EXPECT_EQ(AttributesOf(u"deep"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(MemfsNames, RenameReplacesOnlyWhenAskedAndNeverAnOpenFile) {
    ASSERT_TRUE(PutFile(u"a.txt", "from a"));
    ASSERT_TRUE(PutFile(u"b.txt", "from b"));
    // Without MOVEFILE_REPLACE_EXISTING, renaming onto an existing name fails with
    // ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(Move(u"a.txt", u"b.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    // The target is held open with every share mode, yet replacing it still fails with
    // ERROR_ACCESS_DENIED while this handle exists.
    HANDLE target = OpenFile(u"b.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(target, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Move(u"a.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(target));

    EXPECT_TRUE(Move(u"a.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetFile(u"b.txt"), "from a");
    EXPECT_EQ(GetFile(u"a.txt"), std::nullopt);
    // The last error is the one left by GetFile's failed open of a.txt.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(List(u"*"), Names({u"b.txt"}));
}

TEST_F(MemfsNames, RenamedDirectoryTakesItsContentAndOpenHandlesFollow) {
    ASSERT_TRUE(MakeDirectory(u"src"));
    ASSERT_TRUE(MakeDirectory(u"src\\sub"));
    ASSERT_TRUE(PutFile(u"src\\sub\\file.txt", "inside"));
    ASSERT_TRUE(MakeDirectory(u"dst"));
    HANDLE inside = OpenFile(u"src\\sub\\file.txt");
    ASSERT_NE(inside, INVALID_HANDLE_VALUE);

    // src moves under dst with a new name and takes its whole subtree with it.
    ASSERT_TRUE(Move(u"src", u"dst\\moved"));
    EXPECT_EQ(GetFile(u"dst\\moved\\sub\\file.txt"), "inside");
    EXPECT_EQ(AttributesOf(u"src"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(List(u"*"), Names({u"dst"}));

    // The handle opened before the move still reaches the file.
    EXPECT_EQ(ReadAll(inside), "inside");
    EXPECT_TRUE(WriteAll(inside, " and more"));
    EXPECT_TRUE(CloseHandle(inside));
    EXPECT_EQ(GetFile(u"dst\\moved\\sub\\file.txt"), "inside and more");

    // A directory never moves below itself.
    EXPECT_FALSE(Move(u"dst", u"dst\\moved\\sub\\dst"));
    EXPECT_EQ(GetFile(u"dst\\moved\\sub\\file.txt"), "inside and more");
}

TEST_F(MemfsNames, RenameThatOnlyChangesCaseTakesTheNewCase) {
    ASSERT_TRUE(PutFile(u"name.txt", "same"));
    // A rename that differs only in case is not refused as an existing target. The entry takes the
    // new spelling.
    ASSERT_TRUE(Move(u"name.txt", u"NAME.Txt"));
    EXPECT_EQ(List(u"*"), Names({u"NAME.Txt"}));
    EXPECT_EQ(GetFile(u"name.txt"), "same");
}

TEST_F(MemfsNames, DeletedFileGoesWithItsLastHandle) {
    ASSERT_TRUE(PutFile(u"doomed.txt", "bye"));
    // FILE_SHARE_DELETE on this handle is what lets DeleteFileW succeed while the file is open.
    HANDLE open = OpenFile(u"doomed.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Delete(u"doomed.txt"));
    // Marked for deletion: still there, but no new handles.
    EXPECT_EQ(OpenFile(u"doomed.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(ReadAll(open), "bye");
    EXPECT_TRUE(CloseHandle(open));
    // The file disappears when its last handle closes, and the name then gives
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(AttributesOf(u"doomed.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The name is free again.
    ASSERT_TRUE(PutFile(u"doomed.txt", "again"));
    EXPECT_EQ(GetFile(u"doomed.txt"), "again");
}

TEST_F(MemfsNames, DeleteOnCloseRemovesTheFileUnlessItIsANonEmptyDirectory) {
    HANDLE scratch = OpenFile(u"scratch.tmp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_NEW,
                              FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(scratch, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteAll(scratch, "temporary"));
    EXPECT_EQ(List(u"*"), Names({u"scratch.tmp"}));
    EXPECT_TRUE(CloseHandle(scratch));
    // With scratch.tmp gone the root is empty, and since a root listing has no "." or "..", List
    // finds nothing.
    EXPECT_EQ(List(u"*"), std::nullopt);

    ASSERT_TRUE(MakeDirectory(u"full"));
    ASSERT_TRUE(PutFile(u"full\\entry", "x"));
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory. Asking for delete-on-close on a
    // non-empty directory is refused at open with ERROR_DIR_NOT_EMPTY.
    EXPECT_EQ(OpenFile(u"full", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_DELETE_ON_CLOSE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    HANDLE directory = OpenFile(u"full", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // A delete disposition on the non-empty directory is also refused, and its entry survives.
    EXPECT_FALSE(SetFileInformationByHandle(directory, FileDispositionInfo, &disposition, sizeof(disposition)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(CloseHandle(directory));
    EXPECT_EQ(GetFile(u"full\\entry"), "x");
}

TEST_F(MemfsNames, DirectoryThatGainedAnEntryAfterItsDeleteWasAcceptedStays) {
    ASSERT_TRUE(MakeDirectory(u"later"));
    HANDLE directory = OpenFile(u"later", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    // The delete is accepted while the directory is still empty. A file is then created in it
    // before the handle closes.
    ASSERT_TRUE(SetFileInformationByHandle(directory, FileDispositionInfo, &disposition, sizeof(disposition)));
    ASSERT_TRUE(PutFile(u"later\\arrived.txt", "data"));
    EXPECT_TRUE(CloseHandle(directory));
    // Deleting it would have lost the file made in it.
    EXPECT_EQ(GetFile(u"later\\arrived.txt"), "data");
}

TEST_F(MemfsNames, NamesTheVolumeCannotHoldAreRefused) {
    struct Case {
        std::u16string Name;
        DWORD Error;
    };
    // The reserved characters |, < and " and a 256-character name give ERROR_INVALID_NAME. A name
    // containing a colon gives ERROR_INVALID_PARAMETER instead.
    const Case cases[] = {
        {u"pipe|name", ERROR_INVALID_NAME},
        {u"angle<name", ERROR_INVALID_NAME},
        {u"quote\"name", ERROR_INVALID_NAME},
        {std::u16string(256, u'n'), ERROR_INVALID_NAME},
        // Stream names are refused before memfs sees them: the volume was not mounted for them.
        {u"file:stream", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // The trace shows at most 20 characters, so the 256-character case does not flood the
        // output.
        SCOPED_TRACE(Narrow(c.Name.substr(0, 20)));
        EXPECT_EQ(OpenFile(c.Name, GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.Error);
    }
    // A 255-character name is accepted, which puts the length limit between 255 and 256.
    EXPECT_TRUE(PutFile(std::u16string(255, u'n'), "longest"));
    EXPECT_EQ(List(u"*").value_or(Names{}).size(), 1u);
}

}  // namespace
}  // namespace vintafs::test
