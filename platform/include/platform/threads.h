// Threads that tests and tools start: application threads the platform knows from the start.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "nt/ps.h"

namespace platform {

// Starts a host thread that runs `body` as a platform thread named `name`, in the System process
// unless another process is given. The returned thread must be joined.
std::thread StartThread(std::string name, std::function<void()> body, PEPROCESS process = nullptr);

// Names the calling thread in reports; the thread joins the platform if it has not yet.
void SetCurrentThreadName(std::string name);

// Leaves the calling thread out of WaitForIdle, for a thread that blocks outside the kernel.
void SetCurrentThreadUncounted();

// Number of system threads (PsCreateSystemThread) that have not yet ended.
size_t RunningSystemThreads();

}  // namespace platform
