// Share access: which access bits take part, the conflict rules and the counters step by step
// through a sequence of opens and a cleanup, the fresh start of IoSetShareAccess, and what the
// verifier reports of counters a file system gets wrong.

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

static_assert(sizeof(SHARE_ACCESS) == 28, "seven ULONGs");
static_assert(offsetof(SHARE_ACCESS, OpenCount) == 0 && offsetof(SHARE_ACCESS, Readers) == 4 &&
              offsetof(SHARE_ACCESS, Writers) == 8 && offsetof(SHARE_ACCESS, Deleters) == 12 &&
              offsetof(SHARE_ACCESS, SharedRead) == 16 && offsetof(SHARE_ACCESS, SharedWrite) == 20 &&
              offsetof(SHARE_ACCESS, SharedDelete) == 24);

using Counters = std::array<ULONG, 7>;  // {Open, Readers, Writers, Deleters, SharedRead, SharedWrite, SharedDelete}

Counters Of(const SHARE_ACCESS& share) {
    return {share.OpenCount,  share.Readers,     share.Writers,     share.Deleters,
            share.SharedRead, share.SharedWrite, share.SharedDelete};
}

std::string Show(const Counters& c) {
    std::string text = "{";
    for (size_t i = 0; i < c.size(); i++) {
        text += (i ? "," : "") + std::to_string(c[i]);
    }
    return text + "}";
}

constexpr ULONG kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class ShareAccessTest : public KernelTest {
protected:
    SHARE_ACCESS share_{};
};

// Read is FILE_READ_DATA or FILE_EXECUTE, write FILE_WRITE_DATA or FILE_APPEND_DATA, delete DELETE;
// nothing else takes part, and generic rights must already be mapped.
TEST_F(ShareAccessTest, OnlyReadWriteAndDeleteAccessTakePart) {
    struct Case {
        const char* Name;
        ACCESS_MASK Access;
        bool Read, Write, Delete;
    } const cases[] = {
        {"read data", FILE_READ_DATA, true, false, false},
        {"execute", FILE_EXECUTE, true, false, false},
        {"write data", FILE_WRITE_DATA, false, true, false},
        {"append data", FILE_APPEND_DATA, false, true, false},
        {"delete", DELETE, false, false, true},
        {"all file access", FILE_ALL_ACCESS, true, true, true},
        {"attributes, EAs, control, synchronize",
         FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_EA | FILE_WRITE_EA | READ_CONTROL | WRITE_DAC |
             SYNCHRONIZE,
         false, false, false},
        {"unmapped generic rights", GENERIC_READ | GENERIC_WRITE | GENERIC_ALL, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // An exclusive open counted on the stream: any use at all conflicts with it.
        SHARE_ACCESS busy{};
        FILE_OBJECT holder{};
        IoSetShareAccess(FILE_ALL_ACCESS, 0, &holder, &busy);
        FILE_OBJECT file{};
        file.SharedRead = file.SharedWrite = file.SharedDelete = 7;  // left alone when nothing takes part
        bool takesPart = c.Read || c.Write || c.Delete;
        EXPECT_EQ(IoCheckShareAccess(c.Access, kAllShare, &file, &busy, TRUE),
                  takesPart ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS);
        EXPECT_EQ(file.ReadAccess, c.Read);
        EXPECT_EQ(file.WriteAccess, c.Write);
        EXPECT_EQ(file.DeleteAccess, c.Delete);
        EXPECT_EQ(file.SharedRead, takesPart ? TRUE : 7);
        EXPECT_EQ(Show(Of(busy)), "{1,1,1,1,0,0,0}") << "nothing is counted";
        IoRemoveShareAccess(&holder, &busy);
        EXPECT_EQ(Show(Of(busy)), "{0,0,0,0,0,0,0}");
    }
}

// A sequence of opens of one stream and a cleanup, with the counters after each step. The
// successful opens after the first are counted once by IoCheckShareAccess with update, once by a
// check without update followed by IoUpdateShareAccess; both give the same counters.
TEST_F(ShareAccessTest, OpensOfOneStreamAreCheckedAndCountedStepByStep) {
    enum class Step { Set, Check, Remove };
    struct Case {
        const char* Name;
        char File;
        Step What;
        ACCESS_MASK Access;
        ULONG Share;
        NTSTATUS Status;
        Counters After;
    } const cases[] = {
        {"A opens first", 'A', Step::Set, FILE_READ_DATA, FILE_SHARE_READ, STATUS_SUCCESS, {1, 1, 0, 0, 1, 0, 0}},
        {"B writes, A does not share writing", 'B', Step::Check, FILE_WRITE_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
         STATUS_SHARING_VIOLATION, {1, 1, 0, 0, 1, 0, 0}},
        {"C reads and shares reading", 'C', Step::Check, FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
         STATUS_SUCCESS, {2, 2, 0, 0, 2, 1, 0}},
        {"D reads attributes only: not counted", 'D', Step::Check, FILE_READ_ATTRIBUTES, 0, STATUS_SUCCESS,
         {2, 2, 0, 0, 2, 1, 0}},
        {"E deletes, nobody shares deleting", 'E', Step::Check, DELETE, kAllShare, STATUS_SHARING_VIOLATION,
         {2, 2, 0, 0, 2, 1, 0}},
        {"A cleans up", 'A', Step::Remove, 0, 0, STATUS_SUCCESS, {1, 1, 0, 0, 1, 1, 0}},
        {"B again: C shares writing, B shares reading", 'B', Step::Check, FILE_WRITE_DATA,
         FILE_SHARE_READ | FILE_SHARE_WRITE, STATUS_SUCCESS, {2, 1, 1, 0, 2, 2, 0}},
        {"F reads without sharing writing while B writes", 'F', Step::Check, FILE_READ_DATA, FILE_SHARE_READ,
         STATUS_SHARING_VIOLATION, {2, 1, 1, 0, 2, 2, 0}},
        {"C cleans up", 'C', Step::Remove, 0, 0, STATUS_SUCCESS, {1, 0, 1, 0, 1, 1, 0}},
        {"B cleans up", 'B', Step::Remove, 0, 0, STATUS_SUCCESS, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (bool withUpdate : {true, false}) {
        SCOPED_TRACE(withUpdate ? "checked with update" : "checked, then updated");
        share_ = SHARE_ACCESS{};
        std::map<char, FILE_OBJECT> files;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Name);
            FILE_OBJECT& file = files[c.File];
            switch (c.What) {
                case Step::Set:
                    IoSetShareAccess(c.Access, c.Share, &file, &share_);
                    break;
                case Step::Check: {
                    NTSTATUS status = IoCheckShareAccess(c.Access, c.Share, &file, &share_, withUpdate);
                    EXPECT_EQ(status, c.Status);
                    if (NT_SUCCESS(status) && !withUpdate) {
                        IoUpdateShareAccess(&file, &share_);
                    }
                    // A refused open keeps what it asked for in its file object.
                    EXPECT_EQ(file.WriteAccess, (c.Access & FILE_WRITE_DATA) != 0);
                    if (c.Status == STATUS_SHARING_VIOLATION) {
                        EXPECT_EQ(file.SharedRead, (c.Share & FILE_SHARE_READ) != 0);
                        EXPECT_EQ(file.SharedWrite, (c.Share & FILE_SHARE_WRITE) != 0);
                    }
                    break;
                }
                case Step::Remove:
                    IoRemoveShareAccess(&file, &share_);
                    break;
            }
            EXPECT_EQ(Show(Of(share_)), Show(c.After));
        }
        // D was never counted: its removal changes nothing and is no fault.
        IoRemoveShareAccess(&files['D'], &share_);
        EXPECT_EQ(Show(Of(share_)), "{0,0,0,0,0,0,0}");
    }
}

// IoSetShareAccess starts the counters afresh with its open, or at zero for an open that neither
// reads, writes nor deletes.
TEST_F(ShareAccessTest, SetStartsTheCountersAfresh) {
    struct Case {
        const char* Name;
        ACCESS_MASK Access;
        ULONG Share;
        Counters After;
    } const cases[] = {
        {"reads, writes and deletes, shares everything", FILE_READ_DATA | FILE_APPEND_DATA | DELETE, kAllShare,
         {1, 1, 1, 1, 1, 1, 1}},
        {"writes, shares deleting", FILE_WRITE_DATA, FILE_SHARE_DELETE, {1, 0, 1, 0, 0, 0, 1}},
        {"attributes only", FILE_READ_ATTRIBUTES | SYNCHRONIZE, kAllShare, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SHARE_ACCESS share{9, 9, 9, 9, 9, 9, 9};
        FILE_OBJECT file{};
        IoSetShareAccess(c.Access, c.Share, &file, &share);
        EXPECT_EQ(Show(Of(share)), Show(c.After));
        IoRemoveShareAccess(&file, &share);
        EXPECT_EQ(Show(Of(share)), "{0,0,0,0,0,0,0}");
    }
}

TEST_F(ShareAccessTest, CountersAFileSystemGetsWrongAreReported) {
    FILE_OBJECT a{};
    FILE_OBJECT stranger{};
    IoSetShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &a, &share_);

    // A file object the counters never took in (checked without update and never updated).
    EXPECT_EQ(IoCheckShareAccess(FILE_READ_DATA, FILE_SHARE_READ, &stranger, &share_, FALSE), STATUS_SUCCESS);
    EXPECT_VIOLATION(IoRemoveShareAccess(&stranger, &share_), "share-access-not-recorded");
    EXPECT_EQ(Show(Of(share_)), "{1,1,0,0,1,0,0}") << "nothing is taken away";

    // Counters the file system overwrote: more readers than opens, then a removal below zero.
    share_.Readers = 2;
    EXPECT_VIOLATION(IoUpdateShareAccess(&stranger, &share_), "share-access-counters");
    share_ = SHARE_ACCESS{};
    EXPECT_VIOLATION(IoRemoveShareAccess(&a, &share_), "share-access-underflow");
    EXPECT_EQ(Show(Of(share_)), "{0,0,0,0,0,0,0}");
    IoSetShareAccess(FILE_READ_ATTRIBUTES, 0, &a, &share_);  // forgets what the counters held
}

}  // namespace
