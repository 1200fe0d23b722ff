// The session control block (SCB): one per open session. Everything that
// belongs to one session lives here; process-wide state is limited to the
// lists and handles declared at the end of this file.
//
// Locking: `useCount` and `killSession` change only under the library lock
// (SliEnterCritSec); every other field is read and written only by the
// thread that holds the SCB (locateSCB .. releaseSCB).
#pragma once

#include <cstddef>
#include <cstdint>

#include <korvan/luarec.h>
#include <platform/os.h>
#include <util/list.h>

// ---- session states -------------------------------------------------------

#define KORVAN_SESSION_STATES(X)                                                           \
    X(NO_SESSION, 0)                   /* SCB made, SLI_OPEN not yet run */                \
    X(RUI_INIT_PENDING, 1)             /* RUI_INIT issued */                               \
    X(RUI_INIT_PENDING_SSCP_ACCESS, 2) /* the same, SSCP access */                         \
    X(BIND_PENDING, 3)                 /* LU open, waiting for the host's BIND */          \
    X(BIND_PENDING_SSCP_ACCESS, 4)     /* the same, SSCP access */                         \
    X(SDT_PENDING, 5)                  /* BIND accepted, waiting for SDT */                \
    X(SDT_PENDING_SSCP_ACCESS, 6)      /* never entered; shares sdtPending */              \
    X(IN_SESSION, 7)                   /* data traffic */                                  \
    X(CHASE_PENDING, 8)                /* CHASE sent after the host's SHUTD */             \
    X(RSHUTD_PENDING, 9)               /* RSHUTD sent (or held until SDT) */               \
    X(CLEAR_PENDING, 10)               /* answer to RSHUTD/SHUTC seen, CLEAR awaited */    \
    X(SHUTC_PENDING, 11)               /* SHUTC sent */                                    \
    X(UNBIND_PENDING, 12)              /* CLEAR answered, UNBIND awaited */                \
    X(UNBIND_RSP_PENDING, 13)          /* UNBIND response written, completion awaited */  \
    X(RUI_TERM_PENDING, 14)            /* RUI_TERM issued; the session is ending */        \
    X(ERROR_PENDING, 15)               /* failure saved until a verb can carry it */

enum SessionState : std::uint16_t {
#define KORVAN_STATE_ENUM_(name, value) name = value,
    KORVAN_SESSION_STATES(KORVAN_STATE_ENUM_)
#undef KORVAN_STATE_ENUM_
};
constexpr int kSessionStateCount = 16;

// Output flow states (per flow).
enum OutputState : std::uint16_t {
    IDLE = 0,                 // no SLI_SEND on the flow
    OUTPUT_MIDDLE_CHAIN = 1,  // a chain is being sent, not at its last RU
    END_CHAIN_PENDING = 2,    // last (or only) RU written, completion awaited
};
constexpr int kOutputStateCount = 3;

// Input flow states (per flow).
enum InputState : std::uint16_t {
    RUI_OUT_NO_SLI = 0,       // read outstanding, no receive waiting
    RUI_PENDING_NO_SLI = 1,   // read completed, data waits for a receive
    SLI_PENDING_NO_RUI = 2,   // receive waiting, read outstanding
    INPUT_MIDDLE_CHAIN = 3,   // inbound chain going into a receive
    INPUT_RSP_PENDING = 4,    // the library's response on the flow not yet complete
};
constexpr int kInputStateCount = 5;

// Names for traces and tests; "?" for a number outside the table.
const char* sessionStateName(unsigned state);
const char* outputStateName(unsigned state);
const char* inputStateName(unsigned state);

// ---- SCB flag bytes -------------------------------------------------------

// statusFlags
constexpr std::uint8_t SF_STATUS_PENDING = 0x01;      // ready/not-ready status to report
constexpr std::uint8_t SF_NOT_READY = 0x02;           // CLEAR (or UNBIND type 2) since last SDT
constexpr std::uint8_t SF_END_STATUS_PENDING = 0x04;  // session-end status to report
constexpr std::uint8_t SF_END_REQUESTED = 0x08;       // host sent SHUTD
constexpr std::uint8_t SF_INIT_COMPLETE_PENDING = 0x10;
constexpr std::uint8_t SF_SDT_RSP_HELD = 0x20;        // SDT response held in sdtRspVcb
constexpr std::uint8_t SF_RUI_INIT_DONE = 0x40;        // RUI_INIT has completed
constexpr std::uint8_t SF_TERM_AFTER_INIT = 0x80;      // RUI_TERM waits for RUI_INIT's completion

// chainFlags
constexpr std::uint8_t CF_CDI_HELD = 0x01;            // CDI goes on the last RU
constexpr std::uint8_t CF_DR_HELD = 0x02;             // definite response on the last RU

// bidFlags: per flow, the data now waiting was already reported to a BID.
constexpr std::uint8_t BF_LU_NORM = 0x08;
constexpr std::uint8_t BF_LU_EXP = 0x04;
constexpr std::uint8_t BF_SSCP_NORM = 0x02;
constexpr std::uint8_t BF_SSCP_EXP = 0x01;

// Origin marks in lua_correlator of the library's RUI_WRITEs.
constexpr std::uint32_t ORIGIN_LIBRARY = 0;  // commands, start-up and shutdown answers
constexpr std::uint32_t ORIGIN_INPUT = 1;    // response written for the input side
constexpr std::uint32_t ORIGIN_OUTPUT = 2;   // RU of an application's SLI_SEND (and SDT rsp)

// ---- RUI VCBs ---------------------------------------------------------------

// An RUI verb record: the common header the RUI service reads and writes,
// and room after it that the service never touches. Writes keep the bytes
// they point at (sense code, built RUs) in `spare`, so that the data lives
// exactly as long as the write.
constexpr std::size_t kRuiSpareBytes = 32;
struct RuiVcb {
    LUA_COMMON common;
    unsigned char spare[kRuiSpareBytes];
};
inline LUA_VERB_RECORD* asVcb(RuiVcb* r) { return reinterpret_cast<LUA_VERB_RECORD*>(r); }

constexpr int kRuiPoolSize = 12;
// Responses a flow holds while an inbound chain arrives around them.
constexpr int kHeldRspMax = 4;
constexpr std::uint16_t kFlowBufferSize = 256;
constexpr std::uint16_t kBindImageSize = 256;
// Deferred SLI_CALL routines per pass. A pass completes at most every
// outstanding verb of one session (open, close, bid, purge, delayed error,
// four receives, four sends, the verb itself), so 16 always suffices.
constexpr int kMaxDeferredCalls = 16;

// ---- the SCB ----------------------------------------------------------------

struct RuiPool;

struct SCB {
    std::uint16_t state;                            // SessionState
    std::uint16_t inputState[LUA_FLOW_COUNT];       // InputState per flow number
    std::uint16_t outputState[LUA_FLOW_COUNT];      // OutputState per flow number
    std::uint8_t statusFlags;                       // SF_*
    std::uint8_t chainFlags;                        // CF_*
    std::uint8_t bidFlags;                          // BF_*

    LUA_VERB_RECORD* openVcb;                       // SLI_OPEN during start-up
    LUA_VERB_RECORD* closeVcb;                      // SLI_CLOSE being processed
    LUA_VERB_RECORD* bidVcb;                        // last SLI_BID (kept after completion)
    LUA_VERB_RECORD* purgeVcb;                      // SLI_PURGE being processed
    LUA_VERB_RECORD* receiveVcb[LUA_FLOW_COUNT];    // receive waiting per flow
    LUA_VERB_RECORD* sendVcb[LUA_FLOW_COUNT];       // send in progress per flow
    LUA_VERB_RECORD* readVcb[LUA_FLOW_COUNT];       // completed read waiting for a receive
    LUA_VERB_RECORD* delayedErrorVcb;               // codes saved by postDelayErrorSCB
    std::uint16_t delayedPrim;                      //   and the codes themselves: the
    std::uint32_t delayedSec;                       //   record is the application's
    std::uint8_t bidKind;                           // entry kind of bidVcb's last issue
    std::uintptr_t bidWindow;                       //   and its window (Korvan)

    char luname[8];                                 // blank padded, as in the SLI_OPEN
    std::uint32_t sessid;                           // RUI session id from RUI_INIT
    std::uint32_t handle;                           // lua_sid the application sees
    os::Event* lockEvent;                           // hands the SCB to a waiter (auto-reset)
    os::Library* bindLibrary;
    os::Library* stsnLibrary;
    int(LUA_ENTRY* ruiCallback)(LUA_VERB_RECORD*);  // always sli_callback
    std::uintptr_t hwnd;                            // window of a Korvan session, else 0

    std::uint16_t luNormRuSize;                     // largest RU received on LU_NORM
    std::uint16_t maxSendRuSize;                    // largest RU sent
    std::uint8_t shutdReceived;
    std::uint8_t bidPending;
    std::uint8_t initType;                          // lua_init_type of the SLI_OPEN

    unsigned char* inChainPtr;                      // inbound chain: next byte in receive
    std::uint16_t inChainLength;                    //   and room left
    unsigned char* outChainPtr;                     // outbound chain: next byte to send
    std::uint16_t outChainLength;                   //   and bytes left

    std::uint32_t failureSecRc;                     // saved for ERROR_PENDING
    RuiVcb* sdtRspVcb;                              // held SDT response

    LUA_CALLBACK bindRoutine;
    LUA_CALLBACK stsnRoutine;

    std::uint16_t useCount;                         // holder + waiters (library lock)
    std::uint8_t killSession;                       // out of openSessions, free on last use
    std::uint8_t poolExhausted;                     // an issuer found no free RUI record
    // Records the RUI service holds (bit per record: reads 0-3, pool 4-15,
    // term 16) and how far the memory is from being freed; library lock.
    std::uint32_t ruiAtService;
    std::uint8_t memoryFlags;
    std::uint8_t machine;                           // its state machine, for its life

    // The pass that holds the SCB (its frame on the holder's stack), told by
    // endSession that the session has ended.
    struct Pass* pass;

    // SLI_CALL verbs completed during the current pass, called after release.
    LUA_VERB_RECORD* callIt[kMaxDeferredCalls];
    std::uint16_t callItCount;

    RuiVcb readRuiVcb[LUA_FLOW_COUNT];              // one RUI_READ record per flow
    RuiVcb termRuiVcb;                              // RUI_TERM's own, so a session can
                                                    // always be ended, even with no pool
    // Every other RUI verb takes a pool record (allocateRUI). The pool is
    // allocated when the session first needs one and freed once none is in
    // use or with the service (releaseSCB), so an idle session holds none.
    RuiPool* pool;
    std::uint8_t freeRui[kRuiPoolSize];             // free pool records, oldest first:
    std::uint8_t freeRuiFirst;                      //   a ring of record numbers
    std::uint8_t freeRuiCount;
    // Receive buffers of the reads: LU_NORM's is allocated at the BIND, in
    // the session's RU size; the other flows read into the SCB's own.
    unsigned char flowBuffer[LUA_FLOW_COUNT - 1][kFlowBufferSize];  // flows 1 to 3
    unsigned char* bufferPtr[LUA_FLOW_COUNT];       // receive buffer each read uses
    std::uint16_t bufferSize[LUA_FLOW_COUNT];

    std::uint16_t bindLength;                       // bytes of the BIND in the pool's image

    // Responses that arrived inside an inbound chain on a flow, oldest
    // first, each in a pool record of its own: given to receives once the
    // chain has been, never made part of it. Record numbers in the pool,
    // which stays while a record is in use.
    std::uint8_t heldRsp[LUA_FLOW_COUNT][kHeldRspMax];
    std::uint8_t heldRspCount[LUA_FLOW_COUNT];

    // A read that completed while the flow waited for the library's
    // response: kept here, one per flow, and handed back to the input
    // machine once the flow has left INPUT_RSP_PENDING (releaseParkedReads).
    RuiVcb* parkedRead[LUA_FLOW_COUNT];

    // Marks of the read outstanding on each flow, kept by the input machine:
    // cleared whenever a read is issued on the flow (issueUserRuiRead), set
    // by the input machine just after.
    struct ReadMarks {
        std::uint8_t chain;    // the read continues a chain
        std::uint8_t dropped;  // some of that chain did not fit its receive
        std::uint8_t parked;   // LU_NORM: read withdrawn at UNBIND, none until the BIND
        std::uint8_t withdrawn;  // LU_NORM: that read is not back yet (kReadOut), and a
                                 // BIND waits for it to replace the buffer (kBindWaits)
    };
    static constexpr std::uint8_t kReadOut = 1;
    static constexpr std::uint8_t kBindWaits = 2;
    ReadMarks readMarks[LUA_FLOW_COUNT];

    // Output side, per flow: a number that changes with every SLI_SEND the
    // flow takes, carried by its writes, so that a write of a send that was
    // cut off (CLEAR, UNBIND) never moves a later send in the same record;
    // and the codes a send is failed with once the CANCEL that ends its
    // broken chain has been written.
    std::uint32_t sendSerial[LUA_FLOW_COUNT];
    std::uint8_t cancelPending[LUA_FLOW_COUNT];
    std::uint16_t cancelPrim[LUA_FLOW_COUNT];
    std::uint32_t cancelSec[LUA_FLOW_COUNT];
};

// The pool records and the BIND image an exit routine edits and a
// negotiable-BIND response is sent from: the image goes with the response
// write, itself a pool record, so it lives as long as that write.
struct RuiPool {
    RuiVcb records[kRuiPoolSize];
    unsigned char bindImage[kBindImageSize];
};

// RUI record numbers, for ruiAtService: reads 0-3, pool 4-15, term 16.
constexpr unsigned kRuiPoolFirst = LUA_FLOW_COUNT;
constexpr unsigned kRuiTermIndex = kRuiPoolFirst + kRuiPoolSize;
constexpr std::uint32_t kRuiPoolBits = ((1u << kRuiPoolSize) - 1) << kRuiPoolFirst;

// Record number in a run of records starting at base, n long, or -1.
inline int ruiInRun(const void* base, unsigned n, const void* p) {
    auto a = reinterpret_cast<std::uintptr_t>(p);
    auto lo = reinterpret_cast<std::uintptr_t>(base);
    if (a < lo || a >= lo + n * sizeof(RuiVcb) || (a - lo) % sizeof(RuiVcb) != 0) return -1;
    return static_cast<int>((a - lo) / sizeof(RuiVcb));
}

// Number of an RUI record of scb (0-16), or -1 when p is none of them.
inline int ruiNumber(const SCB* scb, const void* p) {
    const int own = ruiInRun(&scb->readRuiVcb[0], LUA_FLOW_COUNT + 1, p);  // reads, then term
    if (own >= 0) return own < LUA_FLOW_COUNT ? own : static_cast<int>(kRuiTermIndex);
    if (scb->pool == nullptr) return -1;
    const int pooled = ruiInRun(&scb->pool->records[0], kRuiPoolSize, p);
    return pooled < 0 ? -1 : static_cast<int>(kRuiPoolFirst) + pooled;
}

// True when p is one of the RUI records of scb (read, term or pool).
inline bool scbOwnsRuiVcb(const SCB* scb, const void* p) { return ruiNumber(scb, p) >= 0; }
// Index of an RUI record of scb, for ruiAtService.
inline unsigned ruiIndex(const SCB* scb, const void* p) { return static_cast<unsigned>(ruiNumber(scb, p)); }
static_assert(offsetof(SCB, termRuiVcb) == offsetof(SCB, readRuiVcb) + sizeof(RuiVcb) * LUA_FLOW_COUNT,
              "read and term records are one run");

// ---- session handles ----------------------------------------------------------
//
// lua_sid is a 32-bit handle on every target: the low kHandleSlotBits are a
// slot number plus one (so never 0), the rest a generation that advances
// each time the slot is reused, so a stale handle never names a newer
// session. The slot table lives in session/sessions.cpp, guarded by the library lock.
constexpr unsigned kHandleSlotBits = 16;
constexpr std::uint32_t kHandleSlotMask = (1u << kHandleSlotBits) - 1;
constexpr unsigned kMaxSessions = kHandleSlotMask;  // slots 1..65535
inline unsigned handleSlot(std::uint32_t h) { return h & kHandleSlotMask; }
inline std::uint32_t handleGeneration(std::uint32_t h) { return h >> kHandleSlotBits; }
inline std::uint32_t makeHandle(unsigned slot, std::uint32_t generation) {
    return (generation << kHandleSlotBits) | (slot & kHandleSlotMask);
}

// ---- process-wide state ------------------------------------------------------------

extern List* openSessions;        // SCB*, newest at index 0; exists while sessionCount > 0
extern List* writesWaiting;       // RuiVcb* refused as duplicates, oldest first
extern std::uint16_t sessionCount;
extern std::uint16_t default_ru_size;

extern os::u32 uiPostMessage;      // "Korvan"
extern os::u32 uiPostMessageBind;  // "KorvanBind"
extern os::u32 uiPostMessageStsn;  // "KorvanStsn"
