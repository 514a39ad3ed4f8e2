// Listing patterns: the system's wildcard rules, case mapping and the edge cases of empty names.

#include <gtest/gtest.h>

#include "names.h"
#include "nt/rtl.h"
#include "vintafs/file_system.h"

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

struct UpcaseCase {
    std::u16string_view Name;
    std::u16string_view Upper;
};

TEST(KitPatternTest, NamesUpcaseAsTheVolumeComparesThem) {
    const UpcaseCase cases[] = {
        {u"", u""},
        {u"readme.txt", u"README.TXT"},
        {u"MiXeD-123_~.x", u"MIXED-123_~.X"},
        {u"\u00E9t\u00E9", u"\u00C9T\u00C9"},                  // Latin-1
        {u"\u00FF", u"\u0178"},                                   // y with diaeresis leaves Latin-1
        {u"\u03B1\u03B2\u03C2\u03C3", u"\u0391\u0392\u03A3\u03A3"},  // Greek, final sigma too
        {u"\u044F\u0431\u043B\u043E\u043A\u043E", u"\u042F\u0411\u041B\u041E\u041A\u041E"},  // Cyrillic
        {u"\uFF41\uFF5A", u"\uFF21\uFF3A"},                      // full-width letters
        {u"stra\u00DFe", u"STRA\u00DFE"},                         // sharp s has no one-unit upper case
        {u"\u6587\u4EF6", u"\u6587\u4EF6"},                      // no case at all
        {u"\U0001F600a", u"\U0001F600A"},                       // a surrogate pair stays as it is
    };
    for (const UpcaseCase& c : cases) {
        std::u16string upper = vintafs::UpcaseName(c.Name);
        EXPECT_EQ(upper, c.Upper) << "case " << (&c - cases);
        EXPECT_TRUE(vintafs::NameEquals(c.Name, c.Upper));
        EXPECT_EQ(vintafs::NameEquals(c.Name, c.Upper, true), c.Name == c.Upper);
    }
}

TEST(KitPatternTest, CharactersEncodeAsUtf8AtEveryLength) {
    struct Case {
        char32_t Character;
        std::string Bytes;
    };
    const Case cases[] = {
        {U'a', "a"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {U'\u00e9', "\xc3\xa9"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {U'\u65e5', "\xe6\x97\xa5"},
        {0xFFFD, "\xef\xbf\xbd"},
        {0x10000, "\xf0\x90\x80\x80"},
        {U'\U0001F600', "\xf0\x9f\x98\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const Case& c : cases) {
        std::string out = "x";
        vintafs::AppendUtf8(out, c.Character);
        EXPECT_EQ(out, "x" + c.Bytes) << std::hex << static_cast<uint32_t>(c.Character);
    }
}

TEST(KitPatternTest, NamesUpcaseWithTheSystemsOwnTable) {
    // Every code unit maps as the kernel's own routine maps it, and NameEquals agrees with
    // comparing the upper cases.
    for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
        const char16_t c = static_cast<char16_t>(unit);
        const std::u16string upper = vintafs::UpcaseName(std::u16string_view(&c, 1));
        ASSERT_EQ(upper.size(), 1u);
        ASSERT_EQ(static_cast<uint32_t>(upper[0]), static_cast<uint32_t>(RtlUpcaseUnicodeChar(c)))
            << "unit " << unit;
        const char16_t lower = static_cast<char16_t>(unit ^ 0x20);
        ASSERT_EQ(vintafs::NameEquals(std::u16string_view(&c, 1), std::u16string_view(&lower, 1)),
                  vintafs::UpcaseName(std::u16string_view(&lower, 1)) == upper)
            << "unit " << unit;
    }
}

}  // namespace
}  // namespace vintafs::detail
