// Entry point of every test program: the clock runs in test mode, a test that leaves verifier
// violations behind makes the program fail even when it does not use the base fixture, and the
// driver's event source is installed, as it is wherever the driver is.
#include <gtest/gtest.h>

#include <cstdio>

#include "driver_messages.h"
#include "platform/clock.h"
#include "platform/verifier.h"

namespace {

class VerifierListener : public ::testing::EmptyTestEventListener {
public:
    bool dirty = false;

    void OnTestStart(const ::testing::TestInfo&) override {
        platform::clock::SetMode(platform::clock::Mode::Test);
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        auto left = platform::verifier::Take();
        if (left.empty()) {
            return;
        }
        dirty = true;
        std::fprintf(stderr, "%s.%s ended with %zu verifier violation(s):\n", info.test_suite_name(),
                     info.name(), left.size());
        for (const auto& v : left) {
            std::fprintf(stderr, "  %s: %s\n", v.Rule.c_str(), v.Message.c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    vintafs::messages::InstallEventSource();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto* listener = new VerifierListener;
    ::testing::UnitTest::GetInstance()->listeners().Append(listener);
    int result = RUN_ALL_TESTS();
    if (listener->dirty) {
        result = 1;
    }
    return result;
}
