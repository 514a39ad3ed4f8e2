// Test support: the base fixture and helpers shared by every test program.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nt/kernel.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/threads.h"
#include "platform/verifier.h"

namespace vintafs::test {

// Fails the current test for every verifier violation recorded and not taken, and for every
// tracked kernel object (pool block, lookaside list, resource, system thread) that the test
// created and left behind.
void ExpectCleanKernel(uint64_t mark);

// Creates a system thread the canonical way (kernel handle, referenced by handle, handle closed)
// and returns its referenced thread object.
PETHREAD StartSystemThread(PKSTART_ROUTINE routine, PVOID context);

// Base fixture: test-mode clock, no fault rules, and a clean kernel at the end.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    uint64_t mark_ = 0;
};

// Takes the pending violations and returns true when one of them mentions `needle` in its rule or
// message; the others are left for the end-of-test check.
bool TookViolation(const std::string& needle);

}  // namespace vintafs::test

// Runs `statement` and expects the verifier to report a violation mentioning `needle`.
#define EXPECT_VIOLATION(statement, needle)                                          \
    do {                                                                             \
        statement;                                                                   \
        EXPECT_TRUE(::vintafs::test::TookViolation(needle))                          \
            << "expected a verifier violation mentioning \"" << (needle) << "\"";    \
    } while (0)
