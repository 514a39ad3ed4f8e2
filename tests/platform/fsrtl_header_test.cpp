// The advanced FCB header: its layout, its set-up, and the per-stream contexts filters attach to
// it, with their teardown.

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

// These asserts pin the flag and version constants to the values the tests below mask and compare
// against, so a change in the definitions fails the build here rather than as a confusing test
// result.
static_assert(FSRTL_FLAG_ADVANCED_HEADER == 0x40);
static_assert(FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS == 0x02);
static_assert(FSRTL_FLAG2_IS_PAGING_FILE == 0x08);
static_assert(FSRTL_FCB_HEADER_V0 == 0 && FSRTL_FCB_HEADER_V1 == 1 && FSRTL_FCB_HEADER_V2 == 2 &&
              FSRTL_FCB_HEADER_V3 == 3);
// The header is kept a plain layout because SetUp fills every byte of it with memset before setup
// runs.
static_assert(std::is_standard_layout_v<FSRTL_ADVANCED_FCB_HEADER>);

// A filter's context: the free routine records which contexts it freed.
struct Context {
    // FreeContext casts the pointer it is handed straight to Context*, so Header has to stay the
    // first member for that cast to land on the whole record.
    FSRTL_PER_STREAM_CONTEXT Header;
    std::string Name;
    // Points at the fixture's freed_ list, so the names appear there in the order the free routine
    // is called.
    std::vector<std::string>* Freed;
};

// Only records the name and frees no memory, because the contexts live on the test's stack; freed_
// then shows which contexts teardown released and in what order.
VOID NTAPI FreeContext(PVOID buffer) {
    auto* context = static_cast<Context*>(buffer);
    context->Freed->push_back(context->Name);
}

class FsRtlHeaderTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ExInitializeFastMutex(&mutex_);
        // The 0xCC fill makes any field that setup leaves unwritten hold garbage, so the checks on
        // FilterContexts, PushLock and FileContextSupportPointer prove setup wrote them; Flags and
        // Flags2 are zeroed so the bits found afterwards come only from setup.
        std::memset(&header_, 0xCC, sizeof(header_));
        header_.Flags = 0;
        header_.Flags2 = 0;
        FsRtlSetupAdvancedHeader(&header_, &mutex_);
    }

    // The Context is returned by value and may move, so callers insert its Header only after Make
    // returns; inserting first would leave the list pointing at the old address.
    Context Make(std::string name, PVOID owner, PVOID instance) {
        Context context{{}, std::move(name), &freed_};
        FsRtlInitPerStreamContext(&context.Header, owner, instance, FreeContext);
        return context;
    }

    FAST_MUTEX mutex_;
    FSRTL_ADVANCED_FCB_HEADER header_;
    std::vector<std::string> freed_;
};

// After setup alone, lookup finds nothing and teardown has nothing to free.
TEST_F(FsRtlHeaderTest, SetUpMakesTheHeaderCarryContexts) {
    EXPECT_NE(header_.Flags & FSRTL_FLAG_ADVANCED_HEADER, 0);
    EXPECT_NE(header_.Flags2 & FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS, 0);
    EXPECT_GE(header_.Version, FSRTL_FCB_HEADER_V1);
    EXPECT_TRUE(IsListEmpty(&header_.FilterContexts));
    EXPECT_EQ(header_.FastMutex, &mutex_);
    EXPECT_EQ(header_.PushLock, 0u);
    EXPECT_EQ(header_.FileContextSupportPointer, nullptr);
    EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, nullptr, nullptr), nullptr);
    FsRtlTeardownPerStreamContexts(&header_);  // nothing attached: nothing happens
    EXPECT_TRUE(freed_.empty());
}

TEST_F(FsRtlHeaderTest, ContextsAreFoundByOwnerAndInstance) {
    int ownerA = 0;
    int ownerB = 0;
    int instance1 = 0;
    int instance2 = 0;
    Context a1 = Make("a1", &ownerA, &instance1);
    Context a2 = Make("a2", &ownerA, &instance2);
    Context b1 = Make("b1", &ownerB, &instance1);
    // Inserted in the order a1, a2, b1, which fixes what "most recent" means in the cases below.
    for (Context* c : {&a1, &a2, &b1}) {
        ASSERT_EQ(FsRtlInsertPerStreamContext(&header_, &c->Header), STATUS_SUCCESS);
    }
    struct Case {
        PVOID Owner;
        PVOID Instance;
        Context* Expected;
    };
    // Most recent first: a lookup by owner alone finds the owner's latest context.
    for (const Case& c : {Case{&ownerA, &instance1, &a1}, Case{&ownerA, &instance2, &a2}, Case{&ownerA, nullptr, &a2},
                          Case{&ownerB, nullptr, &b1}, Case{&ownerB, &instance2, nullptr},
                          Case{nullptr, nullptr, &b1}, Case{&instance1, nullptr, nullptr}}) {
        // A null instance matches any instance of the owner, and a null owner with a null instance
        // returns the newest context of all (b1). Passing &instance1 as the owner finds nothing,
        // because the owner is compared only against owners.
        PFSRTL_PER_STREAM_CONTEXT found = FsRtlLookupPerStreamContext(&header_, c.Owner, c.Instance);
        EXPECT_EQ(found, c.Expected != nullptr ? &c.Expected->Header : nullptr);
    }
    // Removal hands back the detached header without calling its free routine, so a2 never reaches
    // freed_.
    EXPECT_EQ(FsRtlRemovePerStreamContext(&header_, &ownerA, &instance2), &a2.Header);
    EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &ownerA, nullptr), &a1.Header);
    // A second removal of the same pair finds nothing and returns null.
    EXPECT_EQ(FsRtlRemovePerStreamContext(&header_, &ownerA, &instance2), nullptr);

    // Teardown frees what is still attached (not the removed one) and leaves the list empty.
    FsRtlTeardownPerStreamContexts(&header_);
    // Teardown frees newest first: b1, then a1.
    EXPECT_EQ(freed_, (std::vector<std::string>{"b1", "a1"}));
    EXPECT_TRUE(IsListEmpty(&header_.FilterContexts));
    // The list is empty after the first teardown, so a second one frees nothing more and the count
    // stays at 2.
    FsRtlTeardownPerStreamContexts(&header_);
    EXPECT_EQ(freed_.size(), 2u);
}

// A header that does not support filter contexts takes none.
TEST_F(FsRtlHeaderTest, AHeaderWithoutContextSupportRefusesThem) {
    int owner = 0;
    Context context = Make("x", &owner, nullptr);
    // The paging-file bit is set alongside the cleared support bit, and insert is still refused
    // with STATUS_INVALID_DEVICE_REQUEST. Lookup and remove then find nothing, and teardown calls
    // no free routine.
    header_.Flags2 &= ~FSRTL_FLAG2_SUPPORTS_FILTER_CONTEXTS;
    header_.Flags2 |= FSRTL_FLAG2_IS_PAGING_FILE;
    EXPECT_EQ(FsRtlInsertPerStreamContext(&header_, &context.Header), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(FsRtlLookupPerStreamContext(&header_, &owner, nullptr), nullptr);
    EXPECT_EQ(FsRtlRemovePerStreamContext(&header_, &owner, nullptr), nullptr);
    FsRtlTeardownPerStreamContexts(&header_);
    EXPECT_TRUE(freed_.empty());
}

}  // namespace
