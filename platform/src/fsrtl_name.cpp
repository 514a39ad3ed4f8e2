// The run-time library's name routines: matching a name against a directory search expression
// with the ordinary and the DOS wildcards, and telling whether a name holds wildcards.
//
// The expression is run as a small automaton over the name: the set of expression positions that
// the name's characters read so far can have reached, advanced one name character at a time.
// Every wildcard moves at most one position forward, so the work is bounded by the product of the
// two lengths whatever the pattern (no backtracking blow-up on runs of '*').

#include <algorithm>
#include <new>
#include <vector>

#include "ki.h"
#include "nt/ex.h"
#include "nt/fsrtl.h"
#include "nt/rtl.h"

namespace {

bool IsWildCard(WCHAR c) {
    return c == L'*' || c == L'?' || c == DOS_STAR || c == DOS_QM || c == DOS_DOT;
}

// Adds to `states` every position reachable from those in it without reading a character, at name
// position `at` (`atEnd` when every character is read, `atDot` when the next one is a '.').
// Wildcards only ever move one position forward, so one pass in order closes the set.
void Close(std::vector<char>& states, const WCHAR* expression, size_t length, bool atEnd, bool atDot) {
    for (size_t i = 0; i < length; ++i) {
        if (!states[i]) {
            continue;
        }
        WCHAR c = expression[i];
        bool skip = c == L'*' || c == DOS_STAR || (c == DOS_QM && (atEnd || atDot)) || (c == DOS_DOT && atEnd);
        if (skip) {
            states[i + 1] = 1;
        }
    }
}

}  // namespace

extern "C" BOOLEAN NTAPI FsRtlIsNameInExpression(PUNICODE_STRING Expression, PUNICODE_STRING Name,
                                                 BOOLEAN IgnoreCase, PWCH UpcaseTable) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlIsNameInExpression");
    size_t patternLength = Expression->Length / sizeof(WCHAR);
    size_t nameLength = Name->Length / sizeof(WCHAR);
    if (patternLength == 0 || nameLength == 0) {
        return patternLength == nameLength;
    }
    const WCHAR* pattern = Expression->Buffer;
    const WCHAR* name = Name->Buffer;

    // A DOS_STAR never reads the name's last '.' or anything after it.
    size_t lastDot = nameLength;
    for (size_t j = nameLength; j-- > 0;) {
        if (name[j] == L'.') {
            lastDot = j;
            break;
        }
    }

    std::vector<char> states;
    std::vector<char> next;
    try {
        states.assign(patternLength + 1, 0);
        next.assign(patternLength + 1, 0);
    } catch (const std::bad_alloc&) {
        ExRaiseStatus(STATUS_NO_MEMORY);
    }
    states[0] = 1;
    for (size_t j = 0; j < nameLength; ++j) {
        WCHAR c = name[j];
        if (IgnoreCase) {
            c = UpcaseTable != nullptr ? UpcaseTable[static_cast<USHORT>(c)] : RtlUpcaseUnicodeChar(c);
        }
        Close(states, pattern, patternLength, false, c == L'.');
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (size_t i = 0; i < patternLength; ++i) {
            if (!states[i]) {
                continue;
            }
            WCHAR p = pattern[i];
            if (p == L'*' || (p == DOS_STAR && j < lastDot)) {
                next[i] = 1;  // the run goes on
                any = true;
            } else if (p == L'?' || (p == DOS_QM && c != L'.') || (p == DOS_DOT && c == L'.') ||
                       (!IsWildCard(p) && p == c)) {
                next[i + 1] = 1;
                any = true;
            }
        }
        if (!any) {
            return FALSE;
        }
        states.swap(next);
    }
    Close(states, pattern, patternLength, true, false);
    return states[patternLength] ? TRUE : FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlDoesNameContainWildCards(PUNICODE_STRING Name) {
    size_t length = Name->Length / sizeof(WCHAR);
    for (size_t i = 0; i < length; ++i) {
        if (IsWildCard(Name->Buffer[i])) {
            return TRUE;
        }
    }
    return FALSE;
}
