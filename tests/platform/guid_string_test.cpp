// GUIDs as text: the run-time library's braced upper-case form, its buffer and its failure.

#include <string>

#include "nt/kernel.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::Text;

// Checks that RtlStringFromGUID writes a GUID as 38 braced, dash-separated, upper-case hexadecimal
// characters into a new buffer that RtlFreeUnicodeString releases and nulls. When its pool
// allocation fails, it returns STATUS_NO_MEMORY and the buffer stays null.
class GuidStringTest : public KernelTest {};

TEST_F(GuidStringTest, AGuidIsWrittenBracedInUpperCaseHexadecimal) {
    const struct {
        GUID guid;
        std::u16string text;
    } cases[] = {
        {{0x17013452, 0x98BB, 0x34CD, {0xAA, 0x0E, 0x3A, 0x74, 0xE8, 0xD0, 0xA0, 0x41}},
         u"{17013452-98BB-34CD-AA0E-3A74E8D0A041}"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, u"{00000000-0000-0000-0000-000000000000}"},
        {{0xFFFFFFFF, 0xFFFF, 0x000A, {0xFF, 1, 2, 3, 4, 5, 6, 0xAB}}, u"{FFFFFFFF-FFFF-000A-FF01-0203040506AB}"},
    };
    for (const auto& c : cases) {
        UNICODE_STRING text{};
        ASSERT_EQ(RtlStringFromGUID(c.guid, &text), STATUS_SUCCESS);
        EXPECT_EQ(Text(&text), c.text);
        // Two braces, 32 hex digits and 4 dashes make 38 characters; at two bytes each that is 76,
        // and MaximumLength adds 2 for the terminator checked next.
        EXPECT_EQ(text.Length, 76);
        EXPECT_EQ(text.MaximumLength, 78);
        EXPECT_EQ(text.Buffer[38], L'\0');
        RtlFreeUnicodeString(&text);
        EXPECT_EQ(text.Buffer, nullptr);
    }
}

TEST_F(GuidStringTest, WithoutMemoryThereIsNoText) {
    GUID guid{};
    UNICODE_STRING text{};
    // While this object lives, the named allocation fails, so there is no buffer to write into.
    platform::fault::Scoped failure(platform::fault::FailSite("ExAllocatePool2"));
    EXPECT_EQ(RtlStringFromGUID(guid, &text), STATUS_NO_MEMORY);
    EXPECT_EQ(text.Buffer, nullptr);
}

}  // namespace
