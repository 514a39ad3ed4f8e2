// A platform thread that makes one blocking kernel call, for tests of waits, timers and the clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "nt/kernel.h"
#include "platform/clock.h"
#include "platform/threads.h"

namespace vintafs::test {

inline NTSTATUS WaitOne(PVOID object, PLARGE_INTEGER timeout = nullptr) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

// A wait that only tests the object's state.
inline NTSTATUS Poll(PVOID object) {
    LARGE_INTEGER zero{};
    return WaitOne(object, &zero);
}

// A platform thread that makes one blocking call; the test reads whether the call has returned and
// what it returned. Whatever the call uses must outlive the Waiter.
class Waiter {
public:
    explicit Waiter(std::function<NTSTATUS()> call, std::string name = "waiter")
        : state_(std::make_shared<State>()),
          thread_(platform::StartThread(std::move(name), [state = state_, call = std::move(call)] {
              state->status = call();
              state->done = true;
          })) {}

    ~Waiter() {
        platform::clock::WaitForIdle();
        if (!state_->done) {
            // Joining would hang the program; the thread stays blocked and the test fails.
            ADD_FAILURE() << "a waiter is still blocked at the end of the test";
            thread_.detach();
            return;
        }
        thread_.join();
    }

    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    bool Done() const { return state_->done; }
    NTSTATUS Status() const { return state_->status; }

private:
    struct State {
        std::atomic<bool> done{false};
        std::atomic<NTSTATUS> status{STATUS_PENDING};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vintafs::test
