// Random operations against a std::vector model, with every invariant
// checked after each step.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <vector>

#include "list_check.h"
#include "platform/os.h"
#include "util/list.h"

namespace {

// Holds the random engine alone; the reference vector lives in runSeed. The other draws in runSeed
// use rng_ too, so a seed replays the same run with the same standard library.
class Model {
public:
    explicit Model(unsigned seed) : rng_(seed) {}

    // Roll 0 gives -1 to -6, roll 1 gives size to size + 5, and rolls 5 to 9 draw a valid index.
    // For an empty model the default returns 0, since a distribution from 0 to -1 is not allowed.
    std::int32_t pickIndex(std::size_t size) {
        // Mostly in range, with the edges and the out-of-range values mixed in.
        switch (std::uniform_int_distribution<int>(0, 9)(rng_)) {
        case 0: return -1 - std::uniform_int_distribution<std::int32_t>(0, 5)(rng_);
        case 1: return static_cast<std::int32_t>(size) + std::uniform_int_distribution<std::int32_t>(0, 5)(rng_);
        case 2: return 0;
        case 3: return static_cast<std::int32_t>(size) - 1;
        case 4: return INT32_MAX;
        default:
            return size == 0 ? 0
                             : std::uniform_int_distribution<std::int32_t>(0, static_cast<std::int32_t>(size) - 1)(rng_);
        }
    }

    std::mt19937 rng_;
};

// Stands in for both ListRead and ListDelete: with remove false it just looks the item up. An
// index past the end is clamped, so with 3 items index 7 yields the third.
void* modelDelete(std::vector<void*>& v, std::int32_t index, bool remove) {
    // The empty case has to leave here, because v.size() - 1 below is unsigned and would wrap.
    if (index < 0 || v.empty()) return nullptr;
    std::size_t at = static_cast<std::size_t>(index) >= v.size() - 1 ? v.size() - 1 : static_cast<std::size_t>(index);
    void* it = v[at];
    if (remove) v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
    return it;
}

void runSeed(unsigned seed, int steps, bool faults) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    Model m(seed);
    List* l = ListCreate();
    ASSERT_NE(l, nullptr);
    std::vector<void*> model;
    std::uintptr_t next = 1;
    // The target size swings between small and several nodes so that both
    // splits and node removals happen often.
    std::size_t target = 0;

    for (int step = 0; step < steps; ++step) {
        if (step % 400 == 0) target = std::uniform_int_distribution<std::size_t>(0, 700)(m.rng_);
        // Below the target, ops 10 to 74 store and 75 to 99 delete, so the list tends to grow. At
        // or above it just 10 to 34 store, and it shrinks.
        const bool grow = model.size() < target;
        const int op = std::uniform_int_distribution<int>(0, 99)(m.rng_);
        // Without faults the short circuit draws no number here, so the same seed takes a
        // different course in the two modes.
        const bool armed = faults && std::uniform_int_distribution<int>(0, 9)(m.rng_) == 0;
        SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " size " << model.size());

        if (op < 10) {
            std::int32_t index = m.pickIndex(model.size());
            ASSERT_EQ(ListRead(l, index), modelDelete(model, index, false)) << index;
        } else if ((grow && op < 75) || (!grow && op < 35)) {
            // next also advances when nothing gets stored, so no item value occurs twice and a
            // misplaced one shows in the comparison.
            void* it = item(next++);
            const bool append = op % 3 == 0;
            std::int32_t index = append ? 0 : m.pickIndex(model.size());
            if (armed) os::faultArm(1, os::kErrNoMemory);
            int rc = append ? ListAppend(l, it) : ListInsert(l, index, it);
            // Read while the fault is still armed. Above 0 means that the call tried to allocate
            // and must have failed; 0 means that the item found room.
            const long tried = armed ? os::faultSteps() : 0;
            if (armed) os::faultDisarm();
            const bool stored = append || index >= 0;
            if (armed && tried > 0) {
                // A node was needed and could not be had: nothing changed.
                ASSERT_EQ(rc, 0);
            } else if (stored) {
                ASSERT_EQ(rc, 1) << index;
                if (append || static_cast<std::size_t>(index) >= model.size())
                    model.push_back(it);
                else
                    model.insert(model.begin() + index, it);
            } else {
                ASSERT_EQ(rc, 0) << index;
            }
        } else {
            std::int32_t index = m.pickIndex(model.size());
            ASSERT_EQ(ListDelete(l, index), modelDelete(model, index, true)) << index;
        }
        ASSERT_TRUE(listMatches(l, model));
    }
    ListFree(l);
}

TEST(ListRandom, MatchesAVectorModel) {
    for (unsigned seed : {1u, 2u, 3u, 20261221u}) runSeed(seed, 6000, false);
}

#if defined(KORVAN_FAULT_INJECTION)
TEST(ListRandom, MatchesAVectorModelWithFailedAllocations) {
    for (unsigned seed : {11u, 12u}) runSeed(seed, 6000, true);
}
#endif

}  // namespace
