// The driver's list of mounts: finding by mount point (exact, case-sensitive) or by device name,
// the messages of the search, insertion order, removal, a failed insertion, and the global lock.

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

MountData Record(const char16_t* mountPoint, const char16_t* deviceName) {
    MountData data{};
    std::memcpy(data.MountPoint, mountPoint, std::char_traits<char16_t>::length(mountPoint) * 2);
    std::memcpy(data.DeviceName, deviceName, std::char_traits<char16_t>::length(deviceName) * 2);
    data.Type = FILE_DEVICE_DISK_FILE_SYSTEM;
    return data;
}

class MountEntryTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        KeEnterCriticalRegion();  // as every caller of the list runs
        const MountData records[] = {
            Record(u"\\DosDevices\\M:", u"\\Device\\Volume{1}"),
            Record(u"\\DosDevices\\C:\\mnt\\x", u"\\Device\\Volume{2}"),
            Record(u"", u"\\Device\\Volume{3}"),
        };
        for (const auto& record : records) {
            entries_.push_back(InsertMountEntry(Global(), &record, TRUE));
            ASSERT_NE(entries_.back(), nullptr);
        }
    }
    void TearDown() override {
        for (MountEntry* entry : entries_) {
            if (entry != nullptr) {
                RemoveMountEntry(Global(), entry);
            }
        }
        KeLeaveCriticalRegion();
        DriverTest::TearDown();
    }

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
    const char16_t* deviceName;
    int expected;  // index of the entry found, or -1
};

TEST_F(MountEntryTest, EntriesAreFoundByExactMountPointOrElseByDeviceName) {
    const FindCase cases[] = {
        {"drive letter", u"\\DosDevices\\M:", u"", 0},
        {"folder", u"\\DosDevices\\C:\\mnt\\x", u"", 1},
        {"another case", u"\\DosDevices\\m:", u"", -1},
        {"a prefix only", u"\\DosDevices\\C:\\mnt", u"", -1},
        {"longer", u"\\DosDevices\\M:\\", u"", -1},
        {"mount point wins over device name", u"\\DosDevices\\Q:", u"\\Device\\Volume{1}", -1},
        {"device name", u"", u"\\Device\\Volume{3}", 2},
        {"device name of an entry with a mount point", u"", u"\\Device\\Volume{2}", 1},
        {"unknown device", u"", u"\\Device\\Volume{9}", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MountData key = Record(c.mountPoint, c.deviceName);
        MountEntry* found = FindMountEntry(Global(), &key, TRUE);
        EXPECT_EQ(found, c.expected < 0 ? nullptr : entries_[c.expected]);
    }
}

TEST_F(MountEntryTest, TheSearchSaysWhatItCompares) {
    MountData key = Record(u"\\DosDevices\\C:\\mnt\\x", u"");
    uint64_t mark = platform::eventlog::EventLogMark();
    ASSERT_EQ(FindMountEntry(Global(), &key, TRUE), entries_[1]);
    EXPECT_EQ(Logged(mark), (std::vector<std::string>{
                                "Finding mount entry; lockGlobal = 1; mount point = \\DosDevices\\C:\\mnt\\x.",
                                "Skipping entry with non-matching mount point: \\DosDevices\\M:",
                                "Found entry with matching mount point.",
                                "Mount entry found: \\DosDevices\\C:\\mnt\\x -> \\Device\\Volume{2}",
                            }));

    key = Record(u"", u"\\Device\\Volume{3}");
    mark = platform::eventlog::EventLogMark();
    ExAcquireResourceExclusiveLite(&Global()->Resource, TRUE);  // the caller holds the lock
    ASSERT_EQ(FindMountEntry(Global(), &key, FALSE), entries_[2]);
    ExReleaseResourceLite(&Global()->Resource);
    EXPECT_EQ(Logged(mark), (std::vector<std::string>{
                                "Finding mount entry; lockGlobal = 0; mount point = .",
                                "Found entry with matching device name: \\Device\\Volume{3}",
                                "Mount entry found:  -> \\Device\\Volume{3}",
                            }));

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
    for (PLIST_ENTRY link = Global()->MountEntryList.Flink; link != &Global()->MountEntryList; link = link->Flink) {
        order.push_back(CONTAINING_RECORD(link, MountEntry, ListEntry));
    }
    EXPECT_EQ(order, (std::vector<MountEntry*>{entries_[1], entries_[2]}));
}

TEST_F(MountEntryTest, AnEntryThatCannotBeAllocatedChangesNothing) {
    auto blocks = platform::pool::Usage(PIVRA_POOL_TAG).Blocks;
    MountData record = Record(u"\\DosDevices\\N:", u"\\Device\\Volume{4}");
    {
        platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
        EXPECT_EQ(InsertMountEntry(Global(), &record, TRUE), nullptr);
    }
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, blocks);
    MountData key = Record(u"\\DosDevices\\N:", u"");
    EXPECT_EQ(FindMountEntry(Global(), &key, TRUE), nullptr);
}

TEST_F(MountEntryTest, ASearchWaitsForTheGlobalLock) {
    Actor holder("mount request");
    holder.Do([&] { ExAcquireResourceExclusiveLite(&Global()->Resource, TRUE); });
    Actor searcher("unmount by mount point");
    MountEntry* found = nullptr;
    MountData key = Record(u"\\DosDevices\\M:", u"");
    searcher.Do([&] { found = FindMountEntry(Global(), &key, TRUE); });
    EXPECT_TRUE(searcher.Waiting());
    holder.Do([&] { ExReleaseResourceLite(&Global()->Resource); });
    platform::clock::WaitForIdle();
    EXPECT_FALSE(searcher.Waiting());
    EXPECT_EQ(found, entries_[0]);
}

}  // namespace
