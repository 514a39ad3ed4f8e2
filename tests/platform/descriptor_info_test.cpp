// The descriptor routines a file system keeps whole descriptors with: the parts a query asks for,
// and a partial descriptor merged into a whole one.

#include <string>
#include <vector>

#include "platform/security.h"
#include "support/kernel_test.h"

namespace {

using namespace vintafs::test;
using Bytes = std::vector<UCHAR>;

Bytes FromSddl(std::u16string_view sddl) {
    Bytes descriptor;
    EXPECT_EQ(platform::security::FromSddl(sddl, &descriptor), STATUS_SUCCESS);
    return descriptor;
}

class DescriptorInfoTest : public KernelTest {};

// A query gets the parts asked for, or the exact size it needs.
TEST_F(DescriptorInfoTest, AQueryGetsThePartsAskedForOrTheSizeNeeded) {
    Bytes whole = FromSddl(u"O:BAG:SYD:(A;;FA;;;SY)(A;;FR;;;WD)");
    PSECURITY_DESCRIPTOR object = whole.data();
    struct Case {
        SECURITY_INFORMATION Info;
        const char* Expected;
    };
    const Case cases[] = {
        {OWNER_SECURITY_INFORMATION, "O:S-1-5-32-544"},
        {GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, "G:S-1-5-18D:(A;;0x1f01ff;;;S-1-5-18)(A;;0x120089;;;S-1-1-0)"},
        {0, ""},
    };
    for (const Case& c : cases) {
        SECURITY_INFORMATION info = c.Info;
        ULONG length = 0;
        EXPECT_EQ(SeQuerySecurityDescriptorInfo(&info, nullptr, &length, &object), STATUS_BUFFER_TOO_SMALL);
        Bytes answer(length);
        ULONG room = length;
        ASSERT_EQ(SeQuerySecurityDescriptorInfo(&info, answer.data(), &room, &object), STATUS_SUCCESS);
        EXPECT_EQ(room, length);
        EXPECT_TRUE(RtlValidRelativeSecurityDescriptor(answer.data(), length, c.Info));
        std::string text = platform::security::ToSddl(answer);
        EXPECT_EQ(text, c.Expected);
    }
}

// A merge replaces only the parts named, maps generic rights, refuses a missing owner, and leaves the
// old descriptor to the caller.
TEST_F(DescriptorInfoTest, AMergeReplacesOnlyThePartsNamed) {
    Bytes whole = FromSddl(u"O:BAG:SYD:(A;;FA;;;SY)");
    Bytes change = FromSddl(u"O:WDD:(A;;GR;;;WD)");
    PSECURITY_DESCRIPTOR object = whole.data();
    SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION;
    ASSERT_EQ(SeSetSecurityDescriptorInfo(nullptr, &info, change.data(), &object, PagedPool,
                                          IoGetFileObjectGenericMapping()),
              STATUS_SUCCESS);
    ASSERT_NE(object, whole.data());
    ULONG length = RtlLengthSecurityDescriptor(object);
    Bytes merged(static_cast<PUCHAR>(object), static_cast<PUCHAR>(object) + length);
    EXPECT_EQ(platform::security::ToSddl(merged), "O:S-1-5-32-544G:S-1-5-18D:(A;;0x120089;;;S-1-1-0)")
        << "the owner stayed, the DACL was replaced with its generic rights mapped";
    ExFreePool(object);

    Bytes noOwner = FromSddl(u"D:(A;;FA;;;SY)");
    object = whole.data();
    info = OWNER_SECURITY_INFORMATION;
    EXPECT_EQ(SeSetSecurityDescriptorInfo(nullptr, &info, noOwner.data(), &object, PagedPool,
                                          IoGetFileObjectGenericMapping()),
              STATUS_INVALID_OWNER);
    EXPECT_EQ(object, whole.data()) << "a refused merge leaves the descriptor";
}

}  // namespace
