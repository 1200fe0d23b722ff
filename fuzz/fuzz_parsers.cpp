// What the library parses: the SLI_OPEN exit list, and the host's RUs at
// the moments it reads them: the BIND that starts a session, STSN, UNBIND
// and the other in-session requests, responses with sense data (to LU data
// and to the shutdown exchange), and NOTIFY/NSPE or a refusal of an
// INITSELF. The first input byte picks which.
#include <cstring>

#include <dravik/host.h>
#include <korvan/korvan.h>

#include "fuzz_support.h"

namespace {

constexpr unsigned kStep = 3000;  // ms for a step the library must take

const char* const kLu = fz::kLuNames[0];
// The RH that bind and inSession fall back on: a session control request, whole in one RU (both
// chain bits set), asking for a definite response.
const std::uint8_t kScRh[3] = {LUA_RH0_SC | LUA_RH0_FI | LUA_RH0_BCI | LUA_RH0_ECI, LUA_RH1_DR1I, 0};
// The zero at the end stands for no chosen code: inSession then passes a head length of 0 and the
// RU is input bytes alone.
const std::uint8_t kInSessionCodes[] = {0xA2, 0x32, 0x31, 0xA0, 0xA1, 0xD0, 0xC0, 0xC1, 0x70, 0x71, 0xA3, 0x00};

// Starts from the match-everything value and narrows it to requests of kLu on one flow; notify
// passes DRAVIK_ANY to leave the code open too.
DRAVIK_MATCH request(int flow, int code) {
    DRAVIK_MATCH m = DRAVIK_MATCH_ALL;
    m.luname = kLu;
    m.flow = flow;
    m.response = 0;
    m.code = code;
    return m;
}

// An RU: a chosen first bytes, then the input's bytes, up to `max`.
std::size_t ru(fz::Input& in, std::uint8_t* out, std::size_t max, const std::uint8_t* head, std::size_t headLen) {
    // The whole length, head included, from 0 to max - 1: with max 300, an input value of 700
    // gives 100, so a one-byte head is followed by up to 99 input bytes. A length shorter than the
    // head cuts the head.
    const std::size_t want = in.u16() % max;
    std::size_t n = headLen < want ? headLen : want;
    std::memcpy(out, head, n);
    n += in.bytes(out + n, want - n);
    return n;
}

// The selecting byte is consumed either way; only an odd one takes three more for the RH.
void rhFrom(fz::Input& in, std::uint8_t rh[3], const std::uint8_t def[3]) {
    if (in.u8() & 1) in.bytes(rh, 3);
    else std::memcpy(rh, def, 3);
}

// Needs no live session: the list is read from the OPEN's own record, whose length and list offset
// also come from the input.
void exitList(fz::Input& in, fz::Run& run) {
    fz::Verb& v = run.make(SLI_OPEN, kLu);
    v.kind = static_cast<fz::Kind>(in.u8() % 3);
    LUA_VERB_RECORD* r = v.rec;
    r->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    // From the shortest OPEN to 139 bytes more, so the claimed length can end before, inside or
    // after the list.
    r->common.lua_verb_length = static_cast<std::uint16_t>(LUA_OPEN_MIN_LENGTH + in.u8() % 140);
    r->common.lua_extension_list_offset = in.u8();
    auto* list = reinterpret_cast<unsigned char*>(r) + LUA_OPEN_EXTENSION_OFFSET;
    in.bytes(list, LUA_OPEN_EXTENSION_ROOM);
    // No library of the system may be picked by a random name.
    for (int i = 0; i < 3; ++i) {
        // The name starts one byte into its entry. An empty name is left empty, so that case is
        // still reached.
        unsigned char* name = list + i * LUA_EXT_ENTRY_LENGTH + 1;
        if (name[0] != 0) name[0] = 'Q';
    }
    run.issue(v);
    if (v.went) run.waitSignalled(v, kStep);
}

// The standard host is off before the OPEN is issued, so the session start is left waiting for the
// RUs the loop sends.
void bind(fz::Input& in, fz::Run& run) {
    dravik_host_standard(0);
    fz::Verb& open = run.make(SLI_OPEN, kLu);
    open.rec->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    run.issue(open);
    const std::uint32_t rsid = dravik_wait_session(kLu, kStep);
    DRAVIK_VERB read;
    if (rsid == 0 || dravik_wait_outstanding(rsid, RUI_READ, DRAVIK_STATE_WAITING, kStep, &read) != DRAVIK_OK)
        return;
    const std::uint8_t head[] = {0x31};
    // Later RUs meet whatever state the earlier ones left behind.
    for (int k = 0; k < 3 && !in.empty(); ++k) {
        std::uint8_t rh[3], b[300];
        rhFrom(in, rh, kScRh);
        // The flag for the head is an argument, so its byte is taken from the input before the
        // length that ru reads.
        const std::size_t n = ru(in, b, sizeof b, head, (in.u8() & 1) ? 1 : 0);
        dravik_send(rsid, LU_EXP, nullptr, rh, b, static_cast<std::uint32_t>(n));
        dravik_wait_idle(50);
    }
}

// The reverse order of bind: the session is opened first, and only then is the standard host
// turned off, so the requests reach a started session.
void inSession(fz::Input& in, fz::Run& run) {
    const std::uint32_t sid = run.open(kLu, LUA_INIT_TYPE_PRIM);
    const std::uint32_t rsid = dravik_find_session(kLu);
    if (sid == 0 || rsid == 0) return;
    dravik_host_standard(0);
    for (int k = 0; k < 4 && !in.empty(); ++k) {
        const int flow = in.u8() % 4;
        std::uint8_t rh[3], b[300];
        rhFrom(in, rh, kScRh);
        const std::uint8_t head[] = {kInSessionCodes[in.u8() % sizeof kInSessionCodes]};
        const std::size_t n = ru(in, b, sizeof b, head, head[0] ? 1 : 0);
        dravik_send(rsid, flow, nullptr, rh, b, static_cast<std::uint32_t>(n));
        // An application receive keeps the input side moving.
        fz::Verb& r = run.make(SLI_RECEIVE, kLu);
        r.rec->common.lua_sid = sid;
        r.rec->common.lua_flag1 = static_cast<std::uint8_t>(in.u8() & LUA_FLOW_MASK);
        r.rec->common.lua_max_length = 512;
        r.rec->common.lua_data_ptr = run.buffer(fz::PLACE_HEAP, 512);
        // Not waited for here: the receive may stay in progress across later RUs, up to
        // run.finish.
        run.issue(r);
        dravik_wait_idle(50);
    }
}

// Sends data or starts a close, waits until the request it causes has reached the host, then
// answers it from the input.
void responses(fz::Input& in, fz::Run& run) {
    const std::uint32_t sid = run.open(kLu, LUA_INIT_TYPE_PRIM);
    const std::uint32_t rsid = dravik_find_session(kLu);
    if (sid == 0 || rsid == 0) return;
    dravik_host_standard(0);
    const bool shutdown = in.u8() & 1;
    fz::Verb& v = run.make(shutdown ? SLI_CLOSE : SLI_SEND, kLu);
    v.rec->common.lua_sid = sid;
    int flow = LU_NORM;
    int code = LUA_MESSAGE_TYPE_LU_DATA;
    if (!shutdown) {
        // Static, because the send can still be in progress when this function returns.
        static unsigned char payload[] = "FUZZ";
        v.rec->common.lua_message_type = LUA_MESSAGE_TYPE_LU_DATA;
        v.rec->common.lua_rh[1] = LUA_RH1_DR1I;
        v.rec->common.lua_data_ptr = payload;
        v.rec->common.lua_data_length = 4;
    } else {
        flow = LU_EXP;
        code = LUA_MESSAGE_TYPE_RSHUTD;
    }
    // Taken before the verb is issued: the write may be made inside that call, and a later count
    // would skip past it.
    const std::uint32_t from = dravik_write_count();
    run.issue(v);
    if (!v.went && v.rec->common.lua_prim_rc != LUA_OK) fz::fail("the send or close the host answers was refused", &v);
    DRAVIK_MATCH m = request(flow, code);
    if (dravik_wait_write(&m, from, kStep, nullptr) < 0) return;
    for (int k = 0; k < 2 && !in.empty(); ++k) {
        // A response: RRI set, maybe RTI with sense bytes first.
        std::uint8_t rh[3] = {static_cast<std::uint8_t>(LUA_RH0_RRI | (in.u8() & 0x6F)),
                              static_cast<std::uint8_t>(in.u8() & (LUA_RH1_DR1I | LUA_RH1_DR2I | LUA_RH1_RTI)), 0};
        std::uint8_t b[64];
        const std::size_t n = in.bytes(b, in.u8() % sizeof b);
        dravik_send(rsid, flow, nullptr, rh, b, static_cast<std::uint32_t>(n));
        dravik_wait_idle(50);
    }
}

// Holds the OPEN at its INITSELF: once that request is seen on SSCP_NORM, the input supplies what
// the host says next.
void notify(fz::Input& in, fz::Run& run) {
    dravik_host_standard(0);
    fz::Verb& open = run.make(SLI_OPEN, kLu);
    static unsigned char initSelf[] = {0x01, 0x06, 0x81, 0x00, 0x01, 0x02};
    open.rec->specific.open.lua_init_type = LUA_INIT_TYPE_SEC_IS;
    open.rec->common.lua_data_ptr = initSelf;
    open.rec->common.lua_data_length = sizeof initSelf;
    run.issue(open);
    DRAVIK_MATCH m = request(SSCP_NORM, DRAVIK_ANY);
    const int idx = dravik_wait_write(&m, 0, kStep, nullptr);
    const std::uint32_t rsid = dravik_find_session(kLu);
    if (idx < 0 || rsid == 0) return;
    // The all-zero row means no head; the call to ru tests the first byte of the row for it.
    static const std::uint8_t heads[][3] = {{0x81, 0x06, 0x20}, {0x01, 0x06, 0x04}, {0x01, 0x06, 0x81}, {0, 0, 0}};
    for (int k = 0; k < 2 && !in.empty(); ++k) {
        const std::uint8_t* head = heads[in.u8() % 4];
        // An odd byte makes the default RH a response, an even one a whole request; the next byte
        // may add RTI, which turns a response negative.
        const std::uint8_t def[3] = {static_cast<std::uint8_t>(in.u8() & 1 ? LUA_RH0_RRI | LUA_RH0_FI : LUA_RH0_FI |
                                                                                                    LUA_RH0_BCI | LUA_RH0_ECI),
                                     static_cast<std::uint8_t>(in.u8() & (LUA_RH1_RTI | LUA_RH1_DR1I)), 0};
        std::uint8_t rh[3], b[128];
        rhFrom(in, rh, def);
        const std::size_t n = ru(in, b, sizeof b, head, head[0] ? 3 : 0);
        dravik_send(rsid, SSCP_NORM, nullptr, rh, b, static_cast<std::uint32_t>(n));
        dravik_wait_idle(50);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    fz::Run run;
    fz::host("latency 0\ninit_wait 0\nbind_after_init yes\n");
    // The remainder picks the scenario: a first byte of 7 gives 2, inSession.
    switch (in.u8() % 5) {
    case 0: exitList(in, run); break;
    case 1: bind(in, run); break;
    case 2: inSession(in, run); break;
    case 3: responses(in, run); break;
    default: notify(in, run); break;
    }
    // Reached after the early returns of the scenarios too, so verbs they left in progress are
    // still dealt with here.
    run.finish();
    return 0;
}
