// File and handle control blocks: found by full name, shared across case, counted, freed once, and
// the name routines of create.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "files/fcb.h"
#include "files/locks.h"
#include "files/names.h"
#include "platform/eventlog.h"
#include "platform/fault.h"
#include "support/mount_fixture.h"

namespace vintafs::test {
namespace {

// A pool copy of a name, as create hands names to PivraGetFCB.
PWCHAR PoolName(std::u16string_view name) {
    auto* buffer = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, name.size() * 2 + 2, PIVRA_POOL_TAG));
    std::memcpy(buffer, name.data(), name.size() * 2);
    buffer[name.size()] = 0;
    return buffer;
}

class FcbTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        mount_ = Mount({.DeliveryThread = false});
        vcb_ = mount_->Vcb;
        KeEnterCriticalRegion();
    }
    void TearDown() override {
        for (FCB* fcb : held_) {
            EXPECT_EQ(PivraFreeFCB(vcb_, fcb), STATUS_SUCCESS);
        }
        KeLeaveCriticalRegion();
        MountTest::TearDown();
    }

    // A referenced FCB, released at the end of the test.
    FCB* Get(std::u16string_view name, bool caseSensitive = false) {
        FCB* fcb = PivraGetFCB(vcb_, PoolName(name), USHORT(name.size() * 2), caseSensitive);
        if (fcb != nullptr) {
            held_.push_back(fcb);
        }
        return fcb;
    }

    // Looks a name up as create does and drops the reference at once: the FCB the volume has for the
    // name, or null when the lookup had to make one (made and freed again).
    FCB* Lookup(std::u16string_view name, bool caseSensitive = false) {
        LONG before = vcb_->FcbAllocated;
        FCB* fcb = PivraGetFCB(vcb_, PoolName(name), USHORT(name.size() * 2), caseSensitive);
        bool made = vcb_->FcbAllocated != before;
        EXPECT_EQ(PivraFreeFCB(vcb_, fcb), STATUS_SUCCESS);
        return made ? nullptr : fcb;
    }

    // Drops every reference the test holds on the FCB, which goes with the last.
    void Release(FCB* fcb) {
        while (std::find(held_.begin(), held_.end(), fcb) != held_.end()) {
            held_.erase(std::find(held_.begin(), held_.end(), fcb));
            EXPECT_EQ(PivraFreeFCB(vcb_, fcb), STATUS_SUCCESS);
        }
    }

    size_t Listed() const {
        size_t count = 0;
        for (PLIST_ENTRY link = vcb_->FcbList.Flink; link != &vcb_->FcbList; link = link->Flink) {
            count++;
        }
        return count;
    }

    std::vector<std::string> Logged(uint64_t mark) {
        std::vector<std::string> texts;
        for (const auto& entry : platform::eventlog::EventLogSince(mark)) {
            std::string text;
            for (const auto& piece : entry.Strings) {
                text += std::string(piece.begin(), piece.end());
            }
            texts.push_back(text);
        }
        return texts;
    }

    TestMount* mount_ = nullptr;
    VCB* vcb_ = nullptr;
    std::vector<FCB*> held_;
};

TEST_F(FcbTest, OpensThatDifferInCaseShareOneFcbNamedAfterTheFirst) {
    FCB* first = Get(u"\\A\\b");
    FCB* second = Get(u"\\a\\B");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->RefCount, 2);
    EXPECT_EQ(Text(&first->FileName), u"\\A\\b");
    EXPECT_EQ(first->FileName.MaximumLength, first->FileName.Length);
    // With the case-sensitive flag the other case is another path.
    FCB* third = Get(u"\\a\\B", true);
    EXPECT_NE(third, first);
    EXPECT_EQ(vcb_->FcbAllocated, 2);
}

TEST_F(FcbTest, NamesMatchOnlyInFullAndPrefixesOnlyAtComponentBoundaries) {
    FCB* ab = Get(u"\\ab");
    FCB* a = Get(u"\\a");
    FCB* ax = Get(u"\\a\\x");
    EXPECT_NE(a, ab) << "\\a does not find \\ab";
    struct Case {
        const char16_t* prefix;
        FCB* expected;
    } cases[] = {{u"\\a", a}, {u"\\A", a}, {u"\\a\\x", ax}, {u"\\a\\", nullptr}, {u"\\abc", nullptr}};
    for (const Case& c : cases) {
        UNICODE_STRING prefix = Unicode(c.prefix);
        FCB* found = PivraFindFCBWithPrefix(vcb_, &prefix, FALSE);
        EXPECT_EQ(found, c.expected) << std::string(c.prefix, c.prefix + std::char_traits<char16_t>::length(c.prefix));
        if (found != nullptr) {
            held_.push_back(found);
        }
    }
    // With \a gone (every reference dropped), the prefix \a finds \a\x.
    while (std::find(held_.begin(), held_.end(), a) != held_.end()) {
        held_.erase(std::find(held_.begin(), held_.end(), a));
        EXPECT_EQ(PivraFreeFCB(vcb_, a), STATUS_SUCCESS);
    }
    UNICODE_STRING prefix = Unicode(u"\\a");
    FCB* parentOfX = PivraFindFCBWithPrefix(vcb_, &prefix, TRUE);
    EXPECT_EQ(parentOfX, ax);
    held_.push_back(parentOfX);
}

std::u16string Numbered(std::u16string_view stem, int i) {
    std::u16string name(stem);
    for (char c : std::to_string(i)) {
        name += char16_t(c);
    }
    return name;
}

// Past a few FCBs the volume finds them through its index: the first FCB of the list whose name
// matches wins in either case, as the list walk has it, also when FCBs that differ only in case
// come and go around it.
TEST_F(FcbTest, TheIndexFindsTheFirstMatchOfTheListInEitherCase) {
    for (int i = 0; i < 100; i++) {
        ASSERT_NE(Get(Numbered(u"\\dir\\File", i)), nullptr);
    }
    FCB* upper = Get(u"\\dir\\FILE7", true);
    FCB* lower = Get(u"\\dir\\file7", true);
    ASSERT_NE(vcb_->FcbIndex, nullptr);
    EXPECT_EQ(vcb_->FcbIndexCount, Listed());
    FCB* mixed = Lookup(u"\\dir\\File7", true);
    ASSERT_NE(mixed, nullptr);
    EXPECT_NE(upper, mixed);
    EXPECT_NE(lower, mixed);
    FCB* file42 = Lookup(u"\\dir\\File42", true);
    ASSERT_NE(file42, nullptr);

    struct Case {
        const char16_t* name;
        bool caseSensitive;
        FCB* expected;
    } cases[] = {
        {u"\\dir\\file7", false, mixed},  {u"\\DIR\\FILE7", false, mixed}, {u"\\dir\\FILE7", true, upper},
        {u"\\dir\\file7", true, lower},   {u"\\DIR\\FILE42", false, file42}, {u"\\dir\\file42", true, nullptr},
        {u"\\dir\\File100", false, nullptr}, {u"\\dir\\File", false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Lookup(c.name, c.caseSensitive), c.expected)
            << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)) << " " << c.caseSensitive;
    }

    // With the first of the three gone, a lookup ignoring case finds the next in list order.
    Release(mixed);
    EXPECT_EQ(Lookup(u"\\dir\\file7"), upper);
    EXPECT_EQ(Lookup(u"\\dir\\File7", true), nullptr);
    Release(upper);
    EXPECT_EQ(Lookup(u"\\DIR\\FILE7"), lower);
    EXPECT_EQ(vcb_->FcbIndexCount, Listed());
}

// The index grows as FCBs come, keeps every one of them findable while others go, and goes back to
// the pool with the last FCB of the volume.
TEST_F(FcbTest, TheIndexGrowsFollowsRemovalsAndGoesWithTheLastFcb) {
    constexpr int kFiles = 1500;
    std::vector<FCB*> fcbs;
    for (int i = 0; i < kFiles; i++) {
        fcbs.push_back(Get(Numbered(u"\\f", i)));
        ASSERT_NE(fcbs.back(), nullptr);
    }
    ASSERT_NE(vcb_->FcbIndex, nullptr);
    EXPECT_EQ(vcb_->FcbIndexCount, ULONG(kFiles));
    EXPECT_GE(vcb_->FcbIndexSize, 2u * kFiles) << "the table grows to stay at most half full";
    EXPECT_EQ(vcb_->FcbIndexSize & (vcb_->FcbIndexSize - 1), 0u);

    for (int i = 0; i < kFiles; i += 3) {
        Release(fcbs[i]);
    }
    for (int i = 0; i < kFiles; i++) {
        EXPECT_EQ(Lookup(Numbered(u"\\F", i)), i % 3 == 0 ? nullptr : fcbs[i]) << i;
    }
    EXPECT_EQ(vcb_->FcbIndexCount, Listed());

    for (FCB* fcb : std::vector<FCB*>(held_)) {
        Release(fcb);
    }
    EXPECT_TRUE(IsListEmpty(&vcb_->FcbList));
    EXPECT_EQ(vcb_->FcbIndex, nullptr);
    EXPECT_EQ(vcb_->FcbIndexSize, 0u);
    EXPECT_EQ(vcb_->FcbIndexCount, 0u);
}

// Without memory for a larger table the index takes FCBs while it has free slots, then gives way to
// the list walk, and comes back with the next FCB once memory does: lookups stay right throughout.
TEST_F(FcbTest, AnIndexThatCannotGrowGivesWayToTheListAndComesBack) {
    std::vector<std::u16string> names;
    std::vector<FCB*> fcbs;
    auto expectAllFound = [&](const char* stage) {
        for (size_t i = 0; i < names.size(); i++) {
            EXPECT_EQ(Lookup(names[i]), fcbs[i]) << stage << " " << i;
        }
    };
    // Names are pool blocks made before any failure rule is in place.
    auto nameOf = [&](int i) {
        names.push_back(Numbered(u"\\g", i));
        return PoolName(names.back());
    };
    auto add = [&](PWCHAR name) {
        fcbs.push_back(PivraGetFCB(vcb_, name, USHORT(names[fcbs.size()].size() * 2), FALSE));
        held_.push_back(fcbs.back());
    };
    for (int i = 0; i < 20; i++) {
        add(nameOf(i));
    }
    ASSERT_NE(vcb_->FcbIndex, nullptr);
    ULONG size = vcb_->FcbIndexSize;
    std::vector<PWCHAR> pending;
    for (int i = 20; i < int(size); i++) {
        pending.push_back(nameOf(i));
    }
    {
        platform::fault::Scoped noPool(platform::fault::FailSite("ExAllocatePool2"));
        for (size_t i = 0; i + 1 < pending.size(); i++) {
            add(pending[i]);
        }
        EXPECT_EQ(vcb_->FcbIndexSize, size) << "no larger table could be had";
        EXPECT_EQ(vcb_->FcbIndexCount, size - 1);
        add(pending.back());
        EXPECT_EQ(vcb_->FcbIndex, nullptr) << "a full table gives way to the list walk";
    }
    expectAllFound("walking the list");
    add(nameOf(int(size)));
    ASSERT_NE(vcb_->FcbIndex, nullptr);
    EXPECT_EQ(vcb_->FcbIndexCount, Listed());
    EXPECT_GE(vcb_->FcbIndexSize, 2 * vcb_->FcbIndexCount);
    expectAllFound("through the index again");
}

TEST_F(FcbTest, ANewFcbHasTheInitialHeader) {
    FCB* fcb = Get(u"\\file");
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(fcb->Identifier.Type, static_cast<ULONG>(FCB_IDENTIFIER_TYPE));
    EXPECT_EQ(fcb->Identifier.Size, sizeof(FCB));
    EXPECT_NE(fcb->Header.Flags & FSRTL_FLAG_ADVANCED_HEADER, 0);
    EXPECT_NE(fcb->Header.Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS, 0);
    EXPECT_EQ(fcb->Header.Version, 3);
    EXPECT_EQ(fcb->Header.IsFastIoPossible, FastIoIsNotPossible);
    EXPECT_EQ(fcb->Header.AllocationSize.QuadPart, 4096);
    EXPECT_EQ(fcb->Header.FileSize.QuadPart, 4096);
    EXPECT_EQ(fcb->Header.ValidDataLength.QuadPart, 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_EQ(fcb->Header.PagingIoResource, &fcb->PagingIoResource);
    EXPECT_NE(fcb->Header.Resource, nullptr);
    EXPECT_EQ(fcb->Header.FastMutex, &fcb->HeaderMutex);
    EXPECT_TRUE(IsListEmpty(&fcb->Header.FilterContexts));
    EXPECT_EQ(fcb->IsKeepalive, 0);
    EXPECT_EQ(vcb_->ValidFcbMask & reinterpret_cast<LONG64>(fcb), vcb_->ValidFcbMask);

    FCB* keepalive = Get(u"\\__vinta_fs_keepalive");
    EXPECT_EQ(keepalive->IsKeepalive, 1);
    EXPECT_EQ(keepalive->BlockUserModeDispatch, 1);
    FCB* notification = Get(u"\\vinta_fs_notification");
    EXPECT_EQ(notification->IsKeepalive, 0);
    EXPECT_EQ(notification->BlockUserModeDispatch, 1);
    FCB* otherCase = Get(u"\\__VINTA_FS_KEEPALIVE", true);
    EXPECT_EQ(otherCase->IsKeepalive, 0) << "the keepalive name is matched exactly";
}

TEST_F(FcbTest, FreeingRefusesWhatIsNotALiveFcbOfTheVolume) {
    FCB* fcb = PivraGetFCB(vcb_, PoolName(u"\\once"), 10, FALSE);
    ASSERT_NE(fcb, nullptr);
    EXPECT_EQ(PivraFreeFCB(vcb_, fcb), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->FcbFreed, 1);

    uint64_t mark = platform::eventlog::EventLogMark();
    // The block went back to its lookaside list, whose link now fills its first eight bytes: the
    // identifier no longer says FCB, and the message reports what the block holds there.
    ULONG found = fcb->Identifier.Type;
    EXPECT_NE(found, FCB_IDENTIFIER_TYPE);
    EXPECT_EQ(PivraFreeFCB(vcb_, fcb), STATUS_INVALID_PARAMETER);
    auto logged = Logged(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Freeing FCB that has wrong identifier type at ", 0), 0u) << logged[0];
    char hex[16];
    std::snprintf(hex, sizeof hex, ": %x", static_cast<unsigned>(found));
    EXPECT_EQ(logged[0].substr(logged[0].size() - std::strlen(hex)), hex) << logged[0];
    EXPECT_EQ(vcb_->FcbFreed, 1);

    // An address that no FCB of the volume can have, checked before it is read.
    mark = platform::eventlog::EventLogMark();
    EXPECT_EQ(PivraFreeFCB(vcb_, reinterpret_cast<FCB*>(0x8)), STATUS_INVALID_PARAMETER);
    logged = Logged(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Freeing invalid FCB at ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(": 8, which does not match mask: "), std::string::npos) << logged[0];

    // A VCB that is not one.
    VCB notAVcb{};
    notAVcb.Identifier.Type = DCB_IDENTIFIER_TYPE;
    notAVcb.DeviceObject = vcb_->DeviceObject;
    mark = platform::eventlog::EventLogMark();
    EXPECT_EQ(PivraFreeFCB(&notAVcb, fcb), STATUS_INVALID_PARAMETER);
    logged = Logged(mark);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("identifier type: 3a474342"), std::string::npos) << logged[0];
    EXPECT_EQ(vcb_->FcbFreed, 1);
}

// Either lookaside allocation of a new FCB failing (the FCB, then its main resource) gives null
// and leaves nothing: the volume has no FCB, and the name and the other block go back (the
// verifier reports any block left at the end). A CCB that cannot be had is null with nothing
// linked.
TEST_F(FcbTest, WhatCannotBeAllocatedLeavesNothing) {
    for (uint64_t n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        platform::fault::Scoped failure(platform::fault::FailNth("ExAllocateFromLookasideListEx", n));
        EXPECT_EQ(PivraGetFCB(vcb_, PoolName(u"\\none"), 10, FALSE), nullptr);
        EXPECT_TRUE(IsListEmpty(&vcb_->FcbList));
        EXPECT_EQ(vcb_->FcbAllocated, 0);
    }

    FCB* fcb = Get(u"\\file");
    LockFcb(fcb, TRUE, "test");
    {
        platform::fault::Scoped failure(platform::fault::FailNth("ExAllocateFromLookasideListEx", 1));
        EXPECT_EQ(PivraNewCCB(mount_->Dcb, fcb), nullptr);
    }
    UnlockFcb(fcb);
    EXPECT_TRUE(IsListEmpty(&fcb->CcbList));
    EXPECT_EQ(vcb_->CcbAllocated, 0);
}

TEST_F(FcbTest, CcbsAreLinkedInOrderAndFreedOnce) {
    FCB* fcb = Get(u"\\file");
    LockFcb(fcb, TRUE, "test");
    CCB* first = PivraNewCCB(mount_->Dcb, fcb);
    CCB* second = PivraNewCCB(mount_->Dcb, fcb);
    UnlockFcb(fcb);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(fcb->CcbList.Flink, &first->FcbLink);
    EXPECT_EQ(first->FcbLink.Flink, &second->FcbLink);
    EXPECT_EQ(first->MountId, mount_->Dcb->MountId);
    EXPECT_EQ(vcb_->CcbAllocated, 2);
    EXPECT_TRUE(PivraCcbIsCurrent(mount_->Dcb, first));

    auto* pattern = static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, PIVRA_POOL_TAG));
    first->SearchPattern = pattern;
    first->SearchPatternSize = 8;
    EXPECT_EQ(PivraFreeCCB(first), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->CcbFreed, 1);
    EXPECT_EQ(fcb->CcbList.Flink, &second->FcbLink);

    // A CCB whose link was taken out already is left alone (here: unlinked by hand).
    RemoveEntryList(&second->FcbLink);
    InitializeListHead(&second->FcbLink);
    EXPECT_EQ(PivraFreeCCB(second), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->CcbFreed, 1);
    // Linked again, it is freed normally.
    LockFcb(fcb, TRUE, "test");
    InsertTailList(&fcb->CcbList, &second->FcbLink);
    UnlockFcb(fcb);
    EXPECT_EQ(PivraFreeCCB(second), STATUS_SUCCESS);
    EXPECT_EQ(vcb_->CcbFreed, 2);
    EXPECT_TRUE(IsListEmpty(&fcb->CcbList));
}

TEST_F(FcbTest, AHandleIsCurrentOnlyForItsMountWhileTheVolumeStays) {
    FCB* fcb = Get(u"\\file");
    LockFcb(fcb, TRUE, "test");
    CCB* ccb = PivraNewCCB(mount_->Dcb, fcb);
    UnlockFcb(fcb);
    DCB* dcb = mount_->Dcb;
    EXPECT_TRUE(PivraCcbIsCurrent(dcb, ccb));
    EXPECT_FALSE(PivraCcbIsCurrent(dcb, nullptr));
    ccb->MountId++;
    EXPECT_FALSE(PivraCcbIsCurrent(dcb, ccb)) << "a handle of another mount";
    ccb->MountId--;
    InterlockedOr(&vcb_->Flags, VCB_DISMOUNT_PENDING);
    EXPECT_FALSE(PivraCcbIsCurrent(dcb, ccb));
    InterlockedAnd(&vcb_->Flags, ~VCB_DISMOUNT_PENDING);
    EXPECT_EQ(PivraFreeCCB(ccb), STATUS_SUCCESS);
}

TEST_F(FcbTest, HistoryIsAccumulated) {
    FCB* fcb = Get(u"\\file");
    PivraNoteCreateMessage(fcb, FILE_READ_DATA, FILE_SHARE_READ);
    PivraNoteCreateMessage(fcb, FILE_WRITE_DATA, FILE_SHARE_WRITE);
    PivraNoteMajorFunction(fcb, IRP_MJ_READ);
    PivraNoteOplockRequest(fcb, 0x90240, 0x7);
    PivraNoteOplockRequest(fcb, 0x12345, 0);
    PivraNoteOplockOpen(fcb);
    PivraNoteEvent(fcb, FCB_EVENT_RETRIED);
    EXPECT_EQ(fcb->HistDesiredAccess, FILE_READ_DATA | FILE_WRITE_DATA);
    EXPECT_EQ(fcb->HistShareAccess, ULONG(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(fcb->HistMajorFunctions, (1u << IRP_MJ_CREATE) | (1u << IRP_MJ_READ) | (1u << IRP_MJ_FILE_SYSTEM_CONTROL));
    EXPECT_EQ(fcb->HistOplockFsctls, 0x100u | HIST_OPLOCK_FSCTL_OTHER);
    EXPECT_EQ(fcb->HistOplockLevels, 0x7u);
    EXPECT_EQ(fcb->HistOplockRequests, 2);
    EXPECT_EQ(fcb->HistOplockOpens, 1);
    EXPECT_EQ(fcb->HistProcesses, reinterpret_cast<ULONG64>(PsGetCurrentProcess()));
    EXPECT_EQ(fcb->HistEvents, static_cast<ULONG>(FCB_EVENT_RETRIED));
}

TEST(NameRoutinesTest, ParentNames) {
    struct Case {
        const char16_t* path;
        NTSTATUS status;
        const char16_t* parent;
    } cases[] = {
        {u"\\a\\b", STATUS_SUCCESS, u"\\a"},
        {u"\\a", STATUS_SUCCESS, u"\\"},
        {u"\\a\\b\\", STATUS_SUCCESS, u"\\a\\"},
        {u"\\a\\", STATUS_SUCCESS, u"\\"},
        {u"\\dir\\sub\\file.txt", STATUS_SUCCESS, u"\\dir\\sub"},
        {u"\\", STATUS_ACCESS_DENIED, nullptr},
        {u"", STATUS_INVALID_PARAMETER, nullptr},
    };
    KeEnterCriticalRegion();
    for (const Case& c : cases) {
        std::u16string path = c.path;
        SCOPED_TRACE(std::string(path.begin(), path.end()));
        PWCHAR parent = nullptr;
        ULONG length = 0;
        EXPECT_EQ(PivraParentName(reinterpret_cast<PCWSTR>(path.c_str()), &parent, &length), c.status);
        if (c.parent == nullptr) {
            EXPECT_EQ(parent, nullptr);
            continue;
        }
        ASSERT_NE(parent, nullptr);
        std::u16string expected = c.parent;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(parent), length / 2), expected);
        EXPECT_EQ(parent[length / 2], 0);
        ExFreePoolWithTag(parent, PIVRA_POOL_TAG);
    }
    KeLeaveCriticalRegion();
}

TEST(NameRoutinesTest, FindCharAndStartsWith) {
    UNICODE_STRING name = Unicode(u"\\dir:stream");
    EXPECT_EQ(PivraFindChar(&name, L':'), 4);
    EXPECT_EQ(PivraFindChar(&name, L'*'), -1);
    UNICODE_STRING empty = Unicode(u"");
    EXPECT_EQ(PivraFindChar(&empty, L'\\'), -1);
    // Only the counted characters are looked at.
    UNICODE_STRING cut = name;
    cut.Length = 8;
    EXPECT_EQ(PivraFindChar(&cut, L':'), -1);

    struct Case {
        const char16_t* name;
        const char16_t* prefix;
        bool expected;
    } cases[] = {
        {u"\\System Volume Information\\x", u"\\System Volume Information", true},
        {u"\\System", u"\\System Volume Information", false},
        {u"\\system volume information", u"\\System Volume Information", false},
        {u"\\anything", u"", true},
    };
    for (const Case& c : cases) {
        UNICODE_STRING n = Unicode(c.name);
        UNICODE_STRING p = Unicode(c.prefix);
        EXPECT_EQ(PivraNameStartsWith(&n, &p) != FALSE, c.expected);
    }
    UNICODE_STRING n = Unicode(u"\\x");
    EXPECT_TRUE(PivraNameStartsWith(&n, nullptr));
}

}  // namespace
}  // namespace vintafs::test
