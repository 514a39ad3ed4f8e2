// The oplock record's life cycle: initialised null, uninitialised once; what the verifier reports
// of oplocks initialised twice, uninitialised twice, freed while live or left at a driver's unload.

#include <set>
#include <string>

#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::TestDriver;

class OplockTest : public KernelTest {};

TEST_F(OplockTest, AnInitialisedOplockIsNullUntilUninitialised) {
    FSRTL_ADVANCED_FCB_HEADER header{};
    header.Oplock = reinterpret_cast<PVOID>(0x1234);  // whatever the memory held
    FsRtlInitializeOplock(&header.Oplock);
    EXPECT_EQ(header.Oplock, nullptr);
    FsRtlUninitializeOplock(&header.Oplock);
    EXPECT_EQ(header.Oplock, nullptr);
    // The same memory may hold a fresh oplock afterwards.
    FsRtlInitializeOplock(&header.Oplock);
    FsRtlUninitializeOplock(&header.Oplock);
}

TEST_F(OplockTest, MisusedLifeCyclesAreReported) {
    OPLOCK oplock;
    EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock), "oplock-not-initialised");
    FsRtlInitializeOplock(&oplock);
    EXPECT_VIOLATION(FsRtlInitializeOplock(&oplock), "oplock-initialised-twice");
    FsRtlUninitializeOplock(&oplock);
    EXPECT_VIOLATION(FsRtlUninitializeOplock(&oplock), "oplock-not-initialised");

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_VIOLATION(FsRtlInitializeOplock(&oplock), "FsRtlInitializeOplock called at IRQL 2");
    KeLowerIrql(old);
    FsRtlUninitializeOplock(&oplock);
}

// An FCB whose memory goes back with its oplock still initialised.
TEST_F(OplockTest, FreeingALiveOplockIsReported) {
    auto* header = static_cast<PFSRTL_ADVANCED_FCB_HEADER>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(FSRTL_ADVANCED_FCB_HEADER), 'bcFT'));
    FsRtlInitializeOplock(&header->Oplock);
    EXPECT_VIOLATION(ExFreePoolWithTag(header, 'bcFT'), "free-live-oplock");
    // Forgotten with its memory: a new oplock at the same address is a fresh one.
    OPLOCK fresh;
    FsRtlInitializeOplock(&fresh);
    FsRtlUninitializeOplock(&fresh);
}

TEST_F(OplockTest, AnOplockLeftAtUnloadIsReported) {
    static OPLOCK left;
    TestDriver driver;
    driver.Entry = [](PDRIVER_OBJECT) {
        FsRtlInitializeOplock(&left);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(driver.Load(u"OplockLeaker"), STATUS_SUCCESS);
    ASSERT_TRUE(driver.Unload());
    std::set<std::string> rules;
    for (const auto& violation : platform::verifier::Take()) {
        rules.insert(violation.Rule);
    }
    EXPECT_EQ(rules, std::set<std::string>{"oplock-leak"});
    FsRtlUninitializeOplock(&left);
}

}  // namespace
