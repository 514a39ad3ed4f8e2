// Names: the case mapping of names on a case-insensitive volume and the matching of names
// against a listing's search pattern.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vintafs::detail {

// The upper case of one UTF-16 code unit, as the system maps names: units without a one-unit
// upper case in the Basic Multilingual Plane (surrogate halves among them) map to themselves.
char16_t UpcaseChar(char16_t c);

// True when the text holds one of the wildcards * ? < > ".
bool HasWildcards(std::u16string_view pattern);

// True when two names are equal, ignoring case unless caseSensitive.
bool NamesEqual(std::u16string_view a, std::u16string_view b, bool caseSensitive);

// A search pattern with the system's wildcard rules: * any run of characters, ? one character,
// < any run that does not pass the name's last dot, > one character but nothing at a dot or at the
// end, " a dot or nothing at the end. An empty pattern matches only an empty name, and a
// non-empty one never matches an empty name. Set once per listing, then matched against each
// name without allocating (the buffers grow to the longest pattern seen and stay).
class PatternMatcher {
public:
    // Sets the pattern, compared without regard to case unless caseSensitive.
    void Set(std::u16string_view pattern, bool caseSensitive);
    bool Matches(std::u16string_view name);
    bool MatchesEverything() const { return everything_; }

private:
    void Close(std::vector<uint8_t>& states, bool atEnd, bool atDot) const;

    std::vector<char16_t> pattern_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> next_;
    bool caseSensitive_ = false;
    bool everything_ = false;
};

}  // namespace vintafs::detail
