// Fault injection: rules that make chosen calls of failable routines fail, and the count of the
// calls each routine has made.
//
// Every matching rule sees every matching call, whether or not another rule already made it fail,
// so a rule's counting never depends on the other rules. With no rule at all, ShouldFail only
// counts the call: the site's counter is found through a small per-thread cache and bumped
// atomically, without taking a lock.

#include "platform/fault.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "nt/ex.h"

namespace platform::fault {
namespace {

struct RuleState {
    Rule rule;
    uint64_t seen = 0;
    uint64_t failed = 0;
    uint64_t random = 0;  // generator state of a Random rule
};

struct SiteCounter {
    std::string name;
    std::atomic<uint64_t> calls{0};
};

struct State {
    std::mutex rulesLock;
    std::map<RuleId, RuleState> rules;
    RuleId nextId = 1;
    std::atomic<bool> anyRules{false};

    std::mutex sitesLock;
    std::map<std::string, std::unique_ptr<SiteCounter>, std::less<>> sites;
    std::atomic<uint64_t> allCalls{0};
};

State& S() {
    // Never destroyed: routines may still be called while the process exits.
    static State* state = new State;
    return *state;
}

// splitmix64: a small generator whose sequence depends only on its seed.
uint64_t NextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

SiteCounter* FindSite(std::string_view site, bool create) {
    auto& s = S();
    std::lock_guard guard(s.sitesLock);
    auto it = s.sites.find(site);
    if (it != s.sites.end()) {
        return it->second.get();
    }
    if (!create) {
        return nullptr;
    }
    auto counter = std::make_unique<SiteCounter>();
    counter->name = std::string(site);
    SiteCounter* raw = counter.get();
    s.sites.emplace(raw->name, std::move(counter));
    return raw;
}

// The calling thread's recently used site counters. Counters are never freed, so the cached
// pointers stay valid; the cache is trivially destructible, so a call made while the thread
// exits still finds it usable.
struct CacheSlot {
    SiteCounter* counter;
};
constexpr size_t kCacheSlots = 16;
thread_local CacheSlot t_cache[kCacheSlots];
thread_local size_t t_cacheNext;

void CountCall(std::string_view site) {
    S().allCalls.fetch_add(1, std::memory_order_relaxed);
    for (auto& slot : t_cache) {
        if (slot.counter != nullptr && slot.counter->name == site) {
            slot.counter->calls.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    SiteCounter* counter = FindSite(site, true);
    t_cache[t_cacheNext].counter = counter;
    t_cacheNext = (t_cacheNext + 1) % kCacheSlots;
    counter->calls.fetch_add(1, std::memory_order_relaxed);
}

bool Matches(const Rule& rule, std::string_view site, ULONG tag) {
    return (rule.Site == "*" || rule.Site == site) && (rule.Tag == 0 || rule.Tag == tag);
}

// Whether this matching call fails under `state`'s rule; counts it.
bool Decide(RuleState& state) {
    state.seen++;
    bool fail = false;
    switch (state.rule.Mode) {
    case Mode::Nth:
        fail = state.seen == state.rule.N;
        break;
    case Mode::Always:
        fail = true;
        break;
    case Mode::Random:
        fail = NextRandom(state.random) % 100 < state.rule.Percent;
        break;
    }
    if (fail) {
        state.failed++;
    }
    return fail;
}

}  // namespace

RuleId Add(const Rule& rule) {
    auto& s = S();
    std::lock_guard guard(s.rulesLock);
    RuleId id = s.nextId++;
    RuleState state;
    state.rule = rule;
    state.random = rule.Seed;
    s.rules.emplace(id, std::move(state));
    s.anyRules.store(true, std::memory_order_release);
    return id;
}

void Remove(RuleId id) {
    auto& s = S();
    std::lock_guard guard(s.rulesLock);
    s.rules.erase(id);
    s.anyRules.store(!s.rules.empty(), std::memory_order_release);
}

void Reset() {
    auto& s = S();
    std::lock_guard guard(s.rulesLock);
    s.rules.clear();
    s.anyRules.store(false, std::memory_order_release);
}

RuleId FailNth(std::string_view site, uint64_t n) {
    Rule rule;
    rule.Site = std::string(site);
    rule.Mode = Mode::Nth;
    rule.N = n;
    return Add(rule);
}

RuleId FailSite(std::string_view site) {
    Rule rule;
    rule.Site = std::string(site);
    rule.Mode = Mode::Always;
    return Add(rule);
}

RuleId FailTag(ULONG tag) {
    Rule rule;
    rule.Site = "*";
    rule.Tag = tag;
    rule.Mode = Mode::Always;
    return Add(rule);
}

RuleId FailRandom(std::string_view site, uint32_t seed, uint32_t percent) {
    Rule rule;
    rule.Site = std::string(site);
    rule.Mode = Mode::Random;
    rule.Seed = seed;
    rule.Percent = percent;
    return Add(rule);
}

uint64_t Seen(RuleId id) {
    auto& s = S();
    std::lock_guard guard(s.rulesLock);
    auto it = s.rules.find(id);
    return it == s.rules.end() ? 0 : it->second.seen;
}

uint64_t Failed(RuleId id) {
    auto& s = S();
    std::lock_guard guard(s.rulesLock);
    auto it = s.rules.find(id);
    return it == s.rules.end() ? 0 : it->second.failed;
}

uint64_t Calls(std::string_view site) {
    if (site == "*") {
        return S().allCalls.load(std::memory_order_relaxed);
    }
    SiteCounter* counter = FindSite(site, false);
    return counter == nullptr ? 0 : counter->calls.load(std::memory_order_relaxed);
}

bool ShouldFail(std::string_view site, ULONG tag) {
    CountCall(site);
    auto& s = S();
    if (!s.anyRules.load(std::memory_order_acquire)) {
        return false;
    }
    std::lock_guard guard(s.rulesLock);
    bool fail = false;
    for (auto& [id, state] : s.rules) {
        if (state.rule.Raise == 0 && Matches(state.rule, site, tag) && Decide(state)) {
            fail = true;
        }
    }
    return fail;
}

RuleId RaiseAt(std::string_view site, uint64_t n, NTSTATUS status) {
    Rule rule;
    rule.Site = std::string(site);
    rule.Mode = Mode::Nth;
    rule.N = n;
    rule.Raise = status;
    return Add(rule);
}

void RaiseIfInjected(std::string_view site) {
    auto& s = S();
    if (!s.anyRules.load(std::memory_order_acquire)) {
        return;
    }
    NTSTATUS raise = 0;
    {
        std::lock_guard guard(s.rulesLock);
        for (auto& [id, state] : s.rules) {
            if (state.rule.Raise != 0 && Matches(state.rule, site, 0) && Decide(state)) {
                raise = state.rule.Raise;
            }
        }
    }
    if (raise != 0) {
        ExRaiseStatus(raise);
    }
}

}  // namespace platform::fault
