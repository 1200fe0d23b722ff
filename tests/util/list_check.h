// Structural checks shared by the list tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "util/list.h"

inline void* item(std::uintptr_t k) { return reinterpret_cast<void*>(k); }

// Every invariant of the list, and that its items in order are `expected`.
::testing::AssertionResult listMatches(const List* list, const std::vector<void*>& expected);

// The node counts from first to last.
std::vector<int> nodeCounts(const List* list);

// A list holding item(1) .. item(n), built by appends.
List* makeList(int n);
std::vector<void*> makeItems(int n);
