// The virtual clock that every tick count, system time, timer and timed wait reads.
//
// In real-time mode it follows the host's monotonic clock. In test mode it stands still until a
// test advances it: Advance steps from one due instant to the next, fires what is due and lets
// every platform thread run until all of them wait again before it takes the next step, so a test
// sees the same interleaving every run.
#pragma once

#include <chrono>
#include <cstdint>

#include "nt/ntbase.h"

namespace platform::clock {

enum class Mode { RealTime, Test };

// 100 ns units per clock tick (15.625 ms).
constexpr ULONG kTimeIncrement = 156250;
// System time at boot in test mode: 2026-01-01 00:00:00 UTC.
constexpr LONGLONG kTestBootSystemTime = 134115552000000000LL;

void SetMode(Mode mode);
Mode GetMode();

// Test mode: moves time forward, firing due timers and time-outs in order and settling after each.
void Advance(std::chrono::milliseconds duration);
void Advance100ns(ULONGLONG units);

// Test mode: the machine sleeps for `duration`: every clock jumps forward at once, then what fell
// due fires once (a periodic timer fires once, not once per missed period).
void SimulateSleep(std::chrono::milliseconds duration);

// Sets the system time (wall clock) alone; absolute timers follow, relative ones do not.
void SetSystemTime(LONGLONG systemTime);

// Interrupt time in 100 ns units since boot.
ULONGLONG InterruptTime();

// The first clock tick at or after `time` (interrupt time): where a relative wait that falls due
// at `time` ends.
constexpr ULONGLONG TickAtOrAfter(ULONGLONG time) {
    return (time + kTimeIncrement - 1) / kTimeIncrement * kTimeIncrement;
}

// Waits (in real time, at most `limit`) until every platform thread other than the caller waits
// in the kernel or has ended. Returns false, with a verifier report naming the busy threads, when
// the limit passes.
bool WaitForIdle(std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace platform::clock
