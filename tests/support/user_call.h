// A system call of the application made in a thread of its own, so that the test can play the
// service (or another handle) while the call waits.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "support/actor.h"
#include "support/test_driver.h"

namespace vintafs::test {

class UserCall {
public:
    UserCall(Program& app, std::function<NTSTATUS()> call)
        : actor_("caller", app.Process()), status_(std::make_shared<std::atomic<NTSTATUS>>(STATUS_PENDING)) {
        auto status = status_;
        actor_.Do([call = std::move(call), status] { *status = call(); });
    }
    bool Done() const { return !actor_.Waiting(); }
    NTSTATUS Status() const { return status_->load(); }

private:
    Actor actor_;
    std::shared_ptr<std::atomic<NTSTATUS>> status_;
};

}  // namespace vintafs::test
