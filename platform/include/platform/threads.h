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

// Starts a thread of the calling thread's process that runs `body`, as a program starts one: the
// caller gets a handle to its thread object in that process (`access` granted; the object is
// signalled when the thread ends) and its id. The host thread is detached.
NTSTATUS StartProcessThread(std::string name, std::function<void()> body, ACCESS_MASK access, PHANDLE handle,
                            ULONG_PTR* id);

// Names the calling thread in reports; the thread joins the platform if it has not yet.
void SetCurrentThreadName(std::string name);

// Leaves the calling thread out of WaitForIdle, for a thread that blocks outside the kernel.
void SetCurrentThreadUncounted();

// Number of system threads (PsCreateSystemThread) that have not yet ended.
size_t RunningSystemThreads();

}  // namespace platform
