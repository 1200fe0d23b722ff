#include "flowsrc.h"

#include <algorithm>

#include <dravik/host.h>

namespace slitalk {

namespace {

FlowRu fromRecord(const DRAVIK_WRITE& w, bool fromHost, const uint8_t* head, int n) {
    FlowRu ru;
    ru.fromHost = fromHost;
    ru.flow = w.flow;
    for (int i = 0; i < 6; ++i) ru.th[i] = w.th[i];
    for (int i = 0; i < 3; ++i) ru.rh[i] = w.rh[i];
    ru.code = w.code;
    ru.length = w.length;
    ru.sense = w.sense;
    if (n > 0) ru.head.assign(head, head + (n < 8 ? n : 8));
    return ru;
}

// Both logs merge on one clock: the library's write i sits at 2i+1, a host
// send made after k writes at 2k, so it comes before write k.
struct Timed {
    uint64_t order;
    FlowRu ru;
};

// What the host sent: records like DRAVIK_WRITE whose index is the number of
// library writes logged before the send.
std::vector<Timed> collectHostSends() {
    std::vector<Timed> out;
    uint32_t n = dravik_host_send_count();
    for (uint32_t i = 0; i < n; ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_host_send(i, &w) != DRAVIK_OK) continue;
        uint8_t head[8] = {};
        int len = dravik_host_send_data(i, head, sizeof head);
        out.push_back({2ull * w.index, fromRecord(w, true, head, len)});
    }
    return out;
}

}  // namespace

std::vector<FlowRu> collectFlow() {
    dravik_wait_idle(2000);
    std::vector<Timed> all;
    uint32_t n = dravik_write_count();
    for (uint32_t i = 0; i < n; ++i) {
        DRAVIK_WRITE w{};
        if (dravik_get_write(i, &w) != DRAVIK_OK) continue;
        uint8_t head[8] = {};
        int len = dravik_write_data(i, head, sizeof head);
        all.push_back({2ull * w.index + 1, fromRecord(w, false, head, len)});
    }
    std::vector<Timed> host = collectHostSends();
    all.insert(all.end(), host.begin(), host.end());
    std::stable_sort(all.begin(), all.end(), [](const Timed& a, const Timed& b) { return a.order < b.order; });
    std::vector<FlowRu> out;
    for (Timed& t : all) out.push_back(std::move(t.ru));
    return out;
}

}  // namespace slitalk
