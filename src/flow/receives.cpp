// Received data into the application's records (a receive, a BID's peek),
// and receives taken off their flows (purge, session end).
#include "flow/receives.h"

#include <cstring>

#include "posting/completion.h"
#include "scb/flows.h"
#include "trace/trace.h"

void processBidData(LUA_VERB_RECORD* bid, const LUA_VERB_RECORD* read) {
    const u16 n = read->common.lua_data_length;
    const u16 take = n >= sizeof(bid->specific.lua_peek_data) ? sizeof(bid->specific.lua_peek_data) : n;
    if (take > 0 && read->common.lua_data_ptr != nullptr)
        std::memcpy(bid->specific.lua_peek_data, read->common.lua_data_ptr, take);
    bid->common.lua_data_length = take;
    bid->common.lua_message_type = read->common.lua_message_type;
    // The flow bits of the data; the in-progress bit stays the BID's own, not
    // the RUI read's.
    setFlag2FlowBits(bid, read->common.lua_flag2, true);
    std::memcpy(bid->common.lua_th, read->common.lua_th, sizeof bid->common.lua_th);
    std::memcpy(bid->common.lua_rh, read->common.lua_rh, sizeof bid->common.lua_rh);
}

u16 copyReceiveData(LUA_VERB_RECORD* recv, const LUA_VERB_RECORD* read, SCB* scb) {
    // Never more than the read's buffer holds, whatever length it reports.
    const u16 got = read->common.lua_data_length;
    const u16 n = got < read->common.lua_max_length ? got : read->common.lua_max_length;
    const u16 m = recv->common.lua_max_length;
    const u16 take = n > m ? m : n;
    if (take > 0) std::memcpy(recv->common.lua_data_ptr, read->common.lua_data_ptr, take);
    recv->common.lua_data_length = take;
    recv->common.lua_sid = scb->handle;
    recv->common.lua_message_type = read->common.lua_message_type;
    std::memcpy(recv->common.lua_th, read->common.lua_th, sizeof recv->common.lua_th);
    std::memcpy(recv->common.lua_rh, read->common.lua_rh, sizeof recv->common.lua_rh);
    setFlag2FlowBits(recv, read->common.lua_flag2, true);
    // The service cut an RU longer than the read: data lost all the same.
    return n > m || got > n || read->common.lua_sec_rc == LUA_DATA_TRUNCATED ? 1 : 0;
}

void purgeSliRecv(SCB* scb, u16 flow) {
    if (flow >= LUA_FLOW_COUNT) return;
    scb->receiveVcb[flow] = nullptr;
    scb->inputState[flow] = RUI_OUT_NO_SLI;
}

u16 purgeSliRecvs(LUA_VERB_RECORD* purge, SCB* scb) {
    SLI_TRACE(TRC_FLOW, "PSRCV", "Purging SLI Receives");
    auto* target = reinterpret_cast<LUA_VERB_RECORD*>(purge->common.lua_data_ptr);
    bool found = false;
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow) {
        if (target != nullptr && scb->receiveVcb[flow] == target) {
            SLI_TRACE(TRC_FLOW, "PSRCV", "Receive found to Purge, flow = %d", flow);
            purgeSliRecv(scb, static_cast<u16>(flow));
            found = true;
        }
    }
    if (!found) return 0;
    postErrorSCB(target, LUA_CANCELLED, LUA_PURGED, scb);
    return 1;
}

void cancelSliRecvs(SCB* scb) {
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow) {
        LUA_VERB_RECORD* r = scb->receiveVcb[flow];
        if (r == nullptr) continue;
        postErrorSCB(r, LUA_CANCELLED, LUA_SESSION_TERMINATED, scb);
        purgeSliRecv(scb, static_cast<u16>(flow));
        for (int f = flow + 1; f < LUA_FLOW_COUNT; ++f)
            if (scb->receiveVcb[f] == r) scb->receiveVcb[f] = nullptr;
    }
}
