// The names of a mount: counted strings made for the DCB, their failures and their release.

#include <memory>
#include <string>

#include "mount/control_blocks.h"
#include "platform/pool.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::Text;

class CountedStringTest : public KernelTest {};

// The UTF-16 text is viewed as wchar_t, which matches the platform's 16-bit wchar_t. The pointer
// is valid only as long as text.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

TEST_F(CountedStringTest, HoldsTheTextAndItsTerminator) {
    // 32766 code units is the longest text that fits: a Length of 65532 and a MaximumLength of
    // 65534, still within a USHORT.
    const std::u16string texts[] = {u"\\DosDevices\\M:", u"", std::u16string(32766, u'x')};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        PUNICODE_STRING string = AllocateCountedString(Wide(text));
        ASSERT_NE(string, nullptr);
        EXPECT_EQ(string->Length, text.size() * 2);
        EXPECT_EQ(string->MaximumLength, text.size() * 2 + 2);
        EXPECT_EQ(Text(string), text);
        // The terminator sits just past Length, inside MaximumLength.
        EXPECT_EQ(string->Buffer[text.size()], L'\0');
        FreeCountedString(string);
    }
}

TEST_F(CountedStringTest, ATextTooLongForACountedStringIsRefused) {
    std::u16string text(32767, u'x');  // its terminator would not fit a 16-bit MaximumLength
    // 32767 units would need a MaximumLength of 65536, one past the USHORT range, so null comes
    // back.
    EXPECT_EQ(AllocateCountedString(Wide(text)), nullptr);
}

TEST_F(CountedStringTest, EitherAllocationFailingLeavesNothing) {
    auto before = platform::pool::Usage(PIVRA_POOL_TAG);
    // The first allocation fails, then the second, for this pool tag. A string takes two blocks,
    // as the count of six for three strings below shows, and after either failure no block may
    // remain.
    for (uint64_t n = 1; n <= 2; n++) {
        SCOPED_TRACE(n);
        platform::fault::Rule rule;
        rule.Site = "ExAllocatePool2";
        rule.Tag = PIVRA_POOL_TAG;
        rule.Mode = platform::fault::Mode::Nth;
        rule.N = n;
        platform::fault::Scoped failure(platform::fault::Add(rule));
        EXPECT_EQ(AllocateCountedString(L"\\DosDevices\\Global\\Volume{0}"), nullptr);
        EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, before.Blocks);
    }
}

TEST_F(CountedStringTest, FreeDcbNamesFreesWhatExistsAndNullsEveryName) {
    auto before = platform::pool::Usage(PIVRA_POOL_TAG);
    auto dcb = std::make_unique<DCB>();
    dcb->DiskDeviceName = AllocateCountedString(L"\\Device\\Volume{0}");
    dcb->SymbolicLinkName = AllocateCountedString(L"\\DosDevices\\Global\\Volume{0}");
    dcb->MountPoint = AllocateCountedString(L"\\DosDevices\\M:");
    dcb->UNCName = nullptr;  // a disk mount without a UNC name
    // Three strings at two blocks each.
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, before.Blocks + 6);

    FreeDcbNames(dcb.get());
    // Each name, the absent one too, is set to null, which makes a second call harmless.
    EXPECT_EQ(dcb->DiskDeviceName, nullptr);
    EXPECT_EQ(dcb->SymbolicLinkName, nullptr);
    EXPECT_EQ(dcb->MountPoint, nullptr);
    EXPECT_EQ(dcb->UNCName, nullptr);
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, before.Blocks);

    FreeDcbNames(dcb.get());  // a second release finds nothing to free
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, before.Blocks);
}

}  // namespace
