// Flow numbers and the flow bits of records: which flow a record names,
// which flow has data waiting, and the bid flags per flow.
#include "scb/flows.h"

#include "lock/library_lock.h"
#include "trace/trace.h"

std::uint8_t flowBit(u16 flow) {
    switch (flow) {
    case LU_NORM: return LUA_FLOW_LU_NORM;
    case SSCP_NORM: return LUA_FLOW_SSCP_NORM;
    case LU_EXP: return LUA_FLOW_LU_EXP;
    case SSCP_EXP: return LUA_FLOW_SSCP_EXP;
    default: return 0;
    }
}

static std::uint8_t bidBit(int flow) {
    static const std::uint8_t bits[LUA_FLOW_COUNT] = {BF_LU_NORM, BF_SSCP_NORM, BF_LU_EXP, BF_SSCP_EXP};
    return bits[flow];
}

static u16 flowOfBits(std::uint8_t bits) {
    if (bits & LUA_FLOW_SSCP_EXP) return SSCP_EXP;
    if (bits & LUA_FLOW_LU_EXP) return LU_EXP;
    if (bits & LUA_FLOW_SSCP_NORM) return SSCP_NORM;
    if (bits & LUA_FLOW_LU_NORM) return LU_NORM;
    return NO_FLOW;
}

u16 findRuiFlow(const LUA_VERB_RECORD* vcb) {
    SLI_TRACE(TRC_FLOW, "UTIL3", "In findRuiFlow");
    const u16 f = flowOfBits(vcb->common.lua_flag2);
    return f != NO_FLOW ? f : flowOfBits(vcb->common.lua_flag1);
}

u16 findPendingFlow(const LUA_VERB_RECORD* vcb, const SCB* scb) {
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow)
        if ((vcb->common.lua_flag1 & flowBit(static_cast<u16>(flow))) && scb->inputState[flow] == RUI_PENDING_NO_SLI)
            return static_cast<u16>(flow);
    return NO_FLOW;
}

u16 findBidPendingFlow(const SCB* scb) {
    for (int flow = LUA_FLOW_COUNT - 1; flow >= 0; --flow)
        if (scb->inputState[flow] == RUI_PENDING_NO_SLI && !(scb->bidFlags & bidBit(flow)))
            return static_cast<u16>(flow);
    return NO_FLOW;
}

static std::uint8_t setFlowBit(u16 flow) {
    switch (flow) {
    case SSCP_NORM: return LUA_FLOW_SSCP_NORM;
    case LU_EXP: return LUA_FLOW_LU_EXP;
    case SSCP_EXP: return LUA_FLOW_SSCP_EXP;
    default: return LUA_FLOW_LU_NORM;
    }
}
void setFlag1Flow(LUA_VERB_RECORD* vcb, u16 flow) { vcb->common.lua_flag1 |= setFlowBit(flow); }

// An application's verb may be completed here while its entry point is
// still deciding, under the library lock, whether it goes in progress: that
// decision sets the in-progress bit in the same byte. The flow bits are put
// in under the same lock, or one of the two writes would undo the other (a
// verb signalled although it was returned at once, or the reverse).
void setFlag2FlowBits(LUA_VERB_RECORD* vcb, std::uint8_t flowBits, bool replace) {
    SliEnterCritSec();
    const std::uint8_t keep = replace ? static_cast<std::uint8_t>(~LUA_FLOW_MASK) : 0xFF;
    vcb->common.lua_flag2 =
        static_cast<std::uint8_t>((vcb->common.lua_flag2 & keep) | (flowBits & LUA_FLOW_MASK));
    SliExitCritSec();
}

void setFlag2Flow(LUA_VERB_RECORD* vcb, u16 flow) { setFlag2FlowBits(vcb, setFlowBit(flow), false); }

void setBidState(const LUA_VERB_RECORD* vcb, SCB* scb) {
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow)
        if (vcb->common.lua_flag2 & flowBit(static_cast<u16>(flow))) scb->bidFlags |= bidBit(flow);
}

void resetBidState(const LUA_VERB_RECORD* vcb, SCB* scb) {
    for (int flow = 0; flow < LUA_FLOW_COUNT; ++flow)
        if (vcb->common.lua_flag2 & flowBit(static_cast<u16>(flow)))
            scb->bidFlags &= static_cast<std::uint8_t>(~bidBit(flow));
}
