// The verifier: what Driver Verifier would catch, reported loudly.
//
// A violation is printed on stderr when it happens and kept until a test takes it; the test
// harness fails every test that ends with violations it did not take. Violations that leave
// nothing sensible to continue with (a deadlock that can never resolve, a corrupt list) are bug
// checks and end the process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/ntbase.h"

namespace platform::verifier {

struct Violation {
    ULONG BugCheck;     // the bug check Windows would raise (0 where it would hang or corrupt)
    std::string Rule;   // short rule name, such as "spinlock-not-owned"
    std::string Message;
};

// Records a violation.
void Report(ULONG bugCheck, std::string_view rule, std::string message);

// Takes (and clears) the violations recorded so far.
std::vector<Violation> Take();

// Number of violations recorded and not yet taken.
size_t Pending();

// Ends the process as a bug check does, after printing the code, the parameters and a message.
[[noreturn]] void BugCheck(ULONG code, std::string_view message, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0,
                           ULONG_PTR p3 = 0, ULONG_PTR p4 = 0);

// Every tracked creation (pool block, lookaside list, resource, thread, ...) takes a serial number
// from one counter; a mark is the counter's value, and a leak check reports what was created
// after the mark and still exists.
uint64_t NextSerial();
uint64_t Mark();

// Reports, as violations, every tracked object created after `since` that still exists:
// pool blocks by tag, lookaside lists, resources, system threads still running, ...
void CheckLeaks(uint64_t since);

// Packages register what they track.
using LeakCheck = std::function<void(uint64_t since)>;
using FreedRangeCheck = std::function<void(const void* begin, size_t size, std::string_view what)>;
void RegisterLeakCheck(LeakCheck check);
void RegisterFreedRangeCheck(FreedRangeCheck check);

// Called when memory goes back (pool, device extensions): reports live kernel objects inside it,
// such as a queued timer, an undeleted resource or lookaside list, or an object with waiters.
void CheckFreedRange(const void* begin, size_t size, std::string_view what);

// The live objects of one kind that one routine begins and another ends, such as file locks, by
// address: freeing the memory of a live one is reported (and forgets it), and so is one still live
// at a leak check. Made once per kind and kept for the process's life.
class LiveObjects {
public:
    // `noun` names the object in messages ("file lock"); `freedRule` and `leakRule` are the rules
    // reported.
    LiveObjects(std::string noun, std::string freedRule, std::string leakRule);
    LiveObjects(const LiveObjects&) = delete;
    LiveObjects& operator=(const LiveObjects&) = delete;

    // Begins the object at `at`; false when it was live already (it is begun afresh).
    bool Begin(const void* at);
    // Ends it; false when it was not live.
    bool End(const void* at);

private:
    struct State;
    State* state_;
};

}  // namespace platform::verifier
