// The host: one or two sessions opened against dravik, then the input
// drives the application and the host in any order.
//
// The application issues sends, receives, bids, purges, closes and opens
// through all three entry points, reissues records as they came back, and
// acts when a verb comes back (in its SLI_CALL routine, or when it sees the
// event or the message): reissue the record, issue a verb on the same or
// the other session, open again, KorvanCleanup, or free the record. The
// host sends any RU on any flow (TH, RH, length and bytes as the input
// says), runs the standard host's exchanges, answers the library's writes
// in any order, sends a response inside an inbound chain, and the service
// refuses writes as duplicates, fails verbs, completes them inside
// RUI_CALL, holds them or completes them later, or loses the link.
//
// The first session may name exit routines, which decide on the BIND and
// STSN and may issue verbs from inside (the session's own are refused).
//
// Input: [setup] then actions of [op] [operands...]; op's low nibble is the
// action, bits 4-5 the entry point, bit 6 the session (A or B), bit 7 a
// follow-up for the verb it issues (six more bytes).
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <dravik/host.h>
#include <korvan/korvan.h>

#include "fuzz_support.h"

extern "C" void fzexit_set(void (*hook)(int kind, LUA_VERB_RECORD* vcb));

namespace {

const std::uint8_t kSendTypes[] = {
    LUA_MESSAGE_TYPE_LU_DATA, LUA_MESSAGE_TYPE_SSCP_DATA, LUA_MESSAGE_TYPE_RSP,    LUA_MESSAGE_TYPE_LUSTAT_LU,
    LUA_MESSAGE_TYPE_RTR,     LUA_MESSAGE_TYPE_LUSTAT_SSCP, LUA_MESSAGE_TYPE_BID,  LUA_MESSAGE_TYPE_SIGNAL,
    LUA_MESSAGE_TYPE_QC,      LUA_MESSAGE_TYPE_QEC,       LUA_MESSAGE_TYPE_RELQ,   LUA_MESSAGE_TYPE_CANCEL,
    LUA_MESSAGE_TYPE_CHASE,   LUA_MESSAGE_TYPE_RSHUTD,    LUA_MESSAGE_TYPE_BIS,    LUA_MESSAGE_TYPE_SBI,
};

const char* const kCommands[] = {"CLEAR", "SDT",    "CLEAR SDT", "SHUTD",  "UNBIND 2",
                                 "UNBIND 1", "BIND", "DATA FZ",   "SSCP FZ", "REJECT LU_DATA 08010000 1"};

struct Codes {
    std::uint16_t prim;
    std::uint32_t sec;
};
const Codes kFailures[] = {{0, 0},
                           {LUA_SESSION_FAILURE, LUA_NO_SESION},
                           {LUA_UNSUCCESSFUL, LUA_DUPLICATE_REFUSED_87},
                           {LUA_UNSUCCESSFUL, LUA_DUPLICATE_REFUSED_8B},
                           {LUA_SYSTEM_ERROR, 8},
                           {LUA_CANCELLED, LUA_SESSION_TERMINATED}};

const std::uint16_t kRuiOpcodes[] = {0, RUI_READ, RUI_WRITE, RUI_PURGE, RUI_TERM, RUI_INIT};
const unsigned char kInitTypes[] = {LUA_INIT_TYPE_PRIM, LUA_INIT_TYPE_SEC_IS, LUA_INIT_TYPE_SEC_LOG,
                                    LUA_INIT_TYPE_PRIM_SSCP};

// A completion rule from the input, for one RUI session (0: every one,
// the sessions about to start too).
void rule(fz::Input& in, fz::Run& run, std::uint32_t rsid) {
    DRAVIK_RULE r{};
    r.opcode = kRuiOpcodes[in.u8() % 6];
    r.flows = static_cast<std::uint8_t>(in.u8() & LUA_FLOW_MASK);
    r.mode = static_cast<std::uint8_t>(in.u8() % 6);
    r.sid = rsid;
    const Codes& k = kFailures[in.u8() % 6];
    r.prim = k.prim;
    r.sec = k.sec;
    r.count = 1 + in.u8() % 3;
    const bool fails = r.mode >= DRAVIK_DUPLICATE && r.mode <= DRAVIK_FAIL_INSIDE;
    if ((r.opcode == 0 || r.opcode == RUI_TERM) && fails) run.termMayFail = true;
    dravik_set_completion(&r);
}

// What the exit library's routines do this input (0 when the OPEN names
// none): bits 0-1 the verdict (accept, reject with a sense in the data it
// was given, edit the BIND copy, reject with a sense of its own), bits 2-4
// a verb from inside the routine (none, SLI_BID on its own session by
// handle, the same by LU name, a verb on the other session, KorvanCleanup),
// bits 5-6 the entry point of that verb.
std::atomic<std::uint8_t> g_exitMode{0};
std::atomic<fz::Run*> g_exitRun{nullptr};

// Runs inside the library's pass, with the routine's session held.
void exitRoutine(int kind, LUA_VERB_RECORD* vcb) {
    const std::uint8_t mode = g_exitMode.load();
    fz::Run* run = g_exitRun.load();
    if (run == nullptr) return;
    LUA_COMMON& c = vcb->common;
    const int lu = run->luOf(c);
    const auto via = static_cast<fz::Kind>(((mode >> 5) & 3) % 3);
    switch ((mode >> 2) & 7) {
    case 1:
    case 2: {
        // The session cannot take a verb while its own routine runs: refused
        // at once, never waited for (the pass holding it is this thread's).
        if (lu < 0) break;
        fz::Verb& b = run->make(SLI_BID, run->lus[lu].name);
        b.kind = via;
        b.rec->common.lua_sid = ((mode >> 2) & 7) == 1 ? c.lua_sid : 0;
        run->issue(b);
        if (b.went || b.rec->common.lua_prim_rc != LUA_STATE_CHECK || b.rec->common.lua_sec_rc != LUA_NO_SLI_SESSION)
            fz::fail("a verb of an exit routine on its own session was not refused at once", &b);
        break;
    }
    case 3:
        if (lu >= 0)
            if (fz::Verb* v = run->simpleVerb((lu + 1) % 2, mode, static_cast<std::uint8_t>(c.lua_th[0]), via))
                run->issue(*v);
        break;
    case 4:
        if (run->closing.load()) break;
        run->touchedAnchor = true;  // it ends the anchor too
        KorvanCleanup();            // starts the ends, waits for none
        break;
    default:
        break;
    }
    static unsigned char sense[4] = {0x08, 0x35, 0x00, 0x02};
    switch (mode & 3) {
    case 1:
        c.lua_prim_rc = LUA_UNSUCCESSFUL;
        if (c.lua_data_ptr != nullptr && c.lua_data_length >= 4) std::memcpy(c.lua_data_ptr, sense, 4);
        break;
    case 2:
        if (kind == 0 && c.lua_data_ptr != nullptr && c.lua_data_length > 5) c.lua_data_ptr[5] ^= 0xAB;
        break;
    case 3:
        c.lua_prim_rc = LUA_UNSUCCESSFUL;
        c.lua_data_ptr = sense;
        break;
    default:
        break;
    }
}

void follow(fz::Input& in, fz::Verb& v) {
    v.follow.then = static_cast<std::uint8_t>(in.u8() % fz::THEN_COUNT);
    v.follow.what = in.u8();
    v.follow.arg = in.u8();
    v.follow.then2 = static_cast<std::uint8_t>(in.u8() % fz::THEN_COUNT);
    v.follow.what2 = in.u8();
    v.follow.arg2 = in.u8();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    fz::Run run;
    const std::uint8_t setup = in.u8();
    const int sessions = setup & 0x04 ? 2 : 1;
    // Bit 4: the first session's OPEN names the exit routines.
    const bool exits = (setup & 0x10) != 0;
    g_exitMode = exits ? in.u8() : 0;
    g_exitRun = &run;
    fzexit_set(exitRoutine);
    if (setup & 0x08) {
        // The OPENs may now wait for what the rule holds: not waited for.
        // The start-up's writes refused, failed or completed inside the call.
        rule(in, run, 0);
        for (int i = 0; i < sessions; ++i) {
            fz::Verb& o = run.make(SLI_OPEN, fz::kLuNames[i]);
            o.rec->specific.open.lua_init_type = i == 0 ? kInitTypes[setup & 3] : LUA_INIT_TYPE_PRIM;
            if (i == 0 && exits) fz::nameExits(o.rec);
            if (o.rec->specific.open.lua_init_type == LUA_INIT_TYPE_SEC_IS) {
                static unsigned char initSelf[] = {0x01, 0x06, 0x81, 0x00, 0x01, 0x02};
                o.rec->common.lua_data_ptr = initSelf;
                o.rec->common.lua_data_length = sizeof initSelf;
            } else if (o.rec->specific.open.lua_init_type == LUA_INIT_TYPE_SEC_LOG) {
                static unsigned char logon[] = "LOGON APPLID(TSO)";
                o.rec->common.lua_data_ptr = logon;
                o.rec->common.lua_data_length = sizeof logon - 1;
            }
            run.issue(o);
        }
    } else {
        run.open(fz::kLuNames[0], kInitTypes[setup & 3], exits);
        if (sessions > 1) run.open(fz::kLuNames[1], LUA_INIT_TYPE_PRIM);
    }
    dravik_clear_completions();
    const std::uint32_t firstWrite = dravik_write_count();
    std::vector<fz::Verb*> issued;

    for (int n = 0; n < 64 && !in.empty(); ++n) {
        run.poll();
        const std::uint8_t op = in.u8();
        const auto kind = static_cast<fz::Kind>(((op >> 4) & 3) % 3);
        const int lu = (op >> 6) & 1;
        fz::Lu& L = run.lus[lu];
        const std::uint32_t sid = L.sid.load();
        const std::uint32_t rsid = dravik_find_session(L.name);
        fz::Verb* made = nullptr;
        switch (op & 0x0F) {
        case 0: {  // SLI_SEND
            fz::Verb& v = run.make(SLI_SEND, L.name);
            v.kind = kind;
            LUA_COMMON& c = v.rec->common;
            c.lua_sid = sid;
            const std::uint8_t t = in.u8();
            c.lua_message_type = t < 0xF0 ? kSendTypes[t % sizeof kSendTypes] : in.u8();
            c.lua_flag1 = static_cast<std::uint8_t>(in.u8() & ~LUA_FLAG1_RESERVED);
            in.bytes(c.lua_rh, 3);
            const std::uint16_t len = static_cast<std::uint16_t>(in.u16() % 1200);
            c.lua_data_ptr = run.buffer(fz::PLACE_HEAP, len);
            for (std::uint16_t i = 0; i < len; ++i) c.lua_data_ptr[i] = static_cast<unsigned char>(i * 31 + n);
            c.lua_data_length = len;
            made = &v;
            break;
        }
        case 1: {  // SLI_RECEIVE
            fz::Verb& v = run.make(SLI_RECEIVE, L.name);
            v.kind = kind;
            LUA_COMMON& c = v.rec->common;
            c.lua_sid = sid;
            c.lua_flag1 = static_cast<std::uint8_t>(in.u8() & ~LUA_FLAG1_RESERVED);
            c.lua_max_length = static_cast<std::uint16_t>(in.u16() % 2048);
            c.lua_data_ptr = run.buffer(fz::PLACE_HEAP, c.lua_max_length);
            made = &v;
            break;
        }
        case 2: {  // SLI_BID
            fz::Verb& v = run.make(SLI_BID, L.name);
            v.kind = kind;
            v.rec->common.lua_sid = sid;
            v.rec->common.lua_flag1 = static_cast<std::uint8_t>(in.u8() & LUA_FLAG1_BID_ENABLE);
            made = &v;
            break;
        }
        case 3:  // SLI_PURGE of an earlier receive
            made = run.simpleVerb(lu, 6, 0, kind);
            break;
        case 4: {  // the host sends any RU
            const int flow = in.u8() % 4;
            std::uint8_t th[6], rh[3];
            const bool ownTh = in.u8() & 1;
            in.bytes(th, 6);
            in.bytes(rh, 3);
            std::uint8_t ru[600];
            const std::size_t len = in.bytes(ru, in.u16() % sizeof ru);
            dravik_send(rsid, flow, ownTh ? th : nullptr, rh, ru, static_cast<std::uint32_t>(len));
            break;
        }
        case 5:  // how the next RUI verbs of the session complete
            if (rsid != 0) rule(in, run, rsid);
            break;
        case 6:
            if (rsid != 0) dravik_release_all(rsid);
            break;
        case 7:
            dravik_host_command(rsid, kCommands[in.u8() % 10]);
            break;
        case 8: {  // answer one of the library's writes, in any order
            const std::uint32_t count = dravik_write_count();
            const std::uint16_t pick = in.u16();
            const bool negative = in.u8() & 1;
            const std::uint32_t sense = negative ? in.u32() : 0;
            if (count > firstWrite) dravik_respond(firstWrite + pick % (count - firstWrite), sense);
            break;
        }
        case 9: {  // SLI_CLOSE, normal or abnormal
            fz::Verb& v = run.make(SLI_CLOSE, L.name);
            v.kind = kind;
            v.rec->common.lua_sid = sid;
            v.rec->common.lua_flag1 = (in.u8() & 1) ? LUA_FLAG1_CLOSE_ABEND : 0;
            made = &v;
            break;
        }
        case 10: {  // the session's path to the host fails, or the whole link (perhaps back at once)
            const std::uint8_t a = in.u8();
            if ((a & 0x0E) != 0x0E) {
                dravik_session_lost(rsid);
            } else {
                dravik_link_lost(1);
                if (a & 1) dravik_link_lost(0);
            }
            break;
        }
        case 11:
            dravik_host_standard(in.u8() & 1);
            break;
        case 12: {  // an earlier record issued again as it came back
            const std::uint8_t pick = in.u8();
            if (issued.empty()) break;
            run.reissue(*issued[pick % issued.size()]);
            break;
        }
        case 13: {  // SLI_OPEN of the session's LU (again), or KorvanCleanup
            const std::uint8_t a = in.u8();
            if ((a & 0xF0) == 0xF0) {  // rarely: it ends every session, the anchor's too
                // It waits for every session's end: nothing the service holds may stop that.
                dravik_clear_completions();
                dravik_release_all(0);
                run.touchedAnchor = true;
                KorvanCleanup();
                break;
            }
            fz::Verb& v = run.make(SLI_OPEN, L.name);
            v.kind = kind;
            v.rec->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
            made = &v;
            break;
        }
        case 14: {  // a response to the library's last write on a flow inside an inbound chain
            const int flow = (in.u8() & 1) ? 1 : 0;  // LU_NORM or SSCP_NORM
            const std::uint8_t fic[3] = {static_cast<std::uint8_t>(flow ? LUA_RH0_BCI : LUA_RH0_FI | LUA_RH0_BCI), 0,
                                         0};
            const std::uint8_t lic[3] = {static_cast<std::uint8_t>(flow ? LUA_RH0_ECI : LUA_RH0_FI | LUA_RH0_ECI),
                                         LUA_RH1_DR1I, 0};
            std::uint8_t ru[300];
            const std::size_t len = in.bytes(ru, 1 + in.u8() % 250);
            dravik_send(rsid, flow, nullptr, fic, ru, static_cast<std::uint32_t>(len));
            const std::uint32_t count = dravik_write_count();
            for (std::uint32_t i = count; i > firstWrite; --i) {
                DRAVIK_WRITE w;
                if (dravik_get_write(i - 1, &w) == DRAVIK_OK && w.sid == rsid && w.flow == flow && !w.is_response) {
                    dravik_respond(i - 1, 0);
                    break;
                }
            }
            dravik_send(rsid, flow, nullptr, lic, ru, static_cast<std::uint32_t>(len));
            break;
        }
        default: {  // let what is under way go on, or one record from two threads
            const std::uint8_t a = in.u8();
            if (a & 1) {
                fz::Verb* v = run.simpleVerb(lu, a >> 1, in.u8(), kind);
                if (v) {
                    run.issueTwice(*v);
                    issued.push_back(v);
                }
            } else {
                dravik_wait_idle(20);
            }
            break;
        }
        }
        if (made) {
            if (op & 0x80) follow(in, *made);
            run.issue(*made);
            issued.push_back(made);
        }
    }
    run.finish();
    g_exitRun = nullptr;
    return 0;
}
