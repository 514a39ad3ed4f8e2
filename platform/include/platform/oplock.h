// Settings of the oplock package.
//
// An operation that waits for an oplock acknowledgement waits without a time-out, as on Windows:
// a holder that never acknowledges (or a caller that waits while holding what the acknowledgement
// needs) hangs it. The verifier reports such a wait once it has lasted the limit below in virtual
// time ("oplock-ack-wait-hang"); the wait itself goes on.
#pragma once

#include <chrono>

namespace platform::oplock {

constexpr std::chrono::milliseconds kDefaultAckWaitLimit{60000};

// Sets the limit (waits already in progress are measured against the new one) and returns the
// previous one.
std::chrono::milliseconds SetAckWaitLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds AckWaitLimit();

}  // namespace platform::oplock
