/*
 * Keeps a list of pointers in a chain of nodes, each with a fixed array of slots, so that finding
 * a position steps over whole nodes. Every change must keep itemCount equal to the sum of the node
 * counts, the links right in both directions, and no node empty, since reads and deletes at the
 * end take the last used slot of the last node. The list frees its nodes but not the items stored
 * in them.
 */
#include "util/list.h"

#include <cstring>

#include "util/mem.h"

namespace {

// The slots are left unset; nodeCount tells how many from the front are in use.
ListNode* newNode() {
    auto* node = static_cast<ListNode*>(MemAlloc(sizeof(ListNode)));
    if (node == nullptr) return nullptr;
    node->nextNode = nullptr;
    node->prevNode = nullptr;
    node->nodeCount = 0;
    return node;
}

// The node holding position index (0 <= index < itemCount) and the position
// within it. Walks the nodes, not the items.
ListNode* locate(const List* list, std::int32_t index, int* pos) {
    ListNode* node = list->firstNode;
    std::int32_t before = 0;
    // With nodes of 3 and 4 items, index 5 skips the first node, before becomes 3, and the
    // position is 2 in the second.
    while (node != nullptr && before + node->nodeCount <= index) {
        before += node->nodeCount;
        node = node->nextNode;
    }
    *pos = static_cast<int>(index - before);
    return node;
}

// Finds the node and position for a read or delete: at or past the last
// position goes straight to the last item of the last node.
ListNode* locateExisting(const List* list, std::int32_t index, int* pos) {
    // An index past the end is clamped, not refused: with 3 items, index 99 gives item 2. The list
    // must not be empty, which both callers check first.
    if (index >= list->itemCount - 1) {
        ListNode* last = list->lastNode;
        *pos = last->nodeCount - 1;
        return last;
    }
    return locate(list, index, pos);
}

}  // namespace

List* ListCreate() {
    auto* list = static_cast<List*>(MemAlloc(sizeof(List)));
    if (list == nullptr) return nullptr;
    list->itemCount = 0;
    list->firstNode = nullptr;
    list->lastNode = nullptr;
    return list;
}

void ListFree(List* list) {
    if (list == nullptr) return;
    ListNode* node = list->firstNode;
    while (node != nullptr) {
        ListNode* next = node->nextNode;
        MemFree(node);
        node = next;
    }
    MemFree(list);
}

int ListAppend(List* list, void* item) {
    if (list == nullptr) return 0;
    ListNode* last = list->lastNode;
    if (last == nullptr || last->nodeCount == kListNodeSlots) {
        // Allocate before touching the list, so a failure leaves it as it was.
        ListNode* node = newNode();
        if (node == nullptr) return 0;
        node->slots[0] = item;
        node->nodeCount = 1;
        node->prevNode = last;
        if (last == nullptr)
            list->firstNode = node;
        else
            last->nextNode = node;
        list->lastNode = node;
    } else {
        last->slots[last->nodeCount++] = item;
    }
    ++list->itemCount;
    return 1;
}

int ListInsert(List* list, std::int32_t index, void* item) {
    if (list == nullptr) return 0;
    if (index < 0) return 0;  // nothing stored: not reported as stored
    if (index >= list->itemCount) return ListAppend(list, item);

    int pos = 0;
    ListNode* node = locate(list, index, &pos);
    if (node->nodeCount == kListNodeSlots) {
        // A full node is split in two to make room, and the halves add up only if kListNodeSlots
        // is even. With 8 slots, position 5 would become position 1 of the new node, and position
        // 4 its start.
        constexpr int half = kListNodeSlots / 2;
        ListNode* split = newNode();
        if (split == nullptr) return 0;
        split->prevNode = node;
        split->nextNode = node->nextNode;
        if (node->nextNode != nullptr)
            node->nextNode->prevNode = split;
        else
            list->lastNode = split;
        node->nextNode = split;
        std::memcpy(split->slots, node->slots + half, half * sizeof(void*));
        split->nodeCount = half;
        node->nodeCount = half;
        if (pos >= half) {
            node = split;
            pos -= half;
        }
    }
    std::memmove(node->slots + pos + 1, node->slots + pos,
                 static_cast<std::size_t>(node->nodeCount - pos) * sizeof(void*));
    node->slots[pos] = item;
    ++node->nodeCount;
    ++list->itemCount;
    return 1;
}

void* ListDelete(List* list, std::int32_t index) {
    if (list == nullptr || index < 0 || list->itemCount <= 0) return nullptr;
    int pos = 0;
    ListNode* node = locateExisting(list, index, &pos);
    void* item = node->slots[pos];
    // Lowered first, so that nodeCount - pos below is the number of items behind the removed one:
    // 5 items and pos 1 leave 4 - 1 = 3 to move.
    --node->nodeCount;
    if (node->nodeCount == 0) {
        if (node->prevNode != nullptr)
            node->prevNode->nextNode = node->nextNode;
        else
            list->firstNode = node->nextNode;
        if (node->nextNode != nullptr)
            node->nextNode->prevNode = node->prevNode;
        else
            list->lastNode = node->prevNode;
        MemFree(node);
    } else {
        std::memmove(node->slots + pos, node->slots + pos + 1,
                     static_cast<std::size_t>(node->nodeCount - pos) * sizeof(void*));
    }
    --list->itemCount;
    return item;
}

// Null means that there was no item to read, or that a null pointer was stored; the result alone
// does not tell which.
void* ListRead(List* list, std::int32_t index) {
    if (list == nullptr || index < 0 || list->itemCount <= 0) return nullptr;
    int pos = 0;
    ListNode* node = locateExisting(list, index, &pos);
    return node->slots[pos];
}
