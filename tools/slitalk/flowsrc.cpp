#include "flowsrc.h"

#include <algorithm>

#include <dravik/host.h>

namespace slitalk {

namespace {

FlowRu fromWrite(const DRAVIK_WRITE& w, uint32_t index) {
    FlowRu ru;
    ru.fromHost = false;
    ru.flow = w.flow;
    for (int i = 0; i < 6; ++i) ru.th[i] = w.th[i];
    for (int i = 0; i < 3; ++i) ru.rh[i] = w.rh[i];
    ru.code = w.code;
    ru.length = w.length;
    ru.sense = w.sense;
    uint8_t head[8] = {};
    int n = dravik_write_data(index, head, sizeof head);
    if (n > 0) ru.head.assign(head, head + (n < 8 ? n : 8));
    return ru;
}

// Orders two RUs by their place in the exchange. The library's writes carry
// their log index; the host's sends need the same clock (see the note in
// collectHostSends).
struct Timed {
    uint64_t order;
    FlowRu ru;
};

// dravik's host API has no log of what the host sent to the library yet.
// When it gains one (records like DRAVIK_WRITE, numbered on the same clock
// as the write log), its entries go here and are merged by order.
std::vector<Timed> collectHostSends() { return {}; }

}  // namespace

std::vector<FlowRu> collectFlow() {
    dravik_wait_idle(2000);
    std::vector<Timed> all;
    uint32_t n = dravik_write_count();
    for (uint32_t i = 0; i < n; ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_write(i, &w) != DRAVIK_OK) continue;
        all.push_back({w.index, fromWrite(w, i)});
    }
    std::vector<Timed> host = collectHostSends();
    all.insert(all.end(), host.begin(), host.end());
    std::stable_sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) { return a.order < b.order; });
    std::vector<FlowRu> out;
    for (Timed& t : all) out.push_back(std::move(t.ru));
    return out;
}

}  // namespace slitalk
