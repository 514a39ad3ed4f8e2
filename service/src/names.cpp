// Names: case mapping and pattern matching.

#include "names.h"

#include <algorithm>

#include "vintafs/file_system.h"

namespace vintafs::detail {

#if !defined(_WIN32)
namespace {
// The simple upper case of every UTF-16 code unit, generated at build time from the Unicode
// character database (kUpcaseShift, kUpcaseIndex, kUpcaseDelta).
#include "upcase_table.inc"
}  // namespace
#endif

// Maps one code unit to one code unit, never to a pair, so an upcased name keeps its length and
// NamesEqual can compare position by position.
char16_t UpcaseChar(char16_t c) {
#if defined(_WIN32)
    // CharUpperW maps a single character passed in the low word of its argument.
    return static_cast<char16_t>(reinterpret_cast<ULONG_PTR>(CharUpperW(reinterpret_cast<LPWSTR>(static_cast<ULONG_PTR>(c)))));
#else
    // Two-level lookup: the high bits of the unit pick a block through kUpcaseIndex, the low
    // kUpcaseShift bits pick the entry within it in kUpcaseDelta, and the delta is added modulo
    // 65536, so a mapping to a lower value is stored as a wrapped delta.
    unsigned unit = c;
    unsigned block = kUpcaseIndex[unit >> kUpcaseShift];
    unsigned delta = kUpcaseDelta[(block << kUpcaseShift) | (unit & ((1u << kUpcaseShift) - 1))];
    return static_cast<char16_t>((unit + delta) & 0xFFFFu);
#endif
}

// The DOS wildcards < > and " count as well as * and ?, so a name holding a quote is not taken as
// a literal pattern.
bool HasWildcards(std::u16string_view pattern) {
    return pattern.find_first_of(u"*?<>\"") != std::u16string_view::npos;
}

// Lengths are compared first because UpcaseChar maps unit to unit, so names of different length
// can never be equal. Units that are already equal skip the case mapping.
bool NamesEqual(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
    if (a.size() != b.size()) {
        return false;
    }
    if (caseSensitive) {
        return a == b;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && UpcaseChar(a[i]) != UpcaseChar(b[i])) {
            return false;
        }
    }
    return true;
}

// The pattern is upcased once here, so Matches only has to upcase the name's units.
void PatternMatcher::Set(std::u16string_view pattern, bool caseSensitive) {
    caseSensitive_ = caseSensitive;
    pattern_.assign(pattern.begin(), pattern.end());
    if (!caseSensitive) {
        for (char16_t& c : pattern_) {
            c = UpcaseChar(c);
        }
    }
    // Tested on the pattern as given, so only a lone star takes the shortcut in Matches.
    everything_ = pattern == u"*";
    // One state flag for each pattern position, plus index m for the whole pattern having been
    // used.
    current_.resize(pattern_.size() + 1);
    next_.resize(pattern_.size() + 1);
}

// Adds to `states` every pattern position reachable without consuming a character: a star or a
// dos-star may match nothing, a dos-question-mark matches nothing at a dot or at the end, and a
// dos-dot matches nothing at the end. Positions only move forward, so one pass in order suffices.
void PatternMatcher::Close(std::vector<uint8_t>& states, bool atEnd, bool atDot) const {
    for (size_t p = 0; p < pattern_.size(); ++p) {
        if (!states[p]) {
            continue;
        }
        char16_t c = pattern_[p];
        // The position after a star is visited later in this same loop, so a run such as "**"
        // closes in one pass.
        if (c == u'*' || c == u'<' || (c == u'>' && (atEnd || atDot)) || (c == u'"' && atEnd)) {
            states[p + 1] = 1;
        }
    }
}

// Simulates all pattern positions at once: current_[p] means the name so far can leave the pattern
// consumed up to p. Example with pattern "<.C" and name "a.b.c" (lastDot 3): the < keeps itself
// live for i 0 to 2, Close lets it step to the '.', which takes the dot at i 3, and 'C' takes "c",
// so state 3 is live at the end.
bool PatternMatcher::Matches(std::u16string_view name) {
    // Checked before everything_, so even "*" rejects an empty name.
    if (pattern_.empty() || name.empty()) {
        return pattern_.empty() && name.empty();
    }
    if (everything_) {
        return true;
    }
    // When there is no dot, lastDot is the name's length, so < may take the whole name.
    size_t lastDot = name.rfind(u'.');
    if (lastDot == std::u16string_view::npos) {
        lastDot = name.size();
    }
    std::fill(current_.begin(), current_.end(), 0);
    current_[0] = 1;
    const size_t m = pattern_.size();
    for (size_t i = 0; i < name.size(); ++i) {
        char16_t raw = name[i];
        // The closure runs before each unit using that unit's dot-ness, so a > facing a dot can be
        // skipped. A " is skipped only at the end; otherwise it has to consume the dot itself in
        // the switch below.
        Close(current_, false, raw == u'.');
        // Only the name is upcased here; the wildcard cases test raw, which the case mapping does
        // not affect.
        char16_t c = caseSensitive_ ? raw : UpcaseChar(raw);
        std::fill(next_.begin(), next_.end(), 0);
        bool any = false;
        for (size_t p = 0; p < m; ++p) {
            if (!current_[p]) {
                continue;
            }
            switch (pattern_[p]) {
            // A star stays at its own position after consuming a unit; stepping past it is left to
            // Close.
            case u'*':
                next_[p] = 1;
                break;
            case u'<':
                if (i < lastDot) {
                    next_[p] = 1;
                }
                break;
            case u'?':
                next_[p + 1] = 1;
                break;
            case u'>':
                if (raw != u'.') {
                    next_[p + 1] = 1;
                }
                break;
            case u'"':
                if (raw == u'.') {
                    next_[p + 1] = 1;
                }
                break;
            default:
                if (pattern_[p] == c) {
                    next_[p + 1] = 1;
                }
                break;
            }
        }
        // Once no state is live, no later unit can revive one, so the match fails early.
        for (size_t p = 0; p <= m; ++p) {
            any = any || next_[p];
        }
        if (!any) {
            return false;
        }
        // Swapping keeps both buffers' allocations, so no name allocates.
        current_.swap(next_);
    }
    // The final closure with atEnd lets a trailing *, <, > or " match nothing; the name matches
    // only when state m is live.
    Close(current_, true, false);
    return current_[m] != 0;
}

}  // namespace vintafs::detail

namespace vintafs {

bool NameEquals(std::u16string_view a, std::u16string_view b, bool caseSensitive) {
    return detail::NamesEqual(a, b, caseSensitive);
}

std::u16string UpcaseName(std::u16string_view name) {
    std::u16string upper(name);
    for (char16_t& c : upper) {
        c = detail::UpcaseChar(c);
    }
    return upper;
}

// Emits 1 to 4 bytes depending on the code point's range: U+00E9 gives 0xC3 0xA9, and U+1F600
// gives 0xF0 0x9F 0x98 0x80.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace vintafs
