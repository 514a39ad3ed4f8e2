// The kit's answers to each operation, from hand-made messages: information at its layouts,
// deletes at the last cleanup, renames, writes at the end, past the end and at a handle's
// position, volume information.

#include <gtest/gtest.h>

#include <cstring>

#include "service/kit_harness.h"
#include "service/tree_fs.h"

namespace vintafs::test {
namespace {

// Reads a T at any byte offset of an answer. memcpy is used because offsets such as 21 or 100 need
// not be aligned for T.
template <typename T>
T At(const std::vector<uint8_t>& data, size_t offset) {
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(value));
    return value;
}

// Gives the eight bytes of value in host order, the payload the set-information messages below
// take for sizes; for example, Bytes64(3) asks for a size of 3.
std::vector<uint8_t> Bytes64(int64_t value) {
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// Each test starts from \dir holding file.txt with the ten bytes 0123456789, served by a
// KitHarness built over that tree.
class KitOperationsTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        fs_.AddDirectory(u"\\dir");
        fs_.AddFile(u"\\dir\\file.txt", "0123456789");
        harness_ = std::make_unique<KitHarness>(fs_);
    }
    void TearDown() override {
        // The harness goes before the kernel test's own teardown runs, just as it was made only
        // after the tree was filled.
        harness_.reset();
        KernelTest::TearDown();
    }
    // Expects an answer for the message. When none comes, the failure is recorded and an empty
    // Answer is returned, so the later checks fail instead of reading a missing value.
    Answer Serve(const std::vector<uint8_t>& message) {
        auto answer = harness_->Serve(message);
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(Answer{});
    }

    TreeFs fs_;
    std::unique_ptr<KitHarness> harness_;
    // Incremented before every message, so the first message of a test carries serial 2 and no two
    // messages share one.
    uint32_t serial_ = 1;
};

TEST_F(KitOperationsTest, InformationClassesAtTheirLayouts) {
    uint64_t file = harness_->Open(u"\\dir\\file.txt");
    // At the basic layout of 40 bytes, the attributes follow the four 8-byte times at offset 32.
    auto basic = Serve(messages::QueryInformation(++serial_, file, 4, 40, u"\\dir\\file.txt"));
    ASSERT_EQ(basic.Header.Status, STATUS_SUCCESS);
    ASSERT_EQ(basic.Data.size(), 40u);
    EXPECT_EQ(At<uint32_t>(basic.Data, 32), static_cast<uint32_t>(FILE_ATTRIBUTE_ARCHIVE));

    auto standard = Serve(messages::QueryInformation(++serial_, file, 5, 24, u"\\dir\\file.txt"));
    ASSERT_EQ(standard.Data.size(), 24u);
    EXPECT_EQ(At<int64_t>(standard.Data, 8), 10);   // EndOfFile
    EXPECT_EQ(At<uint32_t>(standard.Data, 16), 1u);  // NumberOfLinks
    EXPECT_EQ(standard.Data[21], 0);                  // Directory

    // The fixed part is 100 bytes: basic 40, standard 24 (so its EndOfFile is at 40+8=48), then
    // the id at 64 and further fields up to the name length at 96. The name follows, and its 13
    // UTF-16 units add 26 bytes.
    auto all = Serve(messages::QueryInformation(++serial_, file, 18, 200, u"\\dir\\file.txt"));
    ASSERT_EQ(all.Header.Status, STATUS_SUCCESS);
    ASSERT_EQ(all.Data.size(), 100u + 26u);
    EXPECT_EQ(At<int64_t>(all.Data, 48), 10);  // Standard.EndOfFile
    EXPECT_EQ(At<int64_t>(all.Data, 64), static_cast<int64_t>(fs_.Find(u"\\dir\\file.txt")->Id));
    EXPECT_EQ(At<uint32_t>(all.Data, 96), 26u);
    EXPECT_EQ(At<char16_t>(all.Data, 100), u'\\');

    // A name that does not fit: as much as fits, and an overflow.
    auto cut = Serve(messages::QueryInformation(++serial_, file, 18, 104, u"\\dir\\file.txt"));
    // With 104 bytes only two name units fit after the 100 fixed ones, yet the length field still
    // reports the full 26.
    EXPECT_EQ(cut.Header.Status, STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(cut.Data.size(), 104u);
    EXPECT_EQ(At<uint32_t>(cut.Data, 96), 26u);

    auto tooSmall = Serve(messages::QueryInformation(++serial_, file, 4, 20, u"\\dir\\file.txt"));
    // Twenty bytes cannot hold the 40-byte basic layout, so no partial answer is given.
    EXPECT_EQ(tooSmall.Header.Status, STATUS_INFO_LENGTH_MISMATCH);
    auto other = Serve(messages::QueryInformation(++serial_, file, 22, 100, u"\\dir\\file.txt"));
    EXPECT_EQ(other.Header.Status, STATUS_INVALID_PARAMETER);  // the default for classes the kit leaves
}

TEST_F(KitOperationsTest, AFileMarkedForDeletionGoesWithItsLastHandle) {
    uint64_t first = harness_->Open(u"\\dir\\file.txt");
    uint64_t second = harness_->Open(u"\\dir\\file.txt");
    // A disposition of byte 1 sent through the first handle marks the file, and the answer carries
    // the mark back in DeletePending.
    auto marked = Serve(messages::SetInformation(++serial_, first, 13, {1}, u"\\dir\\file.txt"));
    ASSERT_EQ(marked.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(marked.Header.Operation.DeletePending, 1);
    auto standard = Serve(messages::QueryInformation(++serial_, second, 5, 24, u"\\dir\\file.txt"));
    // Offset 20 of the standard layout is DeletePending, read here through the second handle.
    EXPECT_EQ(standard.Data[20], 1) << "every handle sees the delete pending";
    // No new handles while it is marked.
    auto refused = Serve(messages::Create(++serial_, u"\\dir\\file.txt"));
    EXPECT_EQ(refused.Header.Status, STATUS_DELETE_PENDING);

    // After this message for the first handle the file stays, because the second handle is still
    // open. The one for the second handle removes it, and Observed records exactly one delete.
    Serve(messages::PathOnly(18, ++serial_, first, u"\\dir\\file.txt"));
    EXPECT_NE(fs_.Find(u"\\dir\\file.txt"), nullptr) << "another handle is still open";
    Serve(messages::PathOnly(18, ++serial_, second, u"\\dir\\file.txt"));
    EXPECT_EQ(fs_.Find(u"\\dir\\file.txt"), nullptr);
    EXPECT_EQ(fs_.Observed().Deleted, std::vector<std::u16string>{u"\\dir\\file.txt"});
}

TEST_F(KitOperationsTest, DeletionsTheFileSystemRefusesOrThatAreUndone) {
    // A directory with content cannot be deleted: the disposition and a delete-on-close open fail.
    uint64_t dir = harness_->Open(u"\\dir");
    auto refused = Serve(messages::SetInformation(++serial_, dir, 13, {1}, u"\\dir"));
    EXPECT_EQ(refused.Header.Status, STATUS_DIRECTORY_NOT_EMPTY);
    auto open = Serve(messages::Create(++serial_, u"\\dir", 1, create_option::DeleteOnClose));
    EXPECT_EQ(open.Header.Status, STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(fs_.OpenHandles(), 1) << "the refused open was undone";
    // A delete taken back before the last handle goes deletes nothing.
    uint64_t file = harness_->Open(u"\\dir\\file.txt");
    Serve(messages::SetInformation(++serial_, file, 13, {1}, u"\\dir\\file.txt"));
    // Byte 0 clears the mark, so the later message for this handle leaves the file in place.
    auto undone = Serve(messages::SetInformation(++serial_, file, 13, {0}, u"\\dir\\file.txt"));
    EXPECT_EQ(undone.Header.Operation.DeletePending, 0);
    Serve(messages::PathOnly(18, ++serial_, file, u"\\dir\\file.txt"));
    EXPECT_NE(fs_.Find(u"\\dir\\file.txt"), nullptr);
    // Opened with delete-on-close, it goes at that handle's cleanup.
    uint64_t doomed = harness_->Open(u"\\dir\\file.txt", create_option::DeleteOnClose);
    Serve(messages::PathOnly(18, ++serial_, doomed, u"\\dir\\file.txt"));
    EXPECT_EQ(fs_.Find(u"\\dir\\file.txt"), nullptr);
}

TEST_F(KitOperationsTest, RenamesTakeBareNamesInTheFilesDirectoryAndAnswerTheNewPath) {
    uint64_t file = harness_->Open(u"\\dir\\file.txt");
    // A target with no backslash is a bare name, put in the directory of the renamed file. The
    // answer data is the new full path in UTF-16, so half its byte count is the number of units
    // copied.
    auto bare = Serve(messages::Rename(++serial_, file, u"\\dir\\file.txt", u"renamed.txt", false));
    ASSERT_EQ(bare.Header.Status, STATUS_SUCCESS);
    std::u16string answered(bare.Data.size() / 2, u'\0');
    std::memcpy(answered.data(), bare.Data.data(), bare.Data.size());
    EXPECT_EQ(answered, u"\\dir\\renamed.txt");
    EXPECT_NE(fs_.Find(u"\\dir\\renamed.txt"), nullptr);

    // A target starting with a backslash is a full volume path, so the file leaves dir.
    auto full = Serve(messages::Rename(++serial_, file, u"\\dir\\renamed.txt", u"\\top.txt", false));
    ASSERT_EQ(full.Header.Status, STATUS_SUCCESS);
    EXPECT_NE(fs_.Find(u"\\top.txt"), nullptr);
    // A relative name with a separator is neither form; it is refused and never reaches the tree,
    // as the recorded renames show.
    auto wrong = Serve(messages::Rename(++serial_, file, u"\\top.txt", u"a\\b.txt", false));
    EXPECT_EQ(wrong.Header.Status, STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(fs_.Observed().Renamed,
              (std::vector<std::u16string>{u"\\dir\\file.txt>\\dir\\renamed.txt", u"\\dir\\renamed.txt>\\top.txt"}));
}

TEST_F(KitOperationsTest, TheTargetDirectoryOfARenameIsOpenedForIt) {
    // SL_OPEN_TARGET_DIRECTORY: the parent is opened, and the answer says whether the name exists.
    auto exists = Serve(messages::Create(++serial_, u"\\dir\\file.txt", 1, 0, 0x04));
    ASSERT_EQ(exists.Header.Status, STATUS_SUCCESS);
    // Because the parent is what gets opened, the flags mark a directory, while Information tells
    // whether the final name exists.
    EXPECT_EQ(exists.Header.Operation.Create.Information, static_cast<uint32_t>(OpenOutcome::Exists));
    EXPECT_EQ(exists.Header.Operation.Create.Flags, EVENT_CREATE_DIRECTORY);
    auto missing = Serve(messages::Create(++serial_, u"\\dir\\new.txt", 1, 0, 0x04));
    EXPECT_EQ(missing.Header.Operation.Create.Information, static_cast<uint32_t>(OpenOutcome::DoesNotExist));
    auto nowhere = Serve(messages::Create(++serial_, u"\\nowhere\\new.txt", 1, 0, 0x04));
    // With no parent to open, the request fails outright.
    EXPECT_EQ(nowhere.Header.Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(fs_.OpenHandles(), 2) << "the probe of the name was closed again";
}

TEST_F(KitOperationsTest, WritesAtTheEndAtTheHandlesPositionAndPagingWritesWithinTheFile) {
    uint64_t file = harness_->Open(u"\\dir\\file.txt");
    // Offset -1 with write-to-end appends: ten bytes plus AB puts the position at 12.
    auto appended = Serve(messages::Write(++serial_, file, -1, "AB", u"\\dir\\file.txt", EVENT_FILE_WRITE_TO_END));
    ASSERT_EQ(appended.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(appended.Header.BufferLength, 2u);
    EXPECT_EQ(appended.Header.Operation.CurrentByteOffset, 12);
    // An asynchronous handle's current position is the kit's: where the last write ended.
    auto atPosition = Serve(messages::Write(++serial_, file, -2, "CD", u"\\dir\\file.txt"));
    EXPECT_EQ(atPosition.Header.Operation.CurrentByteOffset, 14);
    // A paging write that reaches past the end writes up to the end only.
    auto paging = Serve(messages::Write(++serial_, file, 12, std::string(4096, 'p'), u"\\dir\\file.txt",
                                        EVENT_FILE_PAGING_IO));
    ASSERT_EQ(paging.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(paging.Header.BufferLength, 4096u);
    auto node = fs_.Find(u"\\dir\\file.txt");
    EXPECT_EQ(std::string(node->Data.begin(), node->Data.end()), "0123456789ABpp");
    // A paging write starting past the end, at 8192, writes nothing and still succeeds; the size
    // stays 14.
    auto beyond = Serve(messages::Write(++serial_, file, 8192, std::string(4096, 'q'), u"\\dir\\file.txt",
                                        EVENT_FILE_PAGING_IO));
    EXPECT_EQ(beyond.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(node->Data.size(), 14u);
}

TEST_F(KitOperationsTest, AHandleThatMayOnlyAppendWritesAtTheEnd) {
    // The access the handle was opened with decides where a write at an offset goes; a paging
    // write always stays where the memory manager put it.
    struct Case {
        const char* What;
        uint32_t Access;
        uint32_t FileFlags;
        const char* Contents;
        int64_t Position;
    };
    // Each case writes XY at offset 2 into a fresh 0123456789. With append-only access and no
    // paging flag it lands at 10 and 11, leaving the position at 12. Otherwise it stays at offset
    // 2 and the position is 4.
    const Case cases[] = {
        {"append only", FILE_APPEND_DATA | SYNCHRONIZE, 0, "0123456789XY", 12},
        {"append only, paging", FILE_APPEND_DATA | SYNCHRONIZE, EVENT_FILE_PAGING_IO, "01XY456789", 4},
        {"write and append", FILE_WRITE_DATA | FILE_APPEND_DATA, 0, "01XY456789", 4},
        {"write only", FILE_WRITE_DATA, 0, "01XY456789", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string_view original = "0123456789";
        fs_.Find(u"\\dir\\file.txt")->Data.assign(original.begin(), original.end());
        auto open = messages::Create(++serial_, u"\\dir\\file.txt");
        // The desired access is patched into the create message before it is served, so the handle
        // opened from it carries that access.
        messages::Set(open, offsetof(EventContext, Operation.Create.DesiredAccess), c.Access);
        auto opened = Serve(open);
        ASSERT_EQ(opened.Header.Status, STATUS_SUCCESS);
        // The Context answered by the create is the handle the write goes through.
        auto written = Serve(messages::Write(++serial_, opened.Header.Context, 2, "XY", u"\\dir\\file.txt",
                                             c.FileFlags));
        ASSERT_EQ(written.Header.Status, STATUS_SUCCESS);
        EXPECT_EQ(written.Header.BufferLength, 2u);
        EXPECT_EQ(written.Header.Operation.CurrentByteOffset, c.Position);
        const auto& data = fs_.Find(u"\\dir\\file.txt")->Data;
        EXPECT_EQ(std::string(data.begin(), data.end()), c.Contents);
    }
}

TEST_F(KitOperationsTest, ReadsAnswerTheDataAndTheNewPosition) {
    uint64_t file = harness_->Open(u"\\dir\\file.txt");
    // From offset 4 only six of the ten bytes remain, so the 100-byte request answers 456789 and
    // moves the position to 10.
    auto read = Serve(messages::Read(++serial_, file, 4, 100, u"\\dir\\file.txt"));
    ASSERT_EQ(read.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(std::string(read.Data.begin(), read.Data.end()), "456789");
    EXPECT_EQ(read.Header.Operation.CurrentByteOffset, 10);
    auto end = Serve(messages::Read(++serial_, file, 10, 100, u"\\dir\\file.txt"));
    // A read at the end answers end-of-file with no data rather than success with zero bytes.
    EXPECT_EQ(end.Header.Status, STATUS_END_OF_FILE);
    EXPECT_EQ(end.Header.BufferLength, 0u);
    // A read larger than the worker's buffer grows it.
    fs_.Find(u"\\dir\\file.txt")->Data.assign(300000, 'z');
    auto large = Serve(messages::Read(++serial_, file, 0, 300000, u"\\dir\\file.txt"));
    ASSERT_EQ(large.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(large.Data.size(), 300000u);
}

TEST_F(KitOperationsTest, SizesAndVolumeInformation) {
    uint64_t file = harness_->Open(u"\\dir\\file.txt");
    EXPECT_EQ(Serve(messages::SetInformation(++serial_, file, 20, Bytes64(3), u"\\dir\\file.txt")).Header.Status,
              STATUS_SUCCESS);
    // An end of file of 3 cuts the ten bytes to 012.
    EXPECT_EQ(fs_.Find(u"\\dir\\file.txt")->Data.size(), 3u);
    // An allocation below the size cuts the file; above it, nothing changes.
    EXPECT_EQ(Serve(messages::SetInformation(++serial_, file, 19, Bytes64(2), u"\\dir\\file.txt")).Header.Status,
              STATUS_SUCCESS);
    EXPECT_EQ(fs_.Find(u"\\dir\\file.txt")->Data.size(), 2u);
    // An allocation of 4096, above the size of 2, leaves the data untouched: allocation never
    // grows it.
    Serve(messages::SetInformation(++serial_, file, 19, Bytes64(4096), u"\\dir\\file.txt"));
    EXPECT_EQ(fs_.Find(u"\\dir\\file.txt")->Data.size(), 2u);
    // A negative end of file is refused.
    EXPECT_EQ(Serve(messages::SetInformation(++serial_, file, 20, Bytes64(-1), u"\\dir\\file.txt")).Header.Status,
              STATUS_INVALID_PARAMETER);

    auto volume = Serve(messages::QueryVolume(++serial_, 1, 100));
    ASSERT_EQ(volume.Header.Status, STATUS_SUCCESS);
    // The serial follows the 8-byte creation time; the label length at offset 12 counts bytes, two
    // per UTF-16 unit.
    EXPECT_EQ(At<uint32_t>(volume.Data, 8), 0x19831116u);
    EXPECT_EQ(At<uint32_t>(volume.Data, 12), 26u);  // "QUELMOVINTAFS"
    auto attributes = Serve(messages::QueryVolume(++serial_, 5, 100));
    ASSERT_EQ(attributes.Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(At<uint32_t>(attributes.Data, 0), 0x6u);  // case-preserved, Unicode
    // 255 is the longest name component the volume reports.
    EXPECT_EQ(At<int32_t>(attributes.Data, 4), 255);
    // The fixed 12 bytes hold the attributes, the component limit and the name length; four UTF-16
    // units of the file system name add 8.
    EXPECT_EQ(attributes.Data.size(), 12u + 8u);        // "NTFS"
    auto cutLabel = Serve(messages::QueryVolume(++serial_, 1, 24));
    // A 24-byte buffer cannot take the fixed part and the whole 26-byte label, so the answer fills
    // the buffer and reports an overflow.
    EXPECT_EQ(cutLabel.Header.Status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(cutLabel.Data.size(), 24u);
}

// A file system that keeps byte-range locks and leaves one waiting.
class LockingFs : public TreeFs {
public:
    // Records every request and never grants one: a request that may not wait is refused, and any
    // other is left pending.
    NTSTATUS Lock(const LockRequest& request, FileContext&) override {
        Last = request;
        return request.FailImmediately ? STATUS_LOCK_NOT_GRANTED : STATUS_PENDING;
    }
    // The last request seen, read back by the test to check how the message flags were decoded.
    LockRequest Last;
};

class KitLockTest : public KernelTest {};

TEST_F(KitLockTest, ALockLeftWaitingIsNotAnsweredYet) {
    LockingFs fs;
    fs.AddFile(u"\\f", "x");
    {
        KitHarness harness(fs);
        uint64_t file = harness.Open(u"\\f");
        auto message = messages::Lock(5, file, 1, 100, 50, u"\\f");
        messages::Set(message, offsetof(EventContext, Flags), uint32_t{0x2});
        // With flags 0x2 the request arrives as an exclusive lock that may wait. Lock answers
        // pending, so the harness sends no answer at all.
        EXPECT_FALSE(harness.Serve(message).has_value());
        EXPECT_EQ(fs.Last.Operation, LockRequest::Kind::Lock);
        EXPECT_EQ(fs.Last.Offset, 100u);
        EXPECT_EQ(fs.Last.Length, 50u);
        EXPECT_TRUE(fs.Last.Exclusive);
        EXPECT_FALSE(fs.Last.FailImmediately);
        // With flags 0x1 the request may not wait, so Lock refuses it and that refusal is answered
        // at once.
        messages::Set(message, offsetof(EventContext, Flags), uint32_t{0x1});
        auto refused = harness.Serve(message);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->Header.Status, STATUS_LOCK_NOT_GRANTED);
    }
}

}  // namespace
}  // namespace vintafs::test
