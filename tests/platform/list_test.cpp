// Doubly and singly linked lists, their corrupt-entry fast-fail, interlocked operations and the
// spin-lock guarded list routines.

#include <thread>
#include <vector>

#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

// Values reads a list back by recovering each Item from its embedded Links with CONTAINING_RECORD.
// So every entry on a list passed to it must be the Links of an Item.
struct Item {
    int Value;
    LIST_ENTRY Links;
};

// Walks Flink from the head until it comes back round to the head. An empty list, whose head
// points at itself, gives an empty vector.
std::vector<int> Values(PLIST_ENTRY head) {
    std::vector<int> values;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        values.push_back(CONTAINING_RECORD(e, Item, Links)->Value);
    }
    return values;
}

class ListTest : public KernelTest {};

TEST_F(ListTest, InsertAndRemoveKeepOrderAndReportEmptiness) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    // The empty braces zero Links. Inserting an entry writes both of its pointers, so entries need
    // no InitializeListHead of their own.
    Item a{1, {}}, b{2, {}}, c{3, {}};
    InsertTailList(&head, &a.Links);
    InsertTailList(&head, &b.Links);
    InsertHeadList(&head, &c.Links);
    // a and b go on at the tail in turn, and c goes in front of a, which gives 3, 1, 2.
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 1, 2}));

    // RemoveEntryList returns TRUE only when the list is empty after the removal, so here it is
    // FALSE.
    EXPECT_FALSE(RemoveEntryList(&a.Links));  // 3 and 2 remain
    EXPECT_EQ(RemoveHeadList(&head), &c.Links);
    EXPECT_EQ(RemoveTailList(&head), &b.Links);
    EXPECT_TRUE(IsListEmpty(&head));
    // On an empty list the head itself comes back.
    EXPECT_EQ(RemoveHeadList(&head), &head);
    EXPECT_EQ(RemoveTailList(&head), &head);
}

TEST_F(ListTest, RemovingTheLastEntryReportsAnEmptyList) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}};
    InsertTailList(&head, &a.Links);
    // Taking out the only entry leaves the head pointing at itself, so this time the return is
    // TRUE.
    EXPECT_TRUE(RemoveEntryList(&a.Links));
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST_F(ListTest, SelfLinkedEntryCanBeRemovedHarmlessly) {
    Item a{1, {}};
    // A self-linked entry looks like an empty list of its own. Removing it rewrites its pointers
    // to itself again, and the return reports that list as empty.
    InitializeListHead(&a.Links);
    EXPECT_TRUE(RemoveEntryList(&a.Links));
}

TEST_F(ListTest, AppendTailListSplicesAHeadlessList) {
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    InsertTailList(&head, &a.Links);
    // b <-> c form a ring with no head of its own.
    b.Links.Flink = &c.Links;
    b.Links.Blink = &c.Links;
    c.Links.Flink = &b.Links;
    c.Links.Blink = &b.Links;
    // The passed entry is taken as the first of a headless ring, and its Blink (c) is taken as the
    // ring's last entry. That is why c ends up as the head's new Blink and the order reads 1, 2,
    // 3.
    AppendTailList(&head, &b.Links);
    EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(head.Blink, &c.Links);
}

TEST_F(ListTest, SingleListPushesAndPops) {
    // A single-list head with a null Next is empty. Push and pop work last-in first-out.
    SINGLE_LIST_ENTRY head{nullptr};
    SINGLE_LIST_ENTRY a{}, b{};
    PushEntryList(&head, &a);
    PushEntryList(&head, &b);
    EXPECT_EQ(PopEntryList(&head), &b);
    EXPECT_EQ(PopEntryList(&head), &a);
    // Unlike RemoveHeadList, popping an empty single list gives nullptr rather than the head.
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

// Each case corrupts a small list and names the routine that must stop the process.
struct CorruptCase {
    // Must match the routine named in the fast-fail message, and it also becomes the instantiated
    // test's name.
    const char* Name;
    void (*Run)();
};

// After the first removal, a still points at head and b, but b.Blink now points at head. The
// second removal's neighbour check then fails.
void DoubleRemove() {
    LIST_ENTRY head;
    Item a{1, {}}, b{2, {}};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Links);
    InsertTailList(&head, &b.Links);
    RemoveEntryList(&a.Links);
    RemoveEntryList(&a.Links);  // b.Blink no longer points at a
}

void InsertTailOnBrokenHead() {
    LIST_ENTRY head;
    Item a{1, {}}, stray{2, {}};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Links);
    a.Links.Flink = &stray.Links;  // the last entry no longer leads back to the head
    // The tail insert checks that the head's Blink, which is a, has a Flink leading back to the
    // head. a now leads to stray instead.
    InsertTailList(&head, &stray.Links);
}

void InsertHeadOnBrokenHead() {
    LIST_ENTRY head;
    Item a{1, {}}, stray{2, {}};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Links);
    // The head insert checks head.Flink->Blink, which is a.Blink, and it no longer equals the
    // head.
    a.Links.Blink = &stray.Links;
    InsertHeadList(&head, &stray.Links);
}

void RemoveHeadOfBrokenList() {
    LIST_ENTRY head;
    Item a{1, {}}, b{2, {}};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Links);
    InsertTailList(&head, &b.Links);
    b.Links.Blink = &head;  // the second entry skips the first
    // Removing a checks a.Flink->Blink, which is b.Blink. It was rewritten to the head, so it is
    // no longer a.
    RemoveHeadList(&head);
}

void RemoveTailOfBrokenList() {
    LIST_ENTRY head;
    Item a{1, {}}, b{2, {}};
    InitializeListHead(&head);
    InsertTailList(&head, &a.Links);
    InsertTailList(&head, &b.Links);
    // Removing b checks b.Blink->Flink, which is a.Flink. It now points at the head instead of b.
    a.Links.Flink = &head;
    RemoveTailList(&head);
}

class ListDeathTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(ListDeathTest, CorruptEntryEndsTheProcessWithFastFailThree) {
    // EXPECT_DEATH runs the case in a child process. The parentheses are escaped because the
    // message is matched as a regular expression.
    EXPECT_DEATH(GetParam().Run(),
                 std::string("fast-fail code 3 \\(FAST_FAIL_CORRUPT_LIST_ENTRY\\): ") + GetParam().Name);
}

// Each case's Name becomes the test's name suffix, so the names must stay unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(Routines, ListDeathTest,
                         ::testing::Values(CorruptCase{"RemoveEntryList", DoubleRemove},
                                           CorruptCase{"InsertTailList", InsertTailOnBrokenHead},
                                           CorruptCase{"InsertHeadList", InsertHeadOnBrokenHead},
                                           CorruptCase{"RemoveHeadList", RemoveHeadOfBrokenList},
                                           CorruptCase{"RemoveTailList", RemoveTailOfBrokenList}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ListDeath, BugCheckNamesTheSecurityCheckFailure) {
    // The bug-check line carries the same fast-fail code 3 as its first parameter, matched up to
    // the comma.
    EXPECT_DEATH(DoubleRemove(), "BUG CHECK 0x00000139 \\(0x3,");
}

// Interlocked operations: which value each returns.
TEST_F(ListTest, InterlockedOperationsReturnTheDocumentedValue) {
    volatile LONG v = 5;
    // Increment, Decrement and InterlockedAdd return the new value. Exchange, CompareExchange,
    // ExchangeAdd, Or, And and Xor return the old one.
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 9);  // comparand differs: unchanged
    EXPECT_EQ(v, 9);
    // The argument order is target, exchange, comparand. The comparand 9 matches, so 1 is stored
    // and the old 9 comes back.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
    // The trace runs: ExchangeAdd takes 1 to 5, Add takes it to 9, Or 0x10 gives 0x19, And 0x18
    // gives 0x18, and Xor 0xFF gives 0xE7.
    EXPECT_EQ(InterlockedAdd(&v, 4), 9);
    EXPECT_EQ(InterlockedOr(&v, 0x10), 9);
    EXPECT_EQ(InterlockedAnd(&v, 0x18), 0x19);
    EXPECT_EQ(InterlockedXor(&v, 0xFF), 0x18);
    EXPECT_EQ(v, 0xE7);

    // The starting value lies above 32 bits, so a 32-bit increment could not produce this result.
    volatile LONG64 w = 1LL << 40;
    EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
    volatile CHAR flags = 1;
    // The old value 1 comes back, and 1 | 4 leaves 5.
    EXPECT_EQ(InterlockedOr8(&flags, 4), 1);
    EXPECT_EQ(flags, 5);

    int target = 0;
    PVOID volatile slot = nullptr;
    // The slot is null, which matches the null comparand, so &target is stored and the old null is
    // returned.
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &target, nullptr), nullptr);
    EXPECT_EQ(InterlockedExchangePointer(&slot, nullptr), &target);
}

TEST_F(ListTest, MisalignedInterlockedOperandIsReported) {
    alignas(8) char bytes[16] = {};
    // The base is 8-aligned, so adding 2 makes the LONG's address certain not to be 4-byte
    // aligned.
    auto* misaligned = reinterpret_cast<volatile LONG*>(bytes + 2);
    EXPECT_VIOLATION(InterlockedIncrement(misaligned), "interlocked-alignment");
}

TEST_F(ListTest, InterlockedListRoutinesReturnThePreviousEnd) {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    InitializeListHead(&head);
    KeInitializeSpinLock(&lock);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    // The ExInterlocked insert routines return the entry that was first (for head inserts) or last
    // (for tail inserts) before the call. On an empty list they return nullptr.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.Links, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b.Links, &lock), &a.Links);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c.Links, &lock), &a.Links);
    EXPECT_EQ(Values(&head), (std::vector<int>{3, 1, 2}));
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c.Links);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a.Links);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b.Links);
    // Unlike RemoveHeadList, the interlocked remove on an empty list gives nullptr, not the head.
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    // Every routine releases the lock before returning, so it reads zero again.
    EXPECT_EQ(lock, 0u);

    SINGLE_LIST_ENTRY stack{nullptr}, x{}, y{};
    // Push returns the previous top, and nullptr for an empty stack.
    EXPECT_EQ(ExInterlockedPushEntryList(&stack, &x, &lock), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&stack, &y, &lock), &x);
    EXPECT_EQ(ExInterlockedPopEntryList(&stack, &lock), &y);
}

TEST_F(ListTest, TakingAnInterlockedListLockDirectlyIsReported) {
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    InitializeListHead(&head);
    KeInitializeSpinLock(&lock);
    Item a{1, {}};
    ExInterlockedInsertTailList(&head, &a.Links, &lock);
    KIRQL old;
    // The lock has already served an interlocked list routine, so taking it with KeAcquireSpinLock
    // is reported. The release that follows pairs with this acquire.
    EXPECT_VIOLATION(KeAcquireSpinLock(&lock, &old), "spinlock-mixing");
    KeReleaseSpinLock(&lock, old);
}

class ListConcurrencyTest : public KernelTest {};

TEST_F(ListConcurrencyTest, InterlockedListKeepsEveryEntryUnderContention) {
    // 4 threads insert 500 items each, 2000 in all. Each thread tries a head removal on every odd
    // i, so at most 250 per thread.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    LIST_ENTRY head;
    KSPIN_LOCK lock;
    InitializeListHead(&head);
    KeInitializeSpinLock(&lock);
    std::vector<Item> items(kThreads * kPerThread);
    std::vector<std::thread> threads;
    volatile LONG removed = 0;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value so each thread inserts only its own slice of items. The rest is
        // shared by reference.
        threads.push_back(platform::StartThread("list worker", [&, t] {
            for (int i = 0; i < kPerThread; i++) {
                ExInterlockedInsertTailList(&head, &items[t * kPerThread + i].Links, &lock);
                // A removal can take any thread's entry. Only non-null results are counted.
                if (i % 2 == 1 && ExInterlockedRemoveHeadList(&head, &lock) != nullptr) {
                    InterlockedIncrement(&removed);
                }
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Entries left plus entries removed must equal all 2000 items. A link lost or repeated under
    // contention breaks this sum.
    EXPECT_EQ(Values(&head).size() + static_cast<size_t>(removed), items.size());
}

}  // namespace
