/*
 * Compares a list with an expected sequence of items, checking its links and counts on the way,
 * and builds the lists and sequences that tests start from. listMatches tests the header fields
 * first, then walks the nodes once while gathering the items and a running sum, and compares those
 * two after the chain has proved sound. makeList and makeItems number their items 1 to n alike, so
 * makeItems(n) is the expected content of makeList(n).
 */
#include "list_check.h"

#include <sstream>

::testing::AssertionResult listMatches(const List* list, const std::vector<void*>& expected) {
    if (list == nullptr) return ::testing::AssertionFailure() << "null list";
    if ((list->firstNode == nullptr) != (list->lastNode == nullptr))
        return ::testing::AssertionFailure() << "firstNode and lastNode disagree on emptiness";
    if ((list->firstNode == nullptr) != (list->itemCount == 0))
        return ::testing::AssertionFailure() << "itemCount " << list->itemCount
                                             << " with firstNode " << list->firstNode;
    if (list->firstNode != nullptr && list->firstNode->prevNode != nullptr)
        return ::testing::AssertionFailure() << "firstNode has a prevNode";

    std::vector<void*> items;
    std::int64_t sum = 0;
    const ListNode* prev = nullptr;
    int index = 0;
    // Bounded walk: a cycle must not hang the test.
    for (const ListNode* n = list->firstNode; n != nullptr; prev = n, n = n->nextNode, ++index) {
        // With 3 expected items, indexes 0 to 4 pass and a sixth node ends the walk.
        if (index > 1 + static_cast<int>(expected.size()))
            return ::testing::AssertionFailure() << "more nodes than items: cycle or empty nodes";
        if (n->prevNode != prev)
            return ::testing::AssertionFailure() << "node " << index << " prevNode is wrong";
        // Has to come before the copy below, which would otherwise read past the slots when the
        // count is too large.
        if (n->nodeCount < 1 || n->nodeCount > kListNodeSlots)
            return ::testing::AssertionFailure() << "node " << index << " nodeCount " << n->nodeCount;
        sum += n->nodeCount;
        items.insert(items.end(), n->slots, n->slots + n->nodeCount);
    }
    // prev is the last node visited, or null when the loop did not run, so an empty list needs a
    // null lastNode.
    if (prev != list->lastNode)
        return ::testing::AssertionFailure() << "lastNode is not the end of the chain";
    if (sum != list->itemCount)
        return ::testing::AssertionFailure() << "itemCount " << list->itemCount << " but nodes hold " << sum;
    if (items != expected) {
        std::ostringstream s;
        s << "items differ: list has " << items.size() << ", expected " << expected.size();
        for (std::size_t i = 0; i < items.size() && i < expected.size(); ++i)
            if (items[i] != expected[i]) {
                s << "; first difference at " << i;
                break;
            }
        return ::testing::AssertionFailure() << s.str();
    }
    return ::testing::AssertionSuccess();
}

std::vector<int> nodeCounts(const List* list) {
    std::vector<int> counts;
    // The list must be non-null and its chain must end: unlike listMatches, this walk has no
    // bound.
    for (const ListNode* n = list->firstNode; n != nullptr; n = n->nextNode) counts.push_back(n->nodeCount);
    return counts;
}

std::vector<void*> makeItems(int n) {
    std::vector<void*> v;
    // Starts at 1 because item(0) would look like the null that a failed read returns.
    for (int k = 1; k <= n; ++k) v.push_back(item(static_cast<std::uintptr_t>(k)));
    return v;
}

List* makeList(int n) {
    List* list = ListCreate();
    if (list == nullptr) return nullptr;
    for (int k = 1; k <= n; ++k)
        if (ListAppend(list, item(static_cast<std::uintptr_t>(k))) != 1) {
            // A caller gets either a list of n items or null, not a partly filled one.
            ListFree(list);
            return nullptr;
        }
    return list;
}
