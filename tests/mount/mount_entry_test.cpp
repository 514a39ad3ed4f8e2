// The driver's list of mounts: finding by mount point (exactly, or in any case) or by the mount's
// DCB, the messages of the search, insertion order, removal, a failed insertion, and the global
// lock.

#include <cstring>
#include <string>
#include <vector>

#include "mount/mount_entry.h"
#include "platform/eventlog.h"
#include "platform/pool.h"
#include "support/actor.h"
#include "support/driver_fixture.h"

namespace {

using namespace vintafs::test;

// Builds a list record from zero-filled storage, so a copied string shorter than its field stays
// terminated by the zeros after it; each string is copied as length * 2 bytes, e.g.
// u"\\DosDevices\\M:" is 14 code units, 28 bytes.
MountData Record(const char16_t* mountPoint, const char16_t* deviceName, uint64_t dcb = 0) {
    MountData data{};
    data.Dcb = dcb;
    std::memcpy(data.MountPoint, mountPoint, std::char_traits<char16_t>::length(mountPoint) * 2);
    std::memcpy(data.DeviceName, deviceName, std::char_traits<char16_t>::length(deviceName) * 2);
    data.Type = FILE_DEVICE_DISK_FILE_SYSTEM;
    return data;
}

class MountEntryTest : public DriverTest {
protected:
    // Inserts three records in order, so entries_[i] is the i-th entry in the list; the third has
    // an empty mount point.
    void SetUp() override {
        DriverTest::SetUp();
        KeEnterCriticalRegion();  // as every caller of the list runs
        // The DCB addresses are only compared, never read.
        const MountData records[] = {
            Record(u"\\DosDevices\\M:", u"\\Device\\Volume{1}", 0x1000),
            Record(u"\\DosDevices\\C:\\mnt\\x", u"\\Device\\Volume{2}", 0x2000),
            Record(u"", u"\\Device\\Volume{3}", 0x3000),
        };
        for (const auto& record : records) {
            // TRUE lets the insertion take the global lock itself; an insertion that returns null
            // stops SetUp at once.
            entries_.push_back(InsertMountEntry(Global(), &record, TRUE));
            ASSERT_NE(entries_.back(), nullptr);
        }
    }
    // Removes every entry still recorded; a test that removes one itself sets its slot to nullptr
    // first so it is not removed twice.
    void TearDown() override {
        for (MountEntry* entry : entries_) {
            if (entry != nullptr) {
                RemoveMountEntry(Global(), entry);
            }
        }
        KeLeaveCriticalRegion();
        DriverTest::TearDown();
    }

    // Collects the first string of each event logged since `mark`, or "" for an event without
    // strings; each char16_t is narrowed to char one by one, so only ASCII texts compare as
    // written.
    std::vector<std::string> Logged(uint64_t mark) {
        std::vector<std::string> texts;
        for (const auto& entry : platform::eventlog::EventLogSince(mark)) {
            std::u16string text = entry.Strings.empty() ? u"" : entry.Strings[0];
            texts.emplace_back(text.begin(), text.end());
        }
        return texts;
    }

    std::vector<MountEntry*> entries_;
};

struct FindCase {
    const char* name;
    const char16_t* mountPoint;
    int exact;    // index of the entry FindMountEntry finds, or -1
    int anyCase;  // index of the entry FindMountEntryAnyCase finds, or -1
};

// The "prefix only" and "longer" cases show whole mount points are compared, and the empty key
// matches nothing, not even the third entry, whose mount point is empty too.
TEST_F(MountEntryTest, EntriesAreFoundByTheirMountPointExactlyOrInAnyCase) {
    const FindCase cases[] = {
        {"drive letter", u"\\DosDevices\\M:", 0, 0},
        {"folder", u"\\DosDevices\\C:\\mnt\\x", 1, 1},
        {"a letter in another case", u"\\DosDevices\\m:", -1, 0},
        {"a folder in another case", u"\\DosDevices\\c:\\MNT\\x", -1, 1},
        {"a prefix only", u"\\DosDevices\\C:\\mnt", -1, -1},
        {"longer", u"\\DosDevices\\M:\\", -1, -1},
        {"no mount point, which an entry without one has too", u"", -1, -1},
        {"unknown", u"\\DosDevices\\Q:", -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountData key = Record(c.mountPoint, u"\\Device\\Volume{1}");
        // The key's device name is that of entry 0, yet the "unknown" and empty keys find nothing,
        // so this search does not match by device name.
        EXPECT_EQ(FindMountEntry(Global(), &key, TRUE), c.exact < 0 ? nullptr : entries_[c.exact]);
        EXPECT_EQ(FindMountEntryAnyCase(Global(), &key, TRUE), c.anyCase < 0 ? nullptr : entries_[c.anyCase]);
    }
}

// The device name fills its field, so the two new entries carry identical records except for their
// DCB.
TEST_F(MountEntryTest, EntriesAreFoundByTheirDcbWhenTheirRecordsCarryTheSameName) {
    // Two mounts whose device names the record's field cuts to the same text.
    MountData cutName = Record(u"", u"\\Device\\QuelmoVintaFS_Redirector2622{11223344-5566-7788-99AA-BB", 0x4000);
    entries_.push_back(InsertMountEntry(Global(), &cutName, TRUE));
    cutName.Dcb = 0x5000;
    entries_.push_back(InsertMountEntry(Global(), &cutName, TRUE));
    const uint64_t dcbs[] = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000};
    for (size_t i = 0; i < std::size(dcbs); i++) {
        // entries_[i] pairs with dcbs[i] because entries_ holds the entries in insertion order:
        // the three from SetUp, then 0x4000 and 0x5000.
        EXPECT_EQ(FindMountEntryOfDcb(Global(), reinterpret_cast<const DCB*>(dcbs[i]), TRUE), entries_[i]);
    }
    EXPECT_EQ(FindMountEntryOfDcb(Global(), reinterpret_cast<const DCB*>(0x6000), TRUE), nullptr);
}

TEST_F(MountEntryTest, TheSearchSaysWhatItCompares) {
    MountData key = Record(u"\\DosDevices\\C:\\mnt\\x", u"");
    uint64_t mark = platform::eventlog::EventLogMark();
    // The log shows the search walks the list in order, logging the M: entry it skips before the
    // match.
    ASSERT_EQ(FindMountEntry(Global(), &key, TRUE), entries_[1]);
    EXPECT_EQ(Logged(mark), (std::vector<std::string>{
                                "Finding mount entry; lockGlobal = 1; mount point = \\DosDevices\\C:\\mnt\\x.",
                                "Skipping entry with non-matching mount point: \\DosDevices\\M:",
                                "Found entry with matching mount point.",
                                "Mount entry found: \\DosDevices\\C:\\mnt\\x -> \\Device\\Volume{2}",
                            }));

    mark = platform::eventlog::EventLogMark();
    // FALSE tells the search that the caller already holds the global lock, so the test takes it
    // around the call; this search logs no opening line, and the entry's empty mount point leaves
    // nothing before " -> ".
    ExAcquireResourceExclusiveLite(&Global()->Resource, TRUE);  // the caller holds the lock
    ASSERT_EQ(FindMountEntryOfDcb(Global(), reinterpret_cast<const DCB*>(0x3000), FALSE), entries_[2]);
    ExReleaseResourceLite(&Global()->Resource);
    EXPECT_EQ(Logged(mark), (std::vector<std::string>{
                                "Found entry with matching device name: \\Device\\Volume{3}",
                                "Mount entry found:  -> \\Device\\Volume{3}",
                            }));

    // A mount point that fills its field is shown no further than the field.
    key = Record(u"", u"");
    // Fills every code unit of MountPoint with 'x', so no terminator remains; the log must show
    // exactly MOUNT_DATA_MOUNT_POINT_CHARS of them followed by the period, and never the UNCName
    // text.
    for (wchar_t& c : key.MountPoint) {
        c = L'x';
    }
    // 10 bytes are the five code units of "after"; the zeroed record terminates them.
    std::memcpy(key.UNCName, u"after", 10);
    mark = platform::eventlog::EventLogMark();
    EXPECT_EQ(FindMountEntry(Global(), &key, TRUE), nullptr);
    std::string logged;
    for (const std::string& text : Logged(mark)) {
        logged += text;
    }
    EXPECT_NE(logged.find(std::string(MOUNT_DATA_MOUNT_POINT_CHARS, 'x') + "."), std::string::npos);
    EXPECT_EQ(logged.find("after"), std::string::npos);

    key = Record(u"\\DosDevices\\Z:", u"");
    mark = platform::eventlog::EventLogMark();
    EXPECT_EQ(FindMountEntry(Global(), &key, TRUE), nullptr);
    EXPECT_EQ(Logged(mark).back(), "No mount entry found.");
}

TEST_F(MountEntryTest, RemovedEntriesAreGoneAndTheOthersKeepTheirOrder) {
    RemoveMountEntry(Global(), entries_[0]);
    entries_[0] = nullptr;
    MountData key = Record(u"\\DosDevices\\M:", u"");
    EXPECT_EQ(FindMountEntry(Global(), &key, TRUE), nullptr);
    std::vector<MountEntry*> order;
    // Walks the list from its head's Flink until it returns to the head, mapping each link to its
    // entry with CONTAINING_RECORD.
    for (PLIST_ENTRY link = Global()->MountEntryList.Flink; link != &Global()->MountEntryList; link = link->Flink) {
        order.push_back(CONTAINING_RECORD(link, MountEntry, ListEntry));
    }
    EXPECT_EQ(order, (std::vector<MountEntry*>{entries_[1], entries_[2]}));
}

TEST_F(MountEntryTest, AnEntryThatCannotBeAllocatedChangesNothing) {
    // Counts the blocks under the tag before the insertion, so an allocation left behind by the
    // failed insertion would show as an extra block.
    auto blocks = platform::pool::Usage(PIVRA_POOL_TAG).Blocks;
    MountData record = Record(u"\\DosDevices\\N:", u"\\Device\\Volume{4}");
    {
        // Allocations under PIVRA_POOL_TAG fail only while `failure` is in scope.
        platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
        EXPECT_EQ(InsertMountEntry(Global(), &record, TRUE), nullptr);
    }
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, blocks);
    MountData key = Record(u"\\DosDevices\\N:", u"");
    EXPECT_EQ(FindMountEntry(Global(), &key, TRUE), nullptr);
}

TEST_F(MountEntryTest, ASearchWaitsForTheGlobalLock) {
    Actor holder("mount request");
    // The holder keeps the global resource exclusively, so the searcher's own acquisition must
    // block until it is released.
    holder.Do([&] { ExAcquireResourceExclusiveLite(&Global()->Resource, TRUE); });
    Actor searcher("unmount by mount point");
    MountEntry* found = nullptr;
    MountData key = Record(u"\\DosDevices\\M:", u"");
    searcher.Do([&] { found = FindMountEntry(Global(), &key, TRUE); });
    EXPECT_TRUE(searcher.Waiting());
    holder.Do([&] { ExReleaseResourceLite(&Global()->Resource); });
    // Lets the searcher resume and finish before `found` is read.
    platform::clock::WaitForIdle();
    EXPECT_FALSE(searcher.Waiting());
    EXPECT_EQ(found, entries_[0]);
}

}  // namespace
