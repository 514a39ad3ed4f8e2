// Directory listings as the kit answers them: every entry class at its layout, the dot entries,
// patterns, and listings resumed over several answers.

#include <gtest/gtest.h>

#include <cstring>

#include "service/kit_harness.h"
#include "service/tree_fs.h"

namespace vintafs::test {
namespace {

// One entry of an answer, read back at the class's offsets.
struct Entry {
    // Offset from this entry to the next one, 0 on the last entry.
    uint32_t Next;
    std::u16string Name;
    int64_t EndOfFile = 0;
    int64_t FileId = 0;
    uint32_t Attributes = 0;
};

// Reads through memcpy, so an offset with any alignment works. Nothing is checked: offset +
// sizeof(T) must lie inside `data`.
template <typename T>
T At(const std::vector<uint8_t>& data, size_t offset) {
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(value));
    return value;
}

// Walks the entries of an answer of `informationClass` whose names start at `nameOffset`.
std::vector<Entry> Entries(const Answer& answer, uint32_t informationClass, uint32_t nameOffset) {
    std::vector<Entry> entries;
    const std::vector<uint8_t>& data = answer.Data;
    size_t at = 0;
    for (;;) {
        EXPECT_EQ(at % 8, 0u) << "entries start on 8-byte boundaries";
        Entry entry;
        entry.Next = At<uint32_t>(data, at);
        // FileNamesInformation (12) keeps the name length at offset 8. Every other class tested
        // here keeps it at offset 60.
        uint32_t lengthAt = informationClass == 12 ? 8 : 60;
        uint32_t nameLength = At<uint32_t>(data, at + lengthAt);
        EXPECT_LE(at + nameOffset + nameLength, data.size());
        entry.Name.resize(nameLength / 2);
        std::memcpy(entry.Name.data(), data.data() + at + nameOffset, nameLength);
        // The classes other than 12 share the end-of-file value at offset 40 and the attributes at
        // offset 56.
        if (informationClass != 12) {
            entry.EndOfFile = At<int64_t>(data, at + 40);
            entry.Attributes = At<uint32_t>(data, at + 56);
        }
        // The file id is at offset 96 in FileIdBothDirectoryInformation (37) and at offset 72 in
        // FileIdFullDirectoryInformation (38).
        if (informationClass == 37) {
            entry.FileId = At<int64_t>(data, at + 96);
        } else if (informationClass == 38) {
            entry.FileId = At<int64_t>(data, at + 72);
        }
        entries.push_back(entry);
        if (entry.Next == 0) {
            EXPECT_EQ(at + nameOffset + nameLength, data.size()) << "the answer ends with the last entry's name";
            break;
        }
        // Next is the entry's own length rounded up to 8. In class 3, "alpha.txt" is 18 bytes, so
        // 94 + 18 = 112, which stays 112. In class 1, "." is 2 bytes, so 64 + 2 = 66, which rounds
        // to 72.
        EXPECT_EQ(entry.Next, (nameOffset + nameLength + 7) / 8 * 8);
        at += entry.Next;
    }
    return entries;
}

// Each test gets \docs holding alpha.txt, beta.log and gamma.txt, of 5, 1 and 3 bytes. The harness
// is built over `fs_` only after they exist.
class KitDirectoryTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        fs_.AddDirectory(u"\\docs");
        fs_.AddFile(u"\\docs\\alpha.txt", "12345");
        fs_.AddFile(u"\\docs\\beta.log", "1");
        fs_.AddFile(u"\\docs\\gamma.txt", "123");
        harness_ = std::make_unique<KitHarness>(fs_);
    }
    void TearDown() override {
        // The harness goes before the kernel test state it runs on.
        harness_.reset();
        KernelTest::TearDown();
    }

    // Lists `path` to the end with answers of `room` bytes; returns every name in order and the
    // status of the last answer.
    std::vector<std::u16string> ListAll(uint64_t handle, std::u16string_view path, std::u16string_view pattern,
                                        uint32_t room, NTSTATUS& last, int& answers) {
        // Every request uses class 3 and resumes at the DirectoryIndex the previous answer
        // returned. `answers` counts only successful answers, and the 100-request guard ends a
        // listing that never finishes.
        std::vector<std::u16string> names;
        uint32_t index = 0;
        answers = 0;
        for (int guard = 0; guard < 100; ++guard) {
            // Each message carries a fresh serial. With `serial_` starting at 1 and
            // pre-incremented, the first message uses 2.
            auto answer = harness_->Serve(messages::Directory(++serial_, handle, 3, index, room, path, pattern));
            EXPECT_TRUE(answer.has_value());
            last = answer->Header.Status;
            if (last != STATUS_SUCCESS) {
                break;
            }
            ++answers;
            for (const Entry& entry : Entries(*answer, 3, 94)) {
                names.push_back(entry.Name);
            }
            index = answer->Header.Operation.DirectoryIndex;
            EXPECT_NE(index, 0u) << "a position never means start over";
        }
        return names;
    }

    TreeFs fs_;
    std::unique_ptr<KitHarness> harness_;
    uint32_t serial_ = 1;
};

TEST_F(KitDirectoryTest, EveryClassIsPackedAtItsLayout) {
    struct ClassCase {
        uint32_t InformationClass;
        uint32_t NameOffset;
    };
    // The offset at which each class's name starts, as checked by Entries.
    const ClassCase cases[] = {{1, 64}, {2, 68}, {3, 94}, {12, 12}, {37, 104}, {38, 80}};
    uint64_t handle = harness_->Open(u"\\docs");
    for (const ClassCase& c : cases) {
        auto answer = harness_->Serve(messages::Directory(++serial_, handle, c.InformationClass, 0, 4096, u"\\docs", u""));
        ASSERT_TRUE(answer.has_value());
        ASSERT_EQ(answer->Header.Status, STATUS_SUCCESS) << "class " << c.InformationClass;
        auto entries = Entries(*answer, c.InformationClass, c.NameOffset);
        // Two dot entries and then the three files, in name order.
        ASSERT_EQ(entries.size(), 5u) << "class " << c.InformationClass;
        EXPECT_EQ(entries[0].Name, u".");
        EXPECT_EQ(entries[1].Name, u"..");
        EXPECT_EQ(entries[2].Name, u"alpha.txt");
        EXPECT_EQ(entries[3].Name, u"beta.log");
        EXPECT_EQ(entries[4].Name, u"gamma.txt");
        if (c.InformationClass != 12) {
            EXPECT_EQ(entries[2].EndOfFile, 5);
            EXPECT_EQ(entries[4].EndOfFile, 3);
            // The "." entry has the directory attribute. The file alpha.txt has only the archive
            // attribute.
            EXPECT_EQ(entries[0].Attributes, static_cast<uint32_t>(FILE_ATTRIBUTE_DIRECTORY));
            EXPECT_EQ(entries[2].Attributes, static_cast<uint32_t>(FILE_ATTRIBUTE_ARCHIVE));
        }
        if (c.InformationClass == 37 || c.InformationClass == 38) {
            EXPECT_EQ(entries[2].FileId, static_cast<int64_t>(fs_.Find(u"\\docs\\alpha.txt")->Id));
        }
    }
}

// Listing the root gives only \docs, with no "." or "..".
TEST_F(KitDirectoryTest, TheRootHasNoDotEntries) {
    uint64_t handle = harness_->Open(u"\\");
    auto answer = harness_->Serve(messages::Directory(++serial_, handle, 12, 0, 4096, u"\\", u""));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->Header.Status, STATUS_SUCCESS);
    auto entries = Entries(*answer, 12, 12);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, u"docs");
}

TEST_F(KitDirectoryTest, AListingResumesAfterItsLastEntryAcrossSmallAnswers) {
    // The names file100.txt to file119.txt sort after beta.log and before gamma.txt. That gives 25
    // names: the two dots, alpha, beta, the twenty files and gamma, which puts file100.txt at
    // index 4.
    for (int i = 0; i < 20; ++i) {
        std::string name = "file" + std::to_string(100 + i) + ".txt";
        fs_.AddFile(u"\\docs\\" + std::u16string(name.begin(), name.end()), "x");
    }
    uint64_t handle = harness_->Open(u"\\docs");
    NTSTATUS last = 0;
    int answers = 0;
    // Room for two entries of this class at a time.
    auto names = ListAll(handle, u"\\docs", u"", 2 * 128, last, answers);
    EXPECT_EQ(last, STATUS_NO_MORE_FILES);
    ASSERT_EQ(names.size(), 25u);
    EXPECT_EQ(names[0], u".");
    EXPECT_EQ(names[1], u"..");
    EXPECT_EQ(names[2], u"alpha.txt");
    EXPECT_EQ(names[4], u"file100.txt");
    EXPECT_EQ(names[24], u"gamma.txt");
    // This is a loose lower bound. At two entries per answer, 25 entries need at least 13 answers.
    EXPECT_GT(answers, 5);
    // Each answer after the first continued from its marker: the file system yielded each entry
    // about once, not the whole directory again for every answer.
    auto seen = fs_.Observed();
    // The file system holds 23 entries, the dot entries not counted. The bound allows about one
    // extra yield per answer, such as an entry that did not fit and was yielded again at the next
    // answer.
    EXPECT_LT(seen.EntriesYielded, 23 + answers + 1);
    EXPECT_EQ(seen.Markers.back(), u"gamma.txt");
}

TEST_F(KitDirectoryTest, PatternsSelectEntriesAndNothingMatchingIsNoSuchFile) {
    uint64_t handle = harness_->Open(u"\\docs");
    NTSTATUS last = 0;
    int answers = 0;
    // '<' is the DOS_STAR wildcard, and the match ignores case, so ".TXT" selects both .txt files.
    // The dot entries do not match.
    auto names = ListAll(handle, u"\\docs", u"<.TXT", 4096, last, answers);
    EXPECT_EQ(last, STATUS_NO_MORE_FILES);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha.txt", u"gamma.txt"}));

    uint64_t other = harness_->Open(u"\\docs");
    // A fresh handle on which nothing matches gets NO_SUCH_FILE with an empty buffer. A listing
    // that has run out gets NO_MORE_FILES instead.
    auto none = harness_->Serve(messages::Directory(++serial_, other, 3, 0, 4096, u"\\docs", u"*.exe"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->Header.Status, STATUS_NO_SUCH_FILE);
    EXPECT_EQ(none->Header.BufferLength, 0u);
}

TEST_F(KitDirectoryTest, SingleEntriesAndAPositionFromElsewhere) {
    uint64_t handle = harness_->Open(u"\\docs");
    // One entry at a time.
    auto first = harness_->Serve(messages::Directory(++serial_, handle, 12, 0, 4096, u"\\docs", u"", 0x02));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(Entries(*first, 12, 12).size(), 1u);
    uint32_t afterDot = first->Header.Operation.DirectoryIndex;
    // Resuming on the same handle from the position after "." gives the remaining four entries.
    auto second = harness_->Serve(messages::Directory(++serial_, handle, 12, afterDot, 4096, u"\\docs", u""));
    auto rest = Entries(*second, 12, 12);
    ASSERT_EQ(rest.size(), 4u);
    EXPECT_EQ(rest[0].Name, u"..");
    // A position the handle did not stop at (an application's index) starts over and passes
    // over the entries before it.
    uint64_t other = harness_->Open(u"\\docs");
    // Flag 0x04 is SL_INDEX_SPECIFIED. On a handle that never stopped at this index, the listing
    // starts over and skips entries up to it, leaving beta.log and gamma.txt.
    auto resumed = harness_->Serve(messages::Directory(++serial_, other, 12, afterDot + 2, 4096, u"\\docs", u"", 0x04));
    auto tail = Entries(*resumed, 12, 12);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].Name, u"beta.log");
    // A restart goes back to the first entry.
    auto restarted = harness_->Serve(messages::Directory(++serial_, handle, 12, 7, 4096, u"\\docs", u"", 0x01));
    EXPECT_EQ(Entries(*restarted, 12, 12).size(), 5u);
}

TEST_F(KitDirectoryTest, AFirstEntryThatDoesNotFitIsCutAndNotLost) {
    uint64_t handle = harness_->Open(u"\\docs");
    // Room for the fixed part of the first entry and one character of its name.
    auto cut = harness_->Serve(messages::Directory(++serial_, handle, 1, 0, 66, u"\\docs", u"alpha.txt"));
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->Header.Status, STATUS_BUFFER_OVERFLOW);
    ASSERT_EQ(cut->Data.size(), 66u);
    // 18 is the whole length of "alpha.txt", 9 units of 2 bytes, even though only one unit was
    // copied.
    EXPECT_EQ(At<uint32_t>(cut->Data, 60), 18u) << "the name's whole length";
    EXPECT_EQ(At<char16_t>(cut->Data, 64), u'a');
    // Asked again with room, the entry comes whole.
    auto whole = harness_->Serve(
        messages::Directory(++serial_, handle, 1, cut->Header.Operation.DirectoryIndex, 4096, u"\\docs", u"alpha.txt"));
    ASSERT_EQ(whole->Header.Status, STATUS_SUCCESS);
    auto entries = Entries(*whole, 1, 64);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Name, u"alpha.txt");
}

}  // namespace
}  // namespace vintafs::test
