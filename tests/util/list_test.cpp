/*
 * Exercises the list rule by rule: index clamping, node splits, removal of emptied nodes, null
 * lists and, where fault injection is built in, failed allocations. The usual pattern is to build
 * a list of items 1 to n, apply the same change to it and to a parallel vector, then compare the
 * two with listMatches and the layout with nodeCounts. The expected layouts rest on nodes of 128
 * slots. ListPtr frees a list at the end of its scope, also when an ASSERT leaves the test early.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <vector>

#include "list_check.h"
#include "platform/os.h"
#include "util/list.h"

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed build leads to no ListFree call.
struct ListDeleter {
    void operator()(List* l) const { ListFree(l); }
};
using ListPtr = std::unique_ptr<List, ListDeleter>;

// The fatal ASSERT macros need a function returning void, so a failed build is recorded with
// EXPECT and the null pointer still goes to the caller.
ListPtr build(int n) {
    ListPtr l(makeList(n));
    EXPECT_NE(l, nullptr);
    return l;
}

TEST(List, EmptyListReadsAndDeletesNothing) {
    ListPtr l(ListCreate());
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(listMatches(l.get(), {}));
    // Clamping to the last item must not apply when there is none, so both ends of the range and
    // the indexes around 0 have to yield null.
    for (std::int32_t index : {0, -1, 1, INT32_MAX, INT32_MIN}) {
        EXPECT_EQ(ListRead(l.get(), index), nullptr) << index;
        EXPECT_EQ(ListDelete(l.get(), index), nullptr) << index;
    }
    EXPECT_TRUE(listMatches(l.get(), {}));
}

TEST(List, DeletingTheLastItemEmptiesAndAppendStartsAgain) {
    ListPtr l = build(1);
    EXPECT_EQ(ListDelete(l.get(), 0), item(1));
    EXPECT_TRUE(listMatches(l.get(), {}));
    // The append has to give the emptied list a first node again; an end pointer left over from
    // the freed node would show up here.
    EXPECT_EQ(ListAppend(l.get(), item(7)), 1);
    EXPECT_TRUE(listMatches(l.get(), {item(7)}));
}

// Any index at or past the end means the last item; a negative one none.
TEST(List, IndexPastTheEndAddressesTheLastItem) {
    // The sizes straddle the node boundary: 128 items fill one node, 129 leave the last item alone
    // in a second, and 300 spread as 128, 128 and 44.
    for (int n : {1, 2, 128, 129, 300}) {
        SCOPED_TRACE(n);
        ListPtr l = build(n);
        std::vector<void*> expected = makeItems(n);
        for (std::int32_t index : {n - 1, n, n + 500, INT32_MAX})
            EXPECT_EQ(ListRead(l.get(), index), expected.back()) << index;
        EXPECT_EQ(ListRead(l.get(), -1), nullptr);
        EXPECT_EQ(ListRead(l.get(), INT32_MIN), nullptr);
        EXPECT_EQ(ListDelete(l.get(), -1), nullptr);
        EXPECT_TRUE(listMatches(l.get(), expected));

        // For n = 1 and n = 129 this takes the last node's only item, so the node has to go as
        // well.
        EXPECT_EQ(ListDelete(l.get(), INT32_MAX), expected.back());
        expected.pop_back();
        EXPECT_TRUE(listMatches(l.get(), expected));
    }
}

TEST(List, ReadFindsEveryPositionAcrossNodes) {
    ListPtr l = build(300);
    // Index 127 is the last slot of the first node and index 128 the first slot of the second, so
    // the loop crosses two node boundaries on its way to 299.
    for (int i = 0; i < 300; ++i) ASSERT_EQ(ListRead(l.get(), i), item(static_cast<std::uintptr_t>(i + 1))) << i;
}

TEST(List, The129thAppendStartsASecondNode) {
    ListPtr l = build(128);
    EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({128}));
    EXPECT_EQ(ListAppend(l.get(), item(129)), 1);
    EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({128, 1}));
    EXPECT_TRUE(listMatches(l.get(), makeItems(129)));
}

// Indexes are not treated alike at the two ends: past the end is clamped, negative is refused with
// 0 and leaves the items and the count as they were.
TEST(List, NegativeInsertStoresNothing) {
    ListPtr l = build(3);
    EXPECT_EQ(ListInsert(l.get(), -1, item(99)), 0);
    EXPECT_EQ(ListInsert(l.get(), INT32_MIN, item(99)), 0);
    EXPECT_TRUE(listMatches(l.get(), makeItems(3)));
}

TEST(List, InsertAtOrPastTheEndAppends) {
    ListPtr l = build(128);
    // Index 128 equals the item count, so the item opens a second node and the full first one is
    // not split. INT32_MAX is then clamped to the end and lands beside it, giving 128 and 2.
    EXPECT_EQ(ListInsert(l.get(), 128, item(129)), 1);
    EXPECT_EQ(ListInsert(l.get(), INT32_MAX, item(130)), 1);
    EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({128, 2}));
    EXPECT_TRUE(listMatches(l.get(), makeItems(130)));
}

// Inserting into a full node splits it 64/64; the new item lands in the
// half that holds its position.
struct SplitCase {
    int size;                 // items appended first
    std::int32_t index;       // where the new item goes
    std::vector<int> counts;  // node counts afterwards
};

TEST(List, InsertIntoAFullNodeSplitsIt) {
    // Traced for size 256 and index 255: this is position 127 of the second node, which splits
    // into 64 and 64. Position 127 lies beyond the first half, so the new last node grows to 65.
    // Index 128 is position 0 of the second node, not the end of the first, so there the older
    // half grows.
    const SplitCase cases[] = {
        {128, 0, {65, 64}},            // new item first in the first node
        {128, 63, {65, 64}},
        {128, 64, {64, 65}},           // position 64 continues in the new node
        {128, 127, {64, 65}},
        {256, 0, {65, 64, 128}},       // split node has a neighbour to relink
        {256, 128, {128, 65, 64}},     // last node split: new node becomes lastNode
        {256, 255, {128, 64, 65}},
        {130, 5, {65, 64, 2}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " index " << c.index);
        ListPtr l = build(c.size);
        std::vector<void*> expected = makeItems(c.size);
        EXPECT_EQ(ListInsert(l.get(), c.index, item(1000)), 1);
        // The index is below the size in each case of the table, so begin() + c.index is a valid
        // position.
        expected.insert(expected.begin() + c.index, item(1000));
        EXPECT_EQ(nodeCounts(l.get()), c.counts);
        EXPECT_TRUE(listMatches(l.get(), expected));
        EXPECT_EQ(ListRead(l.get(), c.index), item(1000));
    }
}

TEST(List, InsertIntoANodeWithRoomShiftsWithinIt) {
    ListPtr l = build(10);
    std::vector<void*> expected = makeItems(10);
    // Items 5 to 10 move up one slot and the count goes from 10 to 11, with no second node.
    EXPECT_EQ(ListInsert(l.get(), 4, item(50)), 1);
    expected.insert(expected.begin() + 4, item(50));
    EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({11}));
    EXPECT_TRUE(listMatches(l.get(), expected));
}

// A node that loses its only item is unlinked, wherever it sits.
TEST(List, DeletingANodesOnlyItemFreesTheNode) {
    // Last node.
    {
        ListPtr l = build(129);
        // Index 128 is the first and only slot of the second node. Removing it has to move
        // lastNode back to the first node, which listMatches checks.
        EXPECT_EQ(ListDelete(l.get(), 128), item(129));
        EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({128}));
        EXPECT_TRUE(listMatches(l.get(), makeItems(128)));
    }
    // First node: (65, 64) after a split at 0, then empty the first node down to one item.
    {
        ListPtr l = build(128);
        std::vector<void*> expected = makeItems(128);
        ASSERT_EQ(ListInsert(l.get(), 0, item(1000)), 1);
        expected.insert(expected.begin(), item(1000));
        // 64 deletes bring the first node from 65 items down to 1. The delete after the loop
        // empties it, so the second node has to become firstNode and lose its prevNode.
        for (int k = 0; k < 64; ++k) {
            EXPECT_EQ(ListDelete(l.get(), 0), expected.front());
            expected.erase(expected.begin());
        }
        EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({1, 64}));
        EXPECT_EQ(ListDelete(l.get(), 0), expected.front());
        expected.erase(expected.begin());
        EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({64}));
        EXPECT_TRUE(listMatches(l.get(), expected));
    }
    // Middle node: (128, 65, 64) after a split at 128, then empty the middle one.
    {
        ListPtr l = build(256);
        std::vector<void*> expected = makeItems(256);
        ASSERT_EQ(ListInsert(l.get(), 128, item(1000)), 1);
        expected.insert(expected.begin() + 128, item(1000));
        ASSERT_EQ(nodeCounts(l.get()), std::vector<int>({128, 65, 64}));
        // The first node keeps its 128 items, so index 128 stays on the first slot of the middle
        // node until that node is gone. Its two neighbours then have to link to each other in both
        // directions.
        for (int k = 0; k < 65; ++k) {
            EXPECT_EQ(ListDelete(l.get(), 128), expected[128]);
            expected.erase(expected.begin() + 128);
        }
        EXPECT_EQ(nodeCounts(l.get()), std::vector<int>({128, 64}));
        EXPECT_TRUE(listMatches(l.get(), expected));
    }
}

// Each call reports a null list in the way it reports failure: 0 from append and insert, null from
// read and delete. ListFree returns nothing to check, so coming back is enough.
TEST(List, NullListIsHarmless) {
    EXPECT_EQ(ListAppend(nullptr, item(1)), 0);
    EXPECT_EQ(ListInsert(nullptr, 0, item(1)), 0);
    EXPECT_EQ(ListRead(nullptr, 0), nullptr);
    EXPECT_EQ(ListDelete(nullptr, 0), nullptr);
    ListFree(nullptr);
}

#if defined(KORVAN_FAULT_INJECTION)

// The shape of a list down to its node addresses, to show a failed call
// left it exactly as it was.
struct Shape {
    // Node addresses tell an untouched chain from one rebuilt with the same counts and items.
    std::vector<const ListNode*> nodes;
    std::vector<int> counts;
    std::vector<void*> items;
    std::int32_t itemCount;
    // The defaulted comparison, a C++20 feature, goes member by member, so a field added here is
    // compared too.
    bool operator==(const Shape&) const = default;
};

// Counts and slots are copied, so the snapshot does not change with later calls on the list.
Shape shapeOf(const List* l) {
    Shape s{{}, {}, {}, l->itemCount};
    for (const ListNode* n = l->firstNode; n != nullptr; n = n->nextNode) {
        s.nodes.push_back(n);
        s.counts.push_back(n->nodeCount);
        s.items.insert(s.items.end(), n->slots, n->slots + n->nodeCount);
    }
    return s;
}

struct FaultCase {
    const char* what;
    int size;
    bool insert;
    // Used for inserts; the append cases leave it at 0.
    std::int32_t index;
};

TEST(ListFault, FailedNodeAllocationLeavesTheListUnchanged) {
    // The sizes are 0 or multiples of 128, so no node has room and each call needs a new one.
    // Index 200 of 384 is position 72 of the middle node.
    const FaultCase cases[] = {
        {"append to an empty list", 0, false, 0},
        {"append to a full last node", 128, false, 0},
        {"insert into an empty list", 0, true, 0},
        {"insert at 0 into a full first node", 128, true, 0},
        {"insert into a full middle node", 384, true, 200},
        {"insert past the end of a full last node", 256, true, 256},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        ListPtr l = build(c.size);
        std::vector<void*> expected = makeItems(c.size);
        const Shape before = shapeOf(l.get());

        // Armed after build, whose own allocations would otherwise take the failure.
        os::faultArm(1, os::kErrNoMemory);
        const int rc = c.insert ? ListInsert(l.get(), c.index, item(1000)) : ListAppend(l.get(), item(1000));
        // At least one step shows that the call got as far as an allocation, so the 0 it returned
        // comes from the injected failure and not from a refused index.
        const long steps = os::faultSteps();
        os::faultDisarm();
        EXPECT_EQ(rc, 0);
        EXPECT_GE(steps, 1);
        EXPECT_TRUE(shapeOf(l.get()) == before);
        EXPECT_TRUE(listMatches(l.get(), expected));

        // Nothing was half done: the same call succeeds once memory is back.
        EXPECT_EQ(c.insert ? ListInsert(l.get(), c.index, item(1000)) : ListAppend(l.get(), item(1000)), 1);
        // The index is capped at the size, as the list does it: 256 of 256 gives end().
        expected.insert(c.insert ? expected.begin() + std::min<std::int32_t>(c.index, c.size) : expected.end(),
                        item(1000));
        EXPECT_TRUE(listMatches(l.get(), expected));
    }
}

// Items that fit in an existing node cost no allocation, so an armed
// failure is never reached.
TEST(ListFault, NoAllocationWhenTheNodeHasRoom) {
    // 100 items leave 28 free slots, enough for the append and the insert, and the delete leaves
    // 101 items, so no node is added or emptied.
    ListPtr l = build(100);
    os::faultArm(1, os::kErrNoMemory);
    EXPECT_EQ(ListAppend(l.get(), item(101)), 1);
    EXPECT_EQ(ListInsert(l.get(), 0, item(102)), 1);
    EXPECT_NE(ListRead(l.get(), 50), nullptr);
    EXPECT_NE(ListDelete(l.get(), 50), nullptr);
    EXPECT_EQ(os::faultSteps(), 0);
    os::faultDisarm();
}

TEST(ListFault, CreateFailsCleanly) {
    os::faultArm(1, os::kErrNoMemory);
    List* l = ListCreate();
    os::faultDisarm();
    EXPECT_EQ(l, nullptr);
    // Passes the null result on, so cleanup after a failed create needs no check.
    ListFree(l);
}

#endif

}  // namespace
