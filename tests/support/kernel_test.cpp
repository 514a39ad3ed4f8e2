/*
 * Brackets each test. SetUp puts the clock in test mode, drops fault rules, resets mount-manager
 * names and takes a verifier mark, and TearDown checks everything since that mark. TookViolation
 * lets a test claim one expected violation before that check.
 */
#include "support/kernel_test.h"

#include "platform/mountmgr.h"
#include "platform/pool.h"

namespace vintafs::test {

void ExpectCleanKernel(uint64_t mark) {
    // Fault rules are cleared before the leak check, so a test's injected failures do not outlive
    // it.
    platform::fault::Reset();
    platform::verifier::CheckLeaks(mark);
    for (const auto& v : platform::verifier::Take()) {
        ADD_FAILURE() << "verifier: " << v.Rule << ": " << v.Message;
    }
}

PETHREAD StartSystemThread(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // These are EXPECT rather than ASSERT: a failed step is reported and the function still
    // returns, possibly null. The caller owns the returned reference.
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, routine, context),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return static_cast<PETHREAD>(thread);
}

void KernelTest::SetUp() {
    platform::clock::SetMode(platform::clock::Mode::Test);
    platform::fault::Reset();
    // Drive letters and volume names of earlier tests do not carry over.
    platform::mountmgr::Reset();
    mark_ = platform::verifier::Mark();
}

void KernelTest::TearDown() {
    ExpectCleanKernel(mark_);
}

bool TookViolation(const std::string& needle) {
    bool found = false;
    std::vector<platform::verifier::Violation> keep;
    for (auto& v : platform::verifier::Take()) {
        // Only the first match is taken. With two matching violations, one is claimed and the
        // other is reported again, where it fails the end-of-test check.
        if (!found && (v.Rule.find(needle) != std::string::npos ||
                       v.Message.find(needle) != std::string::npos)) {
            found = true;
        } else {
            keep.push_back(std::move(v));
        }
    }
    for (auto& v : keep) {
        platform::verifier::Report(v.BugCheck, v.Rule, v.Message);
    }
    return found;
}

}  // namespace vintafs::test
