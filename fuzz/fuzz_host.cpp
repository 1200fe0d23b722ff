// The host: one session opened against dravik, then the input drives the
// application's verbs and the host's behaviour in any order: arbitrary RUs
// on any flow (TH, RH, length and bytes as the input says), the standard
// host's exchanges, responses to what the library wrote, writes refused as
// duplicates or failed, verbs completed inside RUI_CALL, held or later, a
// lost link, and closes.
#include <cstring>
#include <vector>

#include <dravik/host.h>
#include <korvan/korvan.h>

#include "fuzz_support.h"

namespace {

const char* const kLu = "FZHOST";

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::Input in(data, size);
    fz::Run run;
    fz::host("latency 0\ninit_wait 0\nbind_after_init yes\n");
    const std::uint32_t sid = run.open(kLu, LUA_INIT_TYPE_PRIM);
    const std::uint32_t rsid = dravik_find_session(kLu);
    const std::uint32_t firstWrite = dravik_write_count();
    std::vector<fz::Verb*> receives;
    fz::Verb* lastBid = nullptr;

    for (int n = 0; n < 48 && !in.empty(); ++n) {
        const std::uint8_t op = in.u8();
        const auto kind = static_cast<fz::Kind>((op >> 4) % 3);
        switch (op & 0x0F) {
        case 0: {  // SLI_SEND
            fz::Verb& v = run.make(SLI_SEND, kLu);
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
            run.issue(v);
            break;
        }
        case 1: {  // SLI_RECEIVE
            fz::Verb& v = run.make(SLI_RECEIVE, kLu);
            v.kind = kind;
            LUA_COMMON& c = v.rec->common;
            c.lua_sid = sid;
            c.lua_flag1 = static_cast<std::uint8_t>(in.u8() & ~LUA_FLAG1_RESERVED);
            c.lua_max_length = static_cast<std::uint16_t>(in.u16() % 2048);
            c.lua_data_ptr = run.buffer(fz::PLACE_HEAP, c.lua_max_length);
            run.issue(v);
            receives.push_back(&v);
            // A receive with bid_enabled re-arms the last SLI_BID: one more signal for it.
            if ((c.lua_flag1 & LUA_FLAG1_BID_ENABLE) && lastBid && (v.went || c.lua_prim_rc != LUA_PARAMETER_CHECK))
                ++lastBid->allowed;
            break;
        }
        case 2: {  // SLI_BID
            fz::Verb& v = run.make(SLI_BID, kLu);
            v.kind = kind;
            v.rec->common.lua_sid = sid;
            v.rec->common.lua_flag1 = static_cast<std::uint8_t>(in.u8() & LUA_FLAG1_BID_ENABLE);
            run.issue(v);
            // The session remembers the last SLI_BID it took, also one that
            // returned a status at once.
            if (v.went || v.rec->common.lua_prim_rc == LUA_OK || v.rec->common.lua_prim_rc == LUA_STATUS) lastBid = &v;
            break;
        }
        case 3: {  // SLI_PURGE of an earlier receive
            fz::Verb& v = run.make(SLI_PURGE, kLu);
            v.kind = kind;
            v.rec->common.lua_sid = sid;
            const std::uint8_t pick = in.u8();
            v.rec->common.lua_data_ptr = receives.empty()
                                             ? run.buffer(fz::PLACE_HEAP, 0)
                                             : reinterpret_cast<unsigned char*>(receives[pick % receives.size()]->rec);
            run.issue(v);
            break;
        }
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
        case 5: {  // how the next RUI verbs complete
            DRAVIK_RULE r{};
            r.opcode = kRuiOpcodes[in.u8() % 6];
            r.flows = static_cast<std::uint8_t>(in.u8() & LUA_FLOW_MASK);
            r.mode = static_cast<std::uint8_t>(in.u8() % 6);
            r.sid = rsid;
            const Codes& k = kFailures[in.u8() % 6];
            r.prim = k.prim;
            r.sec = k.sec;
            r.count = 1 + in.u8() % 3;
            if ((r.opcode == 0 || r.opcode == RUI_TERM) && r.mode >= DRAVIK_DUPLICATE && r.mode <= DRAVIK_FAIL_INSIDE)
                run.termMayFail = true;
            dravik_set_completion(&r);
            break;
        }
        case 6:
            dravik_release_all(0);
            break;
        case 7:
            dravik_host_command(rsid, kCommands[in.u8() % 10]);
            break;
        case 8: {  // answer one of the library's writes
            const std::uint32_t count = dravik_write_count();
            if (count > firstWrite) {
                const std::uint32_t idx = firstWrite + in.u16() % (count - firstWrite);
                dravik_respond(idx, (in.u8() & 1) ? in.u32() : 0);
            }
            break;
        }
        case 9: {  // SLI_CLOSE, normal or abnormal
            fz::Verb& v = run.make(SLI_CLOSE, kLu);
            v.kind = kind;
            v.rec->common.lua_sid = sid;
            v.rec->common.lua_flag1 = (in.u8() & 1) ? LUA_FLAG1_CLOSE_ABEND : 0;
            run.issue(v);
            break;
        }
        case 10:
            dravik_link_lost(1);
            break;
        case 11:
            dravik_host_standard(in.u8() & 1);
            break;
        default:
            // Let what is under way go on for a moment.
            dravik_wait_idle(20);
            break;
        }
    }
    run.finish();
    return 0;
}
