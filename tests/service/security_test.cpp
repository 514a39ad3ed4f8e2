// Security descriptors: the parts a query asks for, changes merged into the whole descriptor, and
// descriptors that are not valid. Descriptors are written and read as descriptor strings.

#include <gtest/gtest.h>

#include "platform/security.h"
#include "security.h"
#include "service/kit_harness.h"
#include "service/tree_fs.h"

namespace vintafs::test {
namespace {

constexpr uint32_t kOwner = 0x1;
constexpr uint32_t kGroup = 0x2;
constexpr uint32_t kDacl = 0x4;
constexpr uint32_t kSacl = 0x8;
constexpr uint32_t kProtectedDacl = 0x80000000;
constexpr uint32_t kUnprotectedDacl = 0x20000000;

std::vector<uint8_t> Descriptor(std::u16string_view sddl) {
    std::vector<UCHAR> bytes;
    EXPECT_EQ(platform::security::FromSddl(sddl, &bytes), STATUS_SUCCESS);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Text(const std::vector<uint8_t>& descriptor) {
    return platform::security::ToSddl(std::vector<UCHAR>(descriptor.begin(), descriptor.end()));
}

const std::u16string_view kWhole = u"O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;BU)S:(AU;SA;FA;;;WD)";

TEST(KitSecurityTest, AQueryGetsThePartsAskedFor) {
    struct SelectCase {
        uint32_t Information;
        std::u16string_view Expected;
    };
    const SelectCase cases[] = {
        {kOwner, u"O:BA"},
        {kGroup | kOwner, u"O:BAG:SY"},
        {kDacl, u"D:(A;;FA;;;BA)(A;;FR;;;BU)"},
        {kSacl, u"S:(AU;SA;FA;;;WD)"},
        {kOwner | kGroup | kDacl | kSacl, kWhole},
    };
    auto whole = Descriptor(kWhole);
    for (const SelectCase& c : cases) {
        std::vector<uint8_t> selected;
        ASSERT_EQ(detail::SelectParts(whole, c.Information, selected), STATUS_SUCCESS);
        EXPECT_EQ(Text(selected), Text(Descriptor(c.Expected))) << c.Information;
        EXPECT_EQ(detail::SelfRelativeLength(selected), selected.size());
    }
    // Nothing asked for: a descriptor without parts.
    std::vector<uint8_t> none;
    ASSERT_EQ(detail::SelectParts(whole, 0, none), STATUS_SUCCESS);
    EXPECT_EQ(none.size(), 20u);
    EXPECT_EQ(detail::SelfRelativeLength(none), 20u);
}

TEST(KitSecurityTest, AChangeIsMergedIntoTheWholeDescriptor) {
    struct MergeCase {
        std::u16string_view Change;
        uint32_t Information;
        std::u16string_view Expected;
    };
    const MergeCase cases[] = {
        // The DACL alone changes; owner, group and SACL stay.
        {u"O:BUD:(A;;FA;;;WD)", kDacl, u"O:BAG:SYD:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)"},
        // The owner alone changes, although the change carries a DACL too.
        {u"O:BUD:(A;;FA;;;WD)", kOwner, u"O:BUG:SYD:(A;;FA;;;BA)(A;;FR;;;BU)S:(AU;SA;FA;;;WD)"},
        // Protection follows the information's bits.
        {u"D:(A;;FR;;;WD)", kDacl | kProtectedDacl, u"O:BAG:SYD:P(A;;FR;;;WD)S:(AU;SA;FA;;;WD)"},
        {u"D:P(A;;FR;;;WD)", kDacl | kUnprotectedDacl, u"O:BAG:SYD:(A;;FR;;;WD)S:(AU;SA;FA;;;WD)"},
        // A NULL DACL is a DACL.
        {u"D:NO_ACCESS_CONTROL", kDacl, u"O:BAG:SYD:NO_ACCESS_CONTROLS:(AU;SA;FA;;;WD)"},
    };
    auto current = Descriptor(kWhole);
    for (const MergeCase& c : cases) {
        std::vector<uint8_t> merged;
        ASSERT_EQ(detail::MergeParts(current, Descriptor(c.Change), c.Information, merged), STATUS_SUCCESS);
        EXPECT_EQ(Text(merged), Text(Descriptor(c.Expected)))
            << std::string(c.Change.begin(), c.Change.end()) << " with " << std::hex << c.Information;
    }
    // A file without a descriptor yet gets the parts set.
    std::vector<uint8_t> fresh;
    ASSERT_EQ(detail::MergeParts({}, Descriptor(u"O:BUG:BUD:(A;;FA;;;BU)"), kOwner | kDacl, fresh), STATUS_SUCCESS);
    EXPECT_EQ(Text(fresh), Text(Descriptor(u"O:BUD:(A;;FA;;;BU)")));
}

TEST(KitSecurityTest, DescriptorsThatAreNotValidAreRefused) {
    auto whole = Descriptor(kWhole);
    std::vector<uint8_t> out;
    // Cut short: the parts lie beyond the bytes given.
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() - 4));
    EXPECT_EQ(detail::SelfRelativeLength(cut), 0u);
    EXPECT_EQ(detail::SelectParts(cut, kOwner, out), STATUS_INVALID_SECURITY_DESCR);
    // An owner offset that points outside.
    std::vector<uint8_t> wild = whole;
    uint32_t far = 0x10000;
    std::memcpy(wild.data() + 4, &far, 4);
    EXPECT_EQ(detail::SelfRelativeLength(wild), 0u);
    EXPECT_EQ(detail::MergeParts(whole, wild, kOwner, out), STATUS_INVALID_SECURITY_DESCR);
    // Setting an owner from a change that has none.
    EXPECT_EQ(detail::MergeParts(whole, Descriptor(u"D:(A;;FA;;;WD)"), kOwner, out), STATUS_INVALID_OWNER);
    EXPECT_EQ(detail::MergeParts(whole, Descriptor(u"D:(A;;FA;;;WD)"), kGroup, out), STATUS_INVALID_PRIMARY_GROUP);
}

class KitSecurityServeTest : public KernelTest {};

TEST_F(KitSecurityServeTest, QueriesAndChangesThroughTheWorker) {
    TreeFs fs;
    auto node = fs.AddFile(u"\\f", "x");
    node->Security = Descriptor(kWhole);
    KitHarness harness(fs);
    uint64_t file = harness.Open(u"\\f");
    auto owner = harness.Serve(messages::QuerySecurity(2, file, kOwner, u"\\f"));
    ASSERT_TRUE(owner.has_value());
    ASSERT_EQ(owner->Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(owner->Data), Text(Descriptor(u"O:BA")));
    auto set = harness.Serve(messages::SetSecurity(3, file, kDacl, Descriptor(u"D:(A;;FA;;;WD)"), u"\\f"));
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->Header.Status, STATUS_SUCCESS);
    EXPECT_EQ(Text(node->Security), Text(Descriptor(u"O:BAG:SYD:(A;;FA;;;WD)S:(AU;SA;FA;;;WD)")));
}

}  // namespace
}  // namespace vintafs::test
