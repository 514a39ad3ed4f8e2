// A platform thread that a test drives step by step.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nt/kernel.h"

namespace vintafs::test {

// Runs the steps it is given, one at a time, and waits in the kernel between steps. Do() returns
// once the step has finished or is blocked in the kernel (in a resource wait, or in a system call
// waiting for a request, say); Waiting() tells which. A step is never queued behind a blocked one,
// and an actor still blocked when the test ends is reported and left behind instead of hanging the
// test (its state lives on the heap, shared with its thread).
//
// Without a process the actor is a kernel thread of the System process and runs its steps inside a
// critical region, as code that takes resources must. With a process it is a thread of that
// process, as a program's second thread, outside any critical region.
class Actor {
public:
    explicit Actor(std::string name, PEPROCESS process = nullptr);
    ~Actor();
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    void Do(std::function<void()> step);

    // True while a step has not finished: the actor is blocked inside it.
    bool Waiting() const { return state_->Finished.load() < state_->Posted.load(); }

private:
    struct State {
        KEVENT Ready;
        bool CriticalRegion = true;
        std::mutex Lock;
        std::deque<std::function<void()>> Steps;
        std::atomic<int> Posted{0};
        std::atomic<int> Finished{0};
    };

    void Post(std::function<void()> step);
    static void Run(State& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace vintafs::test
