// The two name routines of renames: the index of a path's last separator and whether two paths
// share their parent.

#include <gtest/gtest.h>

#include <string>

#include "files/names.h"

namespace {

UNICODE_STRING Counted(const std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = const_cast<PWSTR>(reinterpret_cast<PCWSTR>(text.data()));
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

TEST(LastSeparatorIndex, IgnoresOneTrailingSeparator) {
    struct Case {
        std::u16string Name;
        LONG Expected;
    };
    const Case cases[] = {
        {u"", -1},          {u"\\", -1},       {u"a", -1},          {u"\\a", 0},      {u"\\a\\", 0},
        {u"\\a\\b", 2},     {u"\\a\\b\\", 2},  {u"\\a\\b\\\\", 4},  {u"a\\b", 1},     {u"\\\\", 0},
        {u"\\dir\\f.txt", 4},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name = Counted(c.Name);
        EXPECT_EQ(PivraLastSeparatorIndex(&name), c.Expected) << std::string(c.Name.begin(), c.Name.end());
    }
}

TEST(SameParent, ComparesWhatPrecedesTheLastSeparatorsExactly) {
    struct Case {
        std::u16string Old;
        std::u16string New;
        BOOLEAN Expected;
    };
    const Case cases[] = {
        {u"\\a", u"\\b", TRUE},                  // both in the root
        {u"a", u"b", TRUE},                      // neither has a separator
        {u"\\d\\a", u"\\d\\b", TRUE},
        {u"\\d\\a\\", u"\\d\\bb", TRUE},         // a trailing separator does not count
        {u"\\d\\a", u"\\e\\b", FALSE},           // same length, other directory
        {u"\\d\\a", u"\\D\\b", FALSE},           // exact, case included
        {u"\\d\\a", u"\\dd\\b", FALSE},          // separators at other places
        {u"\\d\\a", u"\\b", FALSE},
        {u"\\x\\y\\a", u"\\x\\z\\a", FALSE},
    };
    for (const Case& c : cases) {
        UNICODE_STRING oldName = Counted(c.Old);
        UNICODE_STRING newName = Counted(c.New);
        EXPECT_EQ(PivraSameParent(&oldName, &newName), c.Expected)
            << std::string(c.Old.begin(), c.Old.end()) << " " << std::string(c.New.begin(), c.New.end());
    }
}

}  // namespace
