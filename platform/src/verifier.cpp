// The verifier's record of violations, the bug check, and the leak and freed-memory checks that
// the packages register.

#include "platform/verifier.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ki.h"

namespace platform::verifier {
namespace {

// The freed-range checks run on every free of pool: registered once per package (appended under
// the lock, published by the count) and read without a lock or a copy.
constexpr size_t kMostFreedChecks = 32;

// Holds the verifier's shared record: pending violations, registered leak checks, a fixed array of
// freed-range checks whose filled length is published by freedCheckCount, and the serial counter.
struct State {
    std::mutex lock;
    std::vector<Violation> pending;
    std::vector<LeakCheck> leakChecks;
    FreedRangeCheck freedChecks[kMostFreedChecks];
    std::atomic<size_t> freedCheckCount{0};
    std::atomic<uint64_t> serial{0};
};

State& S() {
    // The state is allocated on first use and never deleted, so code that runs while static
    // objects are being destroyed can still report.
    static State* state = new State;
    return *state;
}

}  // namespace

// Prints to stderr at once, before taking the lock, then queues the violation for Take; with
// bugCheck 0 the code text stays empty and the line carries no bug-check part.
void Report(ULONG bugCheck, std::string_view rule, std::string message) {
    char code[32] = "";
    if (bugCheck != 0) {
        std::snprintf(code, sizeof(code), " (bug check 0x%X)", bugCheck);
    }
    std::fprintf(stderr, "*** VERIFIER [%s]%s: %s\n", std::string(rule).c_str(), code, message.c_str());
    std::lock_guard guard(S().lock);
    S().pending.push_back(Violation{bugCheck, std::string(rule), std::move(message)});
}

std::vector<Violation> Take() {
    std::lock_guard guard(S().lock);
    // Hands back every pending violation and leaves the list empty, so a second Take without new
    // reports returns nothing.
    return std::exchange(S().pending, {});
}

size_t Pending() {
    std::lock_guard guard(S().lock);
    return S().pending.size();
}

void BugCheck(ULONG code, std::string_view message, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    std::fprintf(stderr,
                 "*** BUG CHECK 0x%08X (0x%llX, 0x%llX, 0x%llX, 0x%llX)\n*** %s\n",
                 code, static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                 static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4),
                 std::string(message).c_str());
    // Flushed before abort so the message reaches stderr even though the process ends here.
    std::fflush(stderr);
    std::abort();
}

uint64_t NextSerial() {
    // Adds one so the first serial is 1: if Mark returns 5, the next object begun gets 6, and
    // "serial > since" picks out exactly what began after the mark.
    return S().serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t Mark() {
    return S().serial.load(std::memory_order_relaxed);
}

void RegisterLeakCheck(LeakCheck check) {
    std::lock_guard guard(S().lock);
    S().leakChecks.push_back(std::move(check));
}

void RegisterFreedRangeCheck(FreedRangeCheck check) {
    std::lock_guard guard(S().lock);
    size_t count = S().freedCheckCount.load(std::memory_order_relaxed);
    // At 32 registrations the bug check aborts, so no slot past the array is ever written.
    if (count == kMostFreedChecks) {
        BugCheck(0, "more freed-range checks registered than the verifier keeps");
    }
    S().freedChecks[count] = std::move(check);
    // The release store comes after the slot is filled, so a reader that loads the count with
    // acquire sees every slot below it complete.
    S().freedCheckCount.store(count + 1, std::memory_order_release);
}

void CheckLeaks(uint64_t since) {
    std::vector<LeakCheck> checks;
    {
        std::lock_guard guard(S().lock);
        checks = S().leakChecks;
    }
    for (auto& check : checks) {
        check(since);
    }
}

void CheckFreedRange(const void* begin, size_t size, std::string_view what) {
    size_t count = S().freedCheckCount.load(std::memory_order_acquire);
    for (size_t i = 0; i < count; i++) {
        S().freedChecks[i](begin, size, what);
    }
}

struct LiveObjects::State {
    std::string noun;
    std::string freedRule;
    std::string leakRule;
    std::mutex lock;
    std::map<const void*, uint64_t> live;  // the serial of each beginning
};

LiveObjects::LiveObjects(std::string noun, std::string freedRule, std::string leakRule)
    : state_(new State{std::move(noun), std::move(freedRule), std::move(leakRule), {}, {}}) {
    State* state = state_;
    // Both lambdas keep the raw state pointer, not this, and stay registered in the verifier.
    RegisterFreedRangeCheck([state](const void* begin, size_t size, std::string_view what) {
        auto first = reinterpret_cast<ULONG_PTR>(begin);
        std::vector<std::string> messages;
        {
            std::lock_guard guard(state->lock);
            // Only the objects from `begin` on can lie in the range: the walk starts there.
            for (auto it = state->live.lower_bound(begin); it != state->live.end();) {
                auto at = reinterpret_cast<ULONG_PTR>(it->first);
                if (at >= first + size) {
                    break;
                }
                messages.push_back(std::string(what) + " at " + ki::Hex(begin) + " is freed while the " +
                                   state->noun + " at " + ki::Hex(it->first) + " is not uninitialised");
                // Erased once reported, so the same object is not reported again by a later free
                // or by the leak check.
                it = state->live.erase(it);
            }
        }
        // Reported after state->lock is released, as Report takes the verifier lock.
        for (auto& message : messages) {
            Report(0, state->freedRule, message);
        }
    });
    RegisterLeakCheck([state](uint64_t since) {
        std::vector<std::string> messages;
        {
            std::lock_guard guard(state->lock);
            for (auto& [address, serial] : state->live) {
                if (serial > since) {
                    messages.push_back("the " + state->noun + " at " + ki::Hex(address) + " was never uninitialised");
                }
            }
        }
        for (auto& message : messages) {
            Report(0, state->leakRule, message);
        }
    });
}

bool LiveObjects::Begin(const void* at) {
    std::lock_guard guard(state_->lock);
    // A repeated Begin on a live address refreshes its serial and returns false; only a new
    // address returns true.
    auto [it, made] = state_->live.try_emplace(at, 0);
    it->second = NextSerial();
    return made;
}

bool LiveObjects::End(const void* at) {
    std::lock_guard guard(state_->lock);
    // False when the address was not live, as after a second End or after a freed-range check
    // already dropped it.
    return state_->live.erase(at) != 0;
}

}  // namespace platform::verifier
