// Malformed messages: every one is answered with an error and never read beyond its end (each
// message is allocated exactly as long as it is, so a read past it stops the test under the
// address sanitizer), and the file system never hears of it.

#include <gtest/gtest.h>

#include <functional>

#include "service/kit_harness.h"
#include "service/tree_fs.h"

namespace vintafs::test {
namespace {

using messages::Set;

// Each test serves hand-built messages through a harness over a TreeFs that holds \file.txt with
// the 8 bytes "contents", and one handle is open on it.
class KitMessageTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        fs_.AddFile(u"\\file.txt", "contents");
        harness_ = std::make_unique<KitHarness>(fs_);
        handle_ = harness_->Open(u"\\file.txt");
    }
    void TearDown() override {
        // The harness is released before KernelTest's own teardown, the reverse of SetUp's order.
        harness_.reset();
        KernelTest::TearDown();
    }

    TreeFs fs_;
    std::unique_ptr<KitHarness> harness_;
    // This is the context the harness's Open returned for \file.txt, and the cases that need a
    // file name it.
    uint64_t handle_ = 0;
};

// Each case builds a well-formed message with serial 7 and then corrupts one field, so the field
// it names is the only thing wrong.
TEST_F(KitMessageTest, MalformedMessagesAreRefusedWhole) {
    struct MalformedCase {
        const char* What;
        std::function<std::vector<uint8_t>(uint64_t handle)> Make;
    };
    const MalformedCase cases[] = {
        {"shorter than the fixed part",
         [](uint64_t h) {
             auto m = messages::Read(7, h, 0, 10, u"\\file.txt");
             // Cutting the message to 100 bytes leaves it shorter than the fixed part the case
             // names.
             m.resize(100);
             return m;
         }},
        {"Length below the fixed part",
         [](uint64_t h) {
             auto m = messages::Read(7, h, 0, 10, u"\\file.txt");
             // The received buffer stays whole while the declared Length drops below the fixed
             // part.
             Set(m, offsetof(EventContext, Length), uint32_t{100});
             return m;
         }},
        {"Length beyond what was received",
         [](uint64_t h) {
             auto m = messages::Read(7, h, 0, 10, u"\\file.txt");
             // The declared Length claims two bytes more than arrived.
             Set(m, offsetof(EventContext, Length), static_cast<uint32_t>(m.size() + 2));
             return m;
         }},
        {"a create's path beyond the message",
         [](uint64_t) {
             auto m = messages::Create(7, u"\\file.txt");
             Set(m, offsetof(EventContext, Operation.Create.FileNameLength), uint32_t{4000});
             return m;
         }},
        {"a create's path offset wrapping around",
         [](uint64_t) {
             auto m = messages::Create(7, u"\\file.txt");
             // Adding any name length to an offset this close to 2^32 overflows a 32-bit sum, so
             // the check must not be made that way.
             Set(m, offsetof(EventContext, Operation.Create.FileNameOffset), uint32_t{0xFFFFFFF0});
             return m;
         }},
        {"a create's path of an odd length",
         [](uint64_t) {
             auto m = messages::Create(7, u"\\file.txt");
             // Five bytes is not a whole number of UTF-16 units.
             Set(m, offsetof(EventContext, Operation.Create.FileNameLength), uint32_t{5});
             return m;
         }},
        {"a create's descriptor block beyond the message",
         [](uint64_t) {
             auto m = messages::Create(7, u"\\file.txt");
             // With the descriptor at 136 and the object-name offset moved to 0x10000, the
             // descriptor block the case names reaches past the message's end.
             Set(m, offsetof(EventContext, Operation.Create.SecurityDescriptorOffset), uint32_t{136});
             Set(m, offsetof(EventContext, Operation.Create.ObjectNameOffset), uint32_t{0x10000});
             return m;
         }},
        {"a create's descriptor that is not one",
         [](uint64_t) {
             auto m = messages::Create(7, u"\\file.txt");
             // This leaves only 8 bytes for the descriptor, from 136 to 144. That is less than a
             // 20-byte self-relative header, and the kit must refuse it.
             Set(m, offsetof(EventContext, Operation.Create.SecurityDescriptorOffset), uint32_t{136});
             Set(m, offsetof(EventContext, Operation.Create.ObjectNameOffset), uint32_t{144});
             return m;
         }},
        {"a create's disposition out of range",
         [](uint64_t) { return messages::Create(7, u"\\new.txt", 9); }},
        {"a cleanup's path beyond the message",
         [](uint64_t h) {
             auto m = messages::PathOnly(18, 7, h, u"\\file.txt");
             // A length near the 32-bit maximum wraps any 32-bit offset it is added to.
             Set(m, offsetof(EventContext, Operation.Cleanup.FileNameLength), uint32_t{0xFFFFFFFE});
             return m;
         }},
        {"a listing's pattern beyond the message",
         [](uint64_t h) {
             auto m = messages::Directory(7, h, 3, 0, 4096, u"\\", u"*.txt");
             Set(m, offsetof(EventContext, Operation.Directory.SearchPatternOffset), uint32_t{0x7FFFFFFF});
             return m;
         }},
        {"a read's path beyond the message",
         [](uint64_t h) {
             auto m = messages::Read(7, h, 0, 10, u"\\file.txt");
             Set(m, offsetof(EventContext, Operation.Read.FileNameLength), uint32_t{200});
             return m;
         }},
        {"a read at a negative offset",
         [](uint64_t h) { return messages::Read(7, h, -5, 10, u"\\file.txt"); }},
        {"a write's data beyond the message",
         [](uint64_t h) {
             auto m = messages::Write(7, h, 0, "data", u"\\file.txt");
             // BufferLength claims 5000 bytes where the message carries the 4 bytes of "data".
             Set(m, offsetof(EventContext, Operation.Write.BufferLength), uint32_t{5000});
             return m;
         }},
        {"a write's data over its path",
         [](uint64_t h) {
             auto m = messages::Write(7, h, 0, "data", u"\\file.txt");
             // Moving the data's offset back to 64 places it over the path, as the case name says.
             Set(m, offsetof(EventContext, Operation.Write.BufferOffset), uint32_t{64});
             return m;
         }},
        {"a write at a negative offset other than the two of the end and the position",
         [](uint64_t h) { return messages::Write(7, h, -3, "data", u"\\file.txt"); }},
        {"a set-information buffer beyond the message",
         [](uint64_t h) {
             auto m = messages::SetInformation(7, h, 20, std::vector<uint8_t>(8, 0), u"\\file.txt");
             // The length claims 0x1000 bytes where only 8 were supplied.
             Set(m, offsetof(EventContext, Operation.SetInformation.BufferLength), uint32_t{0x1000});
             return m;
         }},
        {"a rename's new name beyond the message",
         [](uint64_t h) {
             auto m = messages::Rename(7, h, u"\\file.txt", u"\\other.txt", false);
             // This skips the 18 bytes of u"\\file.txt" and 2 more past the set-information name
             // offset. The 0x1000 goes four bytes further in, the field the case names as the new
             // name's length.
             size_t target = EVENT_SET_INFORMATION_NAME_OFFSET + 18 + 2;
             Set(m, target + 4, uint32_t{0x1000});
             return m;
         }},
        {"a security change's descriptor beyond the message",
         [](uint64_t h) {
             auto m = messages::SetSecurity(7, h, 4, std::vector<uint8_t>(20, 0), u"\\file.txt");
             // The descriptor length claims 4096 bytes where the message holds 20.
             Set(m, offsetof(EventContext, Operation.SetSecurity.SecurityDescriptorLength), uint32_t{4096});
             return m;
         }},
        {"a security change's descriptor that is not one",
         [](uint64_t h) { return messages::SetSecurity(7, h, 4, std::vector<uint8_t>(20, 0), u"\\file.txt"); }},
        {"a lock's path beyond the message",
         [](uint64_t h) {
             auto m = messages::Lock(7, h, 1, 0, 10, u"\\file.txt");
             Set(m, offsetof(EventContext, Operation.Lock.FileNameLength), uint32_t{1000});
             return m;
         }},
        {"a query's path beyond the message",
         [](uint64_t h) {
             auto m = messages::QueryInformation(7, h, 4, 40, u"\\file.txt");
             Set(m, offsetof(EventContext, Operation.QueryInformation.FileNameLength), uint32_t{1000});
             return m;
         }},
    };
    // Each case is served alone. It must get an answer echoing serial 7 with
    // STATUS_INVALID_PARAMETER and no payload.
    for (const MalformedCase& c : cases) {
        auto before = fs_.Observed();
        auto answer = harness_->Serve(c.Make(handle_));
        ASSERT_TRUE(answer.has_value()) << c.What;
        EXPECT_EQ(answer->Header.SerialNumber, 7u) << c.What;
        EXPECT_EQ(answer->Header.Status, STATUS_INVALID_PARAMETER) << c.What;
        EXPECT_EQ(answer->Header.BufferLength, 0u) << c.What;
        auto after = fs_.Observed();
        // An unchanged open count means no create case reached the file system.
        EXPECT_EQ(after.Opens, before.Opens) << c.What;
        // An unchanged size (8, "contents") means no write or set-information case reached the
        // file.
        EXPECT_EQ(fs_.Find(u"\\file.txt")->Data.size(), 8u) << c.What;
    }
}

TEST_F(KitMessageTest, TooShortForASerialNumberOrACloseIsNotAnswered) {
    // Six bytes is too short to carry a serial number, so there is nothing to answer.
    EXPECT_FALSE(harness_->Serve(std::vector<uint8_t>(6, 0)).has_value());
    auto close = messages::PathOnly(2, 9, handle_, u"\\file.txt");
    // A close whose Length is 12 must be dropped rather than forwarded, as the zero close count
    // checks. Closes are never answered, not even well-formed ones.
    Set(close, offsetof(EventContext, Length), uint32_t{12});
    EXPECT_FALSE(harness_->Serve(close).has_value());
    EXPECT_EQ(fs_.Observed().Closes, 0);
}

TEST_F(KitMessageTest, AContextThatNamesNoHandleIsRefused) {
    // The third value differs from `handle_` only in its upper 32 bits, so the whole 64-bit
    // context must match, not just its low half.
    const uint64_t unknown[] = {0, handle_ + 1, handle_ ^ (uint64_t{2} << 32), 0xFFFFFFFFFFFFFFFFull};
    for (uint64_t context : unknown) {
        auto answer = harness_->Serve(messages::Read(8, context, 0, 4, u"\\file.txt"));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->Header.Status, STATUS_INVALID_HANDLE) << std::hex << context;
    }
    // Once closed, a handle's context names nothing.
    EXPECT_FALSE(harness_->Serve(messages::PathOnly(2, 9, handle_, u"\\file.txt")).has_value());
    EXPECT_EQ(fs_.Observed().Closes, 1);
    auto stale = harness_->Serve(messages::Read(10, handle_, 0, 4, u"\\file.txt"));
    EXPECT_EQ(stale->Header.Status, STATUS_INVALID_HANDLE);
}

TEST_F(KitMessageTest, AnOperationTheKitDoesNotServeIsAnInvalidRequest) {
    // Operation 13 is refused as an unserved request (STATUS_INVALID_DEVICE_REQUEST), not as a
    // malformed one.
    auto message = messages::PathOnly(13, 11, handle_, u"\\file.txt");  // file-system control
    auto answer = harness_->Serve(message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Header.Status, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace vintafs::test
