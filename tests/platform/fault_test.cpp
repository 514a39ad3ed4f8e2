// Fault injection: which calls the rules make fail, and the counts they keep.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/kernel_test.h"

namespace {

using namespace platform::fault;
using vintafs::test::KernelTest;

// Adds nothing to KernelTest, so each fault test gets only the shared kernel fixture.
class FaultTest : public KernelTest {};

// The calls among `count` calls of `site` (tag `tag`) that fail, numbered from 1.
std::vector<int> FailingCalls(std::string_view site, int count, ULONG tag = 0) {
    std::vector<int> failing;
    // Calls are numbered from 1, so a FailNth rule with N = 3 shows up as {3}.
    for (int i = 1; i <= count; i++) {
        if (ShouldFail(site, tag)) {
            failing.push_back(i);
        }
    }
    return failing;
}

// Records every decision in call order, so two runs can be compared element by element.
std::vector<bool> Decisions(std::string_view site, int count) {
    std::vector<bool> decisions;
    for (int i = 0; i < count; i++) {
        decisions.push_back(ShouldFail(site));
    }
    return decisions;
}

TEST_F(FaultTest, NthFailsExactlyOnceCountingFromWhenTheRuleWasAdded) {
    // Calls made before the rule exists do not count towards N.
    EXPECT_TRUE(FailingCalls("FaultSiteNth", 5).empty());
    // The five calls above came before this rule, so the third call after it is the one that
    // fails.
    RuleId rule = FailNth("FaultSiteNth", 3);
    EXPECT_EQ(FailingCalls("FaultSiteNth", 10), std::vector<int>{3});
    // Seen counts all ten matching calls, while Failed counts only the third.
    EXPECT_EQ(Seen(rule), 10u);
    EXPECT_EQ(Failed(rule), 1u);
}

TEST_F(FaultTest, NthOneFailsTheNextCall) {
    FailNth("FaultSiteNext", 1);
    EXPECT_EQ(FailingCalls("FaultSiteNext", 4), std::vector<int>{1});
}

TEST_F(FaultTest, AlwaysFailsEveryCallOfItsSiteOnly) {
    RuleId rule = FailSite("FaultSiteAlways");
    EXPECT_EQ(FailingCalls("FaultSiteAlways", 4), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(FailingCalls("FaultSiteOther", 4).empty());
    EXPECT_EQ(Seen(rule), 4u);
    EXPECT_EQ(Failed(rule), 4u);
}

// A rule that sets both a site and a tag fails a call only when both match. A different tag, a tag
// of 0, or another site all pass.
TEST_F(FaultTest, RulesMatchSiteAndTag) {
    constexpr ULONG kTag = 'aTfF';
    constexpr ULONG kOther = 'bTfF';
    Rule both;
    both.Site = "FaultSiteTagged";
    both.Tag = kTag;
    both.Mode = Mode::Always;
    Scoped siteAndTag(Add(both));
    struct Case {
        const char* site;
        ULONG tag;
        bool fails;
    } cases[] = {
        {"FaultSiteTagged", kTag, true},
        {"FaultSiteTagged", kOther, false},
        {"FaultSiteTagged", 0, false},
        {"FaultSiteElsewhere", kTag, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShouldFail(c.site, c.tag), c.fails) << c.site << " " << c.tag;
    }
    // Only the one call that matched both site and tag is counted. The other three are not seen by
    // this rule.
    EXPECT_EQ(Seen(siteAndTag.id()), 1u);
}

// A rule with only a tag fails that tag at any site. A different tag, or a call with no tag,
// passes.
TEST_F(FaultTest, TagRuleMatchesThatTagAtEverySite) {
    constexpr ULONG kTag = 'gTfF';
    FailTag(kTag);
    EXPECT_TRUE(ShouldFail("FaultSiteOne", kTag));
    EXPECT_TRUE(ShouldFail("FaultSiteTwo", kTag));
    EXPECT_FALSE(ShouldFail("FaultSiteOne", kTag + 1));
    EXPECT_FALSE(ShouldFail("FaultSiteOne"));
}

TEST_F(FaultTest, StarRuleCountsCallsAcrossSites) {
    // "*" matches every site and tag, so the third call overall, at FaultSiteC, is the one that
    // fails.
    RuleId rule = FailNth("*", 3);
    EXPECT_FALSE(ShouldFail("FaultSiteA"));
    EXPECT_FALSE(ShouldFail("FaultSiteB", 'xxxx'));
    EXPECT_TRUE(ShouldFail("FaultSiteC"));
    EXPECT_FALSE(ShouldFail("FaultSiteA"));
    EXPECT_EQ(Seen(rule), 4u);
}

TEST_F(FaultTest, EveryMatchingRuleCountsEveryCall) {
    // The first call fails through the second rule; the first rule still counts it.
    RuleId second = FailNth("FaultSiteShared", 2);
    RuleId first = FailNth("*", 1);
    // Call 1 is the first rule's first call and fails through it, and it also counts as the second
    // rule's call 1. Call 2 is the second rule's second call and fails. Call 3 matches no N.
    EXPECT_EQ(FailingCalls("FaultSiteShared", 3), (std::vector<int>{1, 2}));
    EXPECT_EQ(Seen(second), 3u);
    EXPECT_EQ(Seen(first), 3u);
    EXPECT_EQ(Failed(second), 1u);
    EXPECT_EQ(Failed(first), 1u);
}

TEST_F(FaultTest, RandomIsReproducibleForASeedAndDiffersAcrossSeeds) {
    auto run = [](uint32_t seed, uint32_t percent) {
        Scoped rule(FailRandom("FaultSiteRandom", seed, percent));
        auto decisions = Decisions("FaultSiteRandom", 400);
        EXPECT_EQ(Seen(rule.id()), 400u);
        return decisions;
    };
    auto first = run(7, 30);
    EXPECT_EQ(run(7, 30), first);
    // A different seed changes at least one of the 400 decisions.
    EXPECT_NE(run(8, 30), first);
    auto failures = static_cast<int>(std::count(first.begin(), first.end(), true));
    // At 30 percent, about 120 of 400 calls are expected to fail, and the bounds allow 60 to 180.
    EXPECT_GT(failures, 400 * 15 / 100);
    EXPECT_LT(failures, 400 * 45 / 100);
    // The bounds are exact.
    auto never = run(7, 0);
    // Percent 0 fails none of the 400 calls, and percent 100 fails every one.
    EXPECT_EQ(std::count(never.begin(), never.end(), true), 0);
    auto always = run(7, 100);
    EXPECT_EQ(std::count(always.begin(), always.end(), true), 400);
}

TEST_F(FaultTest, CallsCountEverySiteAndAllTogether) {
    uint64_t all = Calls();
    uint64_t one = Calls("FaultSiteCountedOne");
    uint64_t two = Calls("FaultSiteCountedTwo");
    FailSite("FaultSiteCountedTwo");  // failing calls count too
    FailingCalls("FaultSiteCountedOne", 3);
    FailingCalls("FaultSiteCountedTwo", 2, 'xxxx');
    EXPECT_EQ(Calls("FaultSiteCountedOne") - one, 3u);
    EXPECT_EQ(Calls("FaultSiteCountedTwo") - two, 2u);
    // "*" gives the total over all sites: here 3 + 2 = 5 calls.
    EXPECT_EQ(Calls("*") - all, 5u);
    // A site that was never called reports 0.
    EXPECT_EQ(Calls("FaultSiteNeverCalled"), 0u);
}

TEST_F(FaultTest, ResetAndRemoveEndRulesButCallsKeepCounting) {
    FailSite("FaultSiteReset");
    FailTag('tRfF');
    uint64_t before = Calls("FaultSiteReset");
    Reset();
    EXPECT_FALSE(ShouldFail("FaultSiteReset"));
    // Reset removed both rules, yet the call is still counted.
    EXPECT_EQ(Calls("FaultSiteReset") - before, 1u);
    // Gone for good: a later rule does not bring them back.
    FailSite("FaultSiteUnrelated");
    EXPECT_FALSE(ShouldFail("FaultSiteReset"));
    EXPECT_FALSE(ShouldFail("FaultSiteAny", 'tRfF'));

    RuleId rule = FailSite("FaultSiteRemoved");
    EXPECT_TRUE(ShouldFail("FaultSiteRemoved"));
    Remove(rule);
    EXPECT_FALSE(ShouldFail("FaultSiteRemoved"));
}

TEST_F(FaultTest, ScopedRuleEndsWithItsScope) {
    RuleId outer = FailNth("FaultSiteScoped", 2);
    {
        Scoped inner(FailSite("FaultSiteScoped"));
        EXPECT_TRUE(ShouldFail("FaultSiteScoped"));
    }
    // Only the outer rule is left, and it has seen one call.
    EXPECT_TRUE(ShouldFail("FaultSiteScoped"));
    // The outer rule saw call 1 while the inner rule existed, so the first call after the scope is
    // its second and fails, and the next is its third and passes.
    EXPECT_FALSE(ShouldFail("FaultSiteScoped"));
    EXPECT_EQ(Seen(outer), 3u);
}

TEST(FaultConcurrency, RulesAndCountsHoldAcrossThreads) {
    // With no fixture, this test resets at its start and end itself.
    Reset();
    constexpr int kThreads = 4;
    constexpr int kCallsEach = 2000;
    uint64_t before = Calls("FaultSiteThreads");
    // N is 4 * 2000 / 2 = 4000, so exactly one of the 8000 concurrent calls should fail.
    RuleId rule = FailNth("FaultSiteThreads", kThreads * kCallsEach / 2);
    std::vector<int> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kCallsEach; i++) {
                // Each thread writes only its own element, so the counts need no lock.
                failures[t] += ShouldFail("FaultSiteThreads") ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int total = 0;
    for (int f : failures) {
        total += f;
    }
    // A total of exactly 1 shows the Nth call is neither skipped nor failed twice under
    // contention.
    EXPECT_EQ(total, 1);
    EXPECT_EQ(Seen(rule), uint64_t(kThreads * kCallsEach));
    EXPECT_EQ(Calls("FaultSiteThreads") - before, uint64_t(kThreads * kCallsEach));
    Reset();
}

}  // namespace
