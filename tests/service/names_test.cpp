// Listing patterns: the system's wildcard rules, case mapping and the edge cases of empty names.

#include <gtest/gtest.h>

#include "names.h"

namespace vintafs::detail {
namespace {

struct PatternCase {
    std::u16string_view Pattern;
    std::u16string_view Name;
    bool CaseSensitive;
    bool Matches;
};

TEST(KitPatternTest, MatchesAsTheSystemDoes) {
    const PatternCase cases[] = {
        {u"*", u"anything", false, true},
        {u"*", u".", false, true},
        {u"*", u"..", false, true},
        {u"*", u"", false, false},
        {u"", u"", false, true},
        {u"", u"a", false, false},
        {u"abc", u"ABC", false, true},
        {u"abc", u"ABC", true, false},
        {u"abc", u"abcd", false, false},
        {u"\u00C9T\u00C9", u"\u00E9t\u00E9", false, true},  // the case table covers more than ASCII
        {u"?", u"a", false, true},
        {u"?", u"ab", false, false},
        {u"a?c", u"abc", false, true},
        {u"a?c", u"ac", false, false},
        {u"*a*b", u"xaxb", false, true},
        {u"*a*b", u"xaxc", false, false},
        {u"*.TXT", u"notes.txt", false, true},
        {u"*.*", u"README", false, false},
        // < runs up to the last dot, crossing earlier ones.
        {u"<.TXT", u"A.B.TXT", false, true},
        {u"<.TXT", u"X.TXT", false, true},
        {u"<.TXT", u"TXT", false, false},
        {u"<", u"abc", false, true},
        {u"<", u"a.b", false, false},
        // " is a dot, or nothing at the end.
        {u"<\"", u"README", false, true},
        {u"<\"", u"A.B", false, false},
        {u"ab\"", u"ab", false, true},
        {u"ab\"", u"ab.", false, true},
        {u"ab\"", u"abc", false, false},
        // > is one character, or nothing at a dot or at the end.
        {u">>>.C", u"AB.C", false, true},
        {u">>>.C", u"ABC.C", false, true},
        {u">>>.C", u"ABCD.C", false, false},
        {u"a>>", u"a", false, true},
        {u"a>", u"abc", false, false},
    };
    PatternMatcher matcher;
    for (const PatternCase& c : cases) {
        matcher.Set(c.Pattern, c.CaseSensitive);
        EXPECT_EQ(matcher.Matches(c.Name), c.Matches)
            << std::string(c.Pattern.begin(), c.Pattern.end()) << " against "
            << std::string(c.Name.begin(), c.Name.end());
    }
}

TEST(KitPatternTest, WildcardsAndNamesCompareAsTheSystemDoes) {
    EXPECT_TRUE(HasWildcards(u"a*"));
    EXPECT_TRUE(HasWildcards(u"a\"b"));
    EXPECT_FALSE(HasWildcards(u"plain.txt"));
    EXPECT_TRUE(NamesEqual(u"Hello.TXT", u"hello.txt", false));
    EXPECT_FALSE(NamesEqual(u"Hello.TXT", u"hello.txt", true));
    EXPECT_FALSE(NamesEqual(u"hello", u"hello.txt", false));
    EXPECT_EQ(UpcaseChar(u'\u00E9'), u'\u00C9');
    EXPECT_EQ(UpcaseChar(u'\xD800'), u'\xD800');  // a surrogate half maps to itself
}

}  // namespace
}  // namespace vintafs::detail
