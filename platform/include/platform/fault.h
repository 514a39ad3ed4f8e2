// Fault injection: make chosen calls of failable routines fail.
//
// Each failable routine asks ShouldFail with its own name (its "site", such as
// "ExAllocatePoolWithTag" or "PsCreateSystemThread") and, for allocations, the pool tag. A rule
// whose site is "*" matches every site. Rules count only the calls they match, from the moment
// they are added; when several rules match a call, each of them counts it, and the call fails if
// any of them says so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nt/ntbase.h"

namespace platform::fault {

enum class Mode {
    Nth,     // fail the N-th matching call (1 = the next one), once; N = 0 never fails
    Always,  // fail every matching call
    Random,  // fail each matching call with probability Percent/100, from a seeded generator
};

struct Rule {
    std::string Site = "*";
    ULONG Tag = 0;  // 0 matches any tag
    fault::Mode Mode = fault::Mode::Always;
    uint64_t N = 1;
    uint32_t Seed = 0;
    uint32_t Percent = 0;
    // Non-zero: instead of failing, the matching call raises this status (only routines that ask
    // RaiseIfInjected see such rules; ShouldFail ignores them).
    NTSTATUS Raise = 0;
};

using RuleId = uint64_t;

RuleId Add(const Rule& rule);
void Remove(RuleId id);
void Reset();

RuleId FailNth(std::string_view site, uint64_t n);
RuleId FailSite(std::string_view site);
RuleId FailTag(ULONG tag);
RuleId FailRandom(std::string_view site, uint32_t seed, uint32_t percent);

uint64_t Seen(RuleId id);    // matching calls the rule has seen
uint64_t Failed(RuleId id);  // calls the rule made fail

// Calls to failable routines so far, all sites together or one site: lets a test count the calls a
// path makes, then fail each of them in turn.
uint64_t Calls(std::string_view site = "*");

// Asked by failable routines: true when this call must fail.
bool ShouldFail(std::string_view site, ULONG tag = 0);

// Raise injection: the N-th call of `site` raises `status`, as if the code running there had
// raised it. Routines that can sit on a path where a raise is expected ask RaiseIfInjected; such
// calls are not counted by Calls().
RuleId RaiseAt(std::string_view site, uint64_t n, NTSTATUS status);
void RaiseIfInjected(std::string_view site);

// Removes its rule when it goes out of scope.
class Scoped {
public:
    explicit Scoped(RuleId id) : id_(id) {}
    ~Scoped() { Remove(id_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    RuleId id() const { return id_; }

private:
    RuleId id_;
};

}  // namespace platform::fault
