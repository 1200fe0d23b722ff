// A list of opaque pointers kept in linked nodes of 128 slots. The list
// never reads, copies or frees its items. No operation takes a lock: the
// owner of a list guards it.
#pragma once

#include <cstdint>

constexpr int kListNodeSlots = 128;

struct ListNode {
    ListNode* nextNode;
    ListNode* prevNode;
    std::int16_t nodeCount;            // 1 to 128, never 0
    void* slots[kListNodeSlots];       // packed from slot 0
};

struct List {
    std::int32_t itemCount;            // sum of the nodes' nodeCount
    ListNode* firstNode;               // null exactly when the list is empty
    ListNode* lastNode;
};

// A new empty list, or null when it cannot be allocated.
List* ListCreate();
// Frees the nodes and the header; the items are not touched.
void ListFree(List* list);
// Item takes position index; later items move up one. index < 0 does
// nothing; index >= itemCount appends. Returns 1, or 0 when a node was
// needed and could not be allocated: the list is then exactly as before.
// A negative index (or a null list) also returns 0: the item was not stored.
int ListInsert(List* list, std::int32_t index, void* item);
// Returns 1, or 0 (list unchanged) when a needed node cannot be allocated.
int ListAppend(List* list, void* item);
// Removes and returns the item at index; index >= itemCount - 1 means the
// last item. Null for index < 0 or an empty list.
void* ListDelete(List* list, std::int32_t index);
// As ListDelete without removing.
void* ListRead(List* list, std::int32_t index);
