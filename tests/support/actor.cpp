/*
 * Runs each test step on a platform thread of its own. Do waits for the platform clock to go idle,
 * queues the step under the mutex, signals Ready, and waits for idle again. Run drains the queue
 * each time Ready fires and counts the steps it finishes. An empty step ends the thread.
 */
#include "support/actor.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/threads.h"

namespace vintafs::test {
namespace {

void Settle() {
    EXPECT_TRUE(platform::clock::WaitForIdle());
}

}  // namespace

Actor::Actor(std::string name, PEPROCESS process) : state_(std::make_shared<State>()) {
    KeInitializeEvent(&state_->Ready, SynchronizationEvent, FALSE);
    state_->CriticalRegion = process == nullptr;
    thread_ = platform::StartThread(std::move(name), [state = state_] { Run(*state); }, process);
}

Actor::~Actor() {
    Settle();
    if (Waiting()) {
        ADD_FAILURE() << "an actor is still blocked at the end of the test";
        // The thread's lambda holds its own copy of state_, so the State outlives the detached
        // thread's owner.
        thread_.detach();
        return;
    }
    Post(nullptr);
    thread_.join();
}

void Actor::Do(std::function<void()> step) {
    Settle();
    if (Waiting()) {
        ADD_FAILURE() << "a step was given to an actor that is still blocked in its previous one";
        return;
    }
    Post(std::move(step));
    Settle();
}

void Actor::Post(std::function<void()> step) {
    // The empty stop step is not counted, so Waiting() compares only real steps with Finished.
    if (step) {
        state_->Posted++;
    }
    {
        std::lock_guard guard(state_->Lock);
        state_->Steps.push_back(std::move(step));
    }
    KeSetEvent(&state_->Ready, 0, FALSE);
}

void Actor::Run(State& state) {
    if (state.CriticalRegion) {
        KeEnterCriticalRegion();
    }
    for (;;) {
        // Ready is a synchronization event, so several posts before a wake-up give one wake-up;
        // draining the whole queue here means none of them is lost.
        KeWaitForSingleObject(&state.Ready, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            std::function<void()> step;
            {
                std::lock_guard guard(state.Lock);
                if (state.Steps.empty()) {
                    break;
                }
                step = std::move(state.Steps.front());
                state.Steps.pop_front();
            }
            if (!step) {
                if (state.CriticalRegion) {
                    KeLeaveCriticalRegion();
                }
                return;
            }
            step();
            state.Finished++;
        }
    }
}

}  // namespace vintafs::test
