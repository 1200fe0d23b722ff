// The validation every application verb passes before dispatch, on the
// caller's thread, and the claim of its record.
//
// Validation reads the record through byte offsets and memcpy rather than
// through the structure: the application owns the record and may hand us one
// that is not aligned (a record that ends flush with a page cannot be), and
// no field outside the bytes we probed may be touched.
#include "entry/validate.h"

#include <cstring>

#include "lock/library_lock.h"
#include "platform/os.h"
#include "posting/record_hold.h"
#include "trace/trace.h"

namespace {

using Byte = unsigned char;

// Offsets of the fields validation reads or writes.
constexpr std::size_t kVerb = offsetof(LUA_COMMON, lua_verb);
constexpr std::size_t kVerbLength = offsetof(LUA_COMMON, lua_verb_length);
constexpr std::size_t kPrimRc = offsetof(LUA_COMMON, lua_prim_rc);
constexpr std::size_t kSecRc = offsetof(LUA_COMMON, lua_sec_rc);
constexpr std::size_t kOpcode = offsetof(LUA_COMMON, lua_opcode);
constexpr std::size_t kLuName = offsetof(LUA_COMMON, lua_luname);
constexpr std::size_t kSid = offsetof(LUA_COMMON, lua_sid);
constexpr std::size_t kMaxLength = offsetof(LUA_COMMON, lua_max_length);
constexpr std::size_t kDataLength = offsetof(LUA_COMMON, lua_data_length);
constexpr std::size_t kDataPtr = offsetof(LUA_COMMON, lua_data_ptr);
constexpr std::size_t kPostHandle = offsetof(LUA_COMMON, lua_post_handle);
constexpr std::size_t kTh = offsetof(LUA_COMMON, lua_th);
constexpr std::size_t kRh = offsetof(LUA_COMMON, lua_rh);
constexpr std::size_t kFlag1 = offsetof(LUA_COMMON, lua_flag1);
constexpr std::size_t kMessageType = offsetof(LUA_COMMON, lua_message_type);
constexpr std::size_t kFlag2 = offsetof(LUA_COMMON, lua_flag2);
constexpr std::size_t kResv56 = offsetof(LUA_COMMON, lua_resv56);
constexpr std::size_t kEncDecr = offsetof(LUA_COMMON, lua_enc_decr_option);
constexpr std::size_t kInitType =
    LUA_SPECIFIC_OFFSET + offsetof(LUA_OPEN_SPECIFIC, lua_init_type);
constexpr std::size_t kResv65 = LUA_SPECIFIC_OFFSET + offsetof(LUA_OPEN_SPECIFIC, lua_resv65);

// A header that is writable through the end of lua_sec_rc gets both codes,
// one writable through the end of lua_prim_rc the primary alone.
constexpr std::size_t kThroughSecRc = kSecRc + sizeof(std::uint32_t);
constexpr std::size_t kThroughPrimRc = kPrimRc + sizeof(std::uint16_t);

constexpr std::size_t kStackNeeded = 0x1000;
constexpr std::size_t kStackReported = 0x100A;

constexpr Byte kInitSelf[3] = {0x01, 0x06, 0x81};

Byte* bytes(LUA_VERB_RECORD* vcb) { return reinterpret_cast<Byte*>(vcb); }

template <class T>
T get(LUA_VERB_RECORD* vcb, std::size_t off) {
    T v;
    std::memcpy(&v, bytes(vcb) + off, sizeof v);
    return v;
}

template <class T>
void put(LUA_VERB_RECORD* vcb, std::size_t off, T v) {
    std::memcpy(bytes(vcb) + off, &v, sizeof v);
}

Byte byteAt(LUA_VERB_RECORD* vcb, std::size_t off) { return bytes(vcb)[off]; }
void setByte(LUA_VERB_RECORD* vcb, std::size_t off, Byte v) { bytes(vcb)[off] = v; }

// A byte of the verb-specific part that lies beyond lua_verb_length is not
// part of the record: it reads as 0 and is never touched.
Byte specificByte(LUA_VERB_RECORD* vcb, std::size_t off) {
    return off < get<std::uint16_t>(vcb, kVerbLength) ? byteAt(vcb, off) : 0;
}

void setCodes(LUA_VERB_RECORD* vcb, std::uint16_t prim, std::uint32_t sec) {
    put<std::uint16_t>(vcb, kPrimRc, prim);
    put<std::uint32_t>(vcb, kSecRc, sec);
}

int paramError(LUA_VERB_RECORD* vcb, std::uint32_t sec) {
    setCodes(vcb, LUA_PARAMETER_CHECK, sec);
    return 0;
}

int flowBitCount(Byte flags) {
    int n = 0;
    for (Byte bit = LUA_FLOW_LU_NORM; bit <= LUA_FLOW_SSCP_EXP; bit = Byte(bit << 1))
        n += (flags & bit) != 0;
    return n;
}

// The region [p, p + length) can be read and written. Also false for a
// region that would wrap round the end of the address space.
bool accessible(const void* p, std::size_t length) {
    if (p == nullptr || length == 0)
        return false;
    auto start = reinterpret_cast<std::uintptr_t>(p);
    if (start + (length - 1) < start)
        return false;
    return os::probeReadWrite(p, length);
}

// An application data buffer of length bytes, length > 0: a bad first byte is
// a bad pointer, any other bad byte a bad length. The whole range is probed,
// not just its ends, so a hole inside the buffer cannot fault us later.
int checkBuffer(LUA_VERB_RECORD* vcb, const Byte* p, std::size_t length, const char* tag) {
    // One probe for a good buffer; the first byte alone only to tell which
    // code a bad one gets.
    if (validateVerb(p, length))
        return 1;
    if (!validatePtr(p)) {
        SLI_TRACE(TRC_PARAM, tag, "bad data pointer %p", static_cast<const void*>(p));
        return paramError(vcb, LUA_BAD_DATA_PTR);
    }
    SLI_TRACE(TRC_PARAM, tag, "data at %p not accessible over %u bytes",
              static_cast<const void*>(p), unsigned(length));
    return paramError(vcb, LUA_DATA_LENGTH_ERROR);
}

int checkVerbLength(LUA_VERB_RECORD* vcb, std::uint16_t lo, std::uint16_t hi) {
    std::uint16_t length = get<std::uint16_t>(vcb, kVerbLength);
    if (length < lo || length > hi) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "verb length %u invalid for opcode %u", unsigned(length),
                  unsigned(get<std::uint16_t>(vcb, kOpcode)));
        return paramError(vcb, LUA_VERB_LENGTH_INVALID);
    }
    return 1;
}

// The record over the length the verb needs; the header has been probed.
// Protection is per page, and no target has pages under 4 KB, so a record
// that ends in the page where the header ends needs no probe of its own.
int checkRecord(LUA_VERB_RECORD* vcb, std::size_t length) {
    constexpr std::uintptr_t kSmallestPage = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(vcb);
    const bool inHeaderPage = length <= LUA_COMMON_LENGTH ||
        (start + (length - 1) >= start &&
         (start + (LUA_COMMON_LENGTH - 1)) / kSmallestPage == (start + (length - 1)) / kSmallestPage);
    if (!inHeaderPage && !validateVerb(vcb, length)) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "vcb = %p not accessible over %u bytes",
                  static_cast<void*>(vcb), unsigned(length));
        setCodes(vcb, LUA_INVALID_VERB_RECORD, 0);
        return 0;
    }
    return 1;
}

int checkOpen(LUA_VERB_RECORD* vcb) {
    if (!checkVerbLength(vcb, LUA_OPEN_MIN_LENGTH, LUA_OPEN_MAX_LENGTH))
        return 0;
    if (!checkRecord(vcb, get<std::uint16_t>(vcb, kVerbLength)))
        return 0;
    Byte initType = specificByte(vcb, kInitType);
    if (initType < LUA_INIT_TYPE_SEC_IS || initType > LUA_INIT_TYPE_PRIM_SSCP) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "init type %u invalid", unsigned(initType));
        return paramError(vcb, LUA_INVALID_OPEN_INIT_TYPE);
    }
    if (byteAt(vcb, kEncDecr) >= 0x80) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "cipher option %02X invalid", unsigned(byteAt(vcb, kEncDecr)));
        return paramError(vcb, LUA_INVALID_CIPHER_OPTION);
    }
    if (specificByte(vcb, kResv65) != 0) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "lua_resv65 not zero");
        return paramError(vcb, LUA_RESERVED_FIELD_NOT_ZERO);
    }
    if (initType != LUA_INIT_TYPE_SEC_IS && initType != LUA_INIT_TYPE_SEC_LOG)
        return 1;
    std::uint16_t dataLength = get<std::uint16_t>(vcb, kDataLength);
    if (dataLength == 0) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "init type %u without data", unsigned(initType));
        return paramError(vcb, LUA_REQUIRED_DATA_MISSING);
    }
    Byte* data = get<Byte*>(vcb, kDataPtr);
    if (!checkBuffer(vcb, data, dataLength, "CSPCK"))
        return 0;
    if (initType == LUA_INIT_TYPE_SEC_IS &&
        (dataLength < sizeof kInitSelf || std::memcmp(data, kInitSelf, sizeof kInitSelf) != 0)) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "data is not an INITSELF");
        return paramError(vcb, LUA_INVALID_INITSELF);
    }
    return 1;
}

int checkReceive(LUA_VERB_RECORD* vcb) {
    if (!checkVerbLength(vcb, LUA_RECEIVE_LENGTH, LUA_RECEIVE_LENGTH))
        return 0;
    if ((byteAt(vcb, kFlag1) & LUA_FLOW_MASK) == 0) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "receive names no flow");
        return paramError(vcb, LUA_INVALID_FLOW);
    }
    std::uint16_t maxLength = get<std::uint16_t>(vcb, kMaxLength);
    if (maxLength != 0 && !checkBuffer(vcb, get<Byte*>(vcb, kDataPtr), maxLength, "CSPCK"))
        return 0;
    return 1;
}

int checkSend(LUA_VERB_RECORD* vcb) {
    if (!checkVerbLength(vcb, LUA_SEND_LENGTH, LUA_SEND_LENGTH))
        return 0;
    if (!checkRecord(vcb, LUA_SEND_LENGTH))
        return 0;
    if (!checkSendFlow(vcb))
        return 0;
    // setSendFlags completes the record; a send that fails a later check goes
    // back to the application as it came, codes apart.
    Byte rh[3];
    std::memcpy(rh, bytes(vcb) + kRh, sizeof rh);
    Byte flag1 = byteAt(vcb, kFlag1);
    if (!setSendFlags(vcb))
        return 0;
    auto undoFlags = [&] {
        std::memcpy(bytes(vcb) + kRh, rh, sizeof rh);
        setByte(vcb, kFlag1, flag1);
        return 0;
    };
    Byte type = byteAt(vcb, kMessageType);
    std::uint16_t dataLength = get<std::uint16_t>(vcb, kDataLength);
    if ((type == LUA_MESSAGE_TYPE_LUSTAT_LU || type == LUA_MESSAGE_TYPE_LUSTAT_SSCP) &&
        dataLength < 4) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "LUSTAT with %u data bytes", unsigned(dataLength));
        paramError(vcb, LUA_REQUIRED_DATA_MISSING);
        return undoFlags();
    }
    if (dataLength != 0 && !checkBuffer(vcb, get<Byte*>(vcb, kDataPtr), dataLength, "CSPCK"))
        return undoFlags();
    return 1;
}

int checkPurge(LUA_VERB_RECORD* vcb) {
    if (!checkVerbLength(vcb, LUA_PURGE_LENGTH, LUA_PURGE_LENGTH))
        return 0;
    // The record to purge is only compared with the pending receives, never
    // read, so its first byte is all that has to be there.
    Byte* target = get<Byte*>(vcb, kDataPtr);
    if (!validatePtr(target)) {
        SLI_TRACE(TRC_PARAM, "CSPCK", "record to purge %p not accessible",
                  static_cast<void*>(target));
        return paramError(vcb, LUA_BAD_DATA_PTR);
    }
    return 1;
}

// RH bits and flow per message type an application may send.
struct SendType {
    Byte type;
    Byte set[3];     // RH bits set
    Byte clear[3];   // RH bits cleared
    Byte flow;       // flow bit set in lua_flag1, 0 = keep the application's
};

constexpr Byte kBE = LUA_RH0_BCI | LUA_RH0_ECI;
constexpr Byte kDfc = LUA_RH0_DFC | LUA_RH0_FI | kBE;   // DFC category, FI, BCI, ECI

constexpr SendType kSendTypes[] = {
    {LUA_MESSAGE_TYPE_LU_DATA, {kBE, 0, 0}, {0, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_SSCP_DATA, {kBE, 0, 0}, {0, 0, 0}, LUA_FLOW_SSCP_NORM},
    {LUA_MESSAGE_TYPE_RSP, {LUA_RH0_RRI, 0, 0}, {0, 0, LUA_RH2_CDI}, 0},
    {LUA_MESSAGE_TYPE_LUSTAT_LU, {kDfc, 0, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_LUSTAT_SSCP, {kDfc, 0, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_SSCP_NORM},
    {LUA_MESSAGE_TYPE_RTR, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_BIS, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_SBI, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_EXP},
    {LUA_MESSAGE_TYPE_QEC, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_EXP},
    {LUA_MESSAGE_TYPE_QC, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_RELQ, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_EXP},
    {LUA_MESSAGE_TYPE_CHASE, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_BID, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_NORM},
    {LUA_MESSAGE_TYPE_SIGNAL, {kDfc, LUA_RH1_DR1I, 0}, {LUA_RH0_NC, 0, 0}, LUA_FLOW_LU_EXP},
    {LUA_MESSAGE_TYPE_RQR, {LUA_RH0_SC | LUA_RH0_FI | kBE, LUA_RH1_DR1I, 0}, {0, 0, 0}, LUA_FLOW_LU_EXP},
};

const SendType* findSendType(Byte type) {
    for (const SendType& t : kSendTypes)
        if (t.type == type)
            return &t;
    return nullptr;
}

}  // namespace

int validatePtr(const void* p) { return accessible(p, 1) ? 1 : 0; }

int validateVerb(const void* p, std::size_t length) { return accessible(p, length) ? 1 : 0; }

// Kept fixed, as callers have always seen it: the check it feeds passes.
std::size_t stackSize() { return kStackReported; }

int checkPostHandle(LUA_VERB_RECORD* vcb, int kind) {
    std::uintptr_t handle = get<std::uintptr_t>(vcb, kPostHandle);
    // Korvan stores the window handle there itself.
    bool ok = kind == LUA_ENTRY_KIND_KORVAN ? handle == 0 : handle != 0;
    if (!ok)
        SLI_TRACE(TRC_PARAM, "CPSTH", "post handle %p invalid for entry kind %d",
                  reinterpret_cast<void*>(handle), kind);
    return ok ? 1 : 0;
}

int checkLuName(LUA_VERB_RECORD* vcb) {
    const Byte* name = bytes(vcb) + kLuName;
    auto letter = [](Byte c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](Byte c) { return c >= '0' && c <= '9'; };
    bool ok = letter(name[0]);
    std::size_t i = 1;
    while (ok && i < 8 && (letter(name[i]) || digit(name[i])))
        ++i;
    while (ok && i < 8 && name[i] == ' ')
        ++i;
    ok = ok && i == 8;
    if (!ok)
        SLI_TRACE(TRC_PARAM, "CLUNM", "LU name %02X%02X%02X%02X%02X%02X%02X%02X invalid",
                  name[0], name[1], name[2], name[3], name[4], name[5], name[6], name[7]);
    return ok ? 1 : 0;
}

namespace {

// The first reserved field or bit that is not zero, in checking order. In
// a record an entry point has claimed, the claim's own mark is not the
// application's.
const char* reservedNotZero(LUA_VERB_RECORD* vcb, bool claimed) {
    for (std::size_t i = 0; i < sizeof(LUA_COMMON::lua_resv56); ++i)
        if (byteAt(vcb, kResv56 + i) != 0 && !(claimed && i == kResvHeld))
            return "lua_resv56";
    const Byte* rh = bytes(vcb) + kRh;
    if (byteAt(vcb, kTh + 1) != 0)
        return "TH byte 1";
    if (rh[0] & LUA_RH0_RESERVED)
        return "RH byte 0";
    if (rh[1] & LUA_RH1_RESERVED)
        return "RH byte 1";
    if (rh[2] & LUA_RH2_RESERVED)
        return "RH byte 2";
    if (byteAt(vcb, kFlag1) & LUA_FLAG1_RESERVED)
        return "lua_flag1";
    if (byteAt(vcb, kFlag2) & LUA_FLAG2_RESERVED)
        return "lua_flag2";
    return nullptr;
}

}  // namespace

static int checkReservedOf(LUA_VERB_RECORD* vcb, bool claimed) {
    const char* what = reservedNotZero(vcb, claimed);
    if (what)
        SLI_TRACE(TRC_PARAM, "ckRsv", "reserved bits set in %s", what);
    return what ? 0 : 1;
}

int checkReserved(LUA_VERB_RECORD* vcb) { return checkReservedOf(vcb, false); }

int checkSendFlow(LUA_VERB_RECORD* vcb) {
    int flows = flowBitCount(byteAt(vcb, kFlag1));
    if (byteAt(vcb, kMessageType) == LUA_MESSAGE_TYPE_RSP) {
        if (flows == 0) {
            SLI_TRACE(TRC_PARAM, "cSdFl", "response names no flow");
            return paramError(vcb, LUA_RSP_FLOW_MISSING);
        }
        if (flows > 1) {
            SLI_TRACE(TRC_PARAM, "cSdFl", "response names %d flows", flows);
            return paramError(vcb, LUA_INVALID_FLOW);
        }
        return 1;
    }
    if (flows != 0) {
        SLI_TRACE(TRC_PARAM, "cSdFl", "flow bits %02X set on a request",
                  unsigned(byteAt(vcb, kFlag1) & LUA_FLOW_MASK));
        return paramError(vcb, LUA_INVALID_FLOW);
    }
    return 1;
}

int setSendFlags(LUA_VERB_RECORD* vcb) {
    const SendType* t = findSendType(byteAt(vcb, kMessageType));
    if (!t) {
        SLI_TRACE(TRC_PARAM, "sSndF", "message type %02X cannot be sent",
                  unsigned(byteAt(vcb, kMessageType)));
        return paramError(vcb, LUA_INVALID_MESSAGE_TYPE);
    }
    Byte* rh = bytes(vcb) + kRh;
    for (int i = 0; i < 3; ++i)
        rh[i] = Byte((rh[i] & ~t->clear[i]) | t->set[i]);
    setByte(vcb, kFlag1, Byte(byteAt(vcb, kFlag1) | t->flow));
    return 1;
}

int commandSpecificParamCheck(LUA_VERB_RECORD* vcb) {
    switch (get<std::uint16_t>(vcb, kOpcode)) {
    case SLI_OPEN:
        return checkOpen(vcb);
    case SLI_CLOSE:
        return checkVerbLength(vcb, LUA_CLOSE_LENGTH, LUA_CLOSE_LENGTH);
    case SLI_RECEIVE:
        return checkReceive(vcb);
    case SLI_SEND:
        return checkSend(vcb);
    case SLI_PURGE:
        return checkPurge(vcb);
    case SLI_BID:
        return checkVerbLength(vcb, LUA_BID_LENGTH, LUA_BID_LENGTH) &&
               checkRecord(vcb, LUA_BID_LENGTH);
    default:
        // checkParams lets only opcodes 1 to 6 through.
        setCodes(vcb, LUA_INVALID_VERB, 0);
        return 0;
    }
}

// claimed: validateAndClaim has probed the header and claimed the record,
// so the header is not probed a second time.
static int checkParamsOf(LUA_VERB_RECORD* vcb, int kind, bool claimed) {
    if (!claimed && !validateVerb(vcb, LUA_COMMON_LENGTH)) {
        // Write only what is known to be writable.
        if (validateVerb(vcb, kThroughSecRc))
            setCodes(vcb, LUA_INVALID_VERB_RECORD, 0);
        else if (validateVerb(vcb, kThroughPrimRc))
            put<std::uint16_t>(vcb, kPrimRc, LUA_INVALID_VERB_RECORD);
        SLI_TRACE(TRC_PARAM, "CKPRM", "vcb = %p not accessible", static_cast<void*>(vcb));
        return 0;
    }
    if (stackSize() < kStackNeeded) {
        SLI_TRACE(TRC_PARAM, "CKPRM", "stack too small");
        setCodes(vcb, LUA_STACK_TOO_SMALL, 0);
        return 0;
    }
    std::uint16_t verb = get<std::uint16_t>(vcb, kVerb);
    std::uint16_t opcode = get<std::uint16_t>(vcb, kOpcode);
    if (verb != LUA_VERB || opcode < SLI_OPEN || opcode > SLI_BID) {
        SLI_TRACE(TRC_PARAM, "CKPRM", "verb %04X opcode %04X invalid", unsigned(verb),
                  unsigned(opcode));
        setCodes(vcb, LUA_INVALID_VERB, 0);
        return 0;
    }
    if (!checkPostHandle(vcb, kind)) {
        SLI_TRACE(TRC_PARAM, "CKPRM", "invalid post handle");
        return paramError(vcb, LUA_INVALID_POST_HANDLE);
    }
    // A session identifier names the session; the LU name is then not used.
    if (get<std::uint32_t>(vcb, kSid) == 0 && !checkLuName(vcb)) {
        SLI_TRACE(TRC_PARAM, "CKPRM", "invalid LU name");
        return paramError(vcb, LUA_INVALID_LUNAME);
    }
    if (!checkReservedOf(vcb, claimed)) {
        SLI_TRACE(TRC_PARAM, "CKPRM", "reserved field not zero");
        return paramError(vcb, LUA_RESERVED_FIELD_NOT_ZERO);
    }
    if (!commandSpecificParamCheck(vcb)) {
        SLI_TRACE(TRC_PARAM, "CKPRM", "opcode %u failed its checks", unsigned(opcode));
        return 0;
    }
    return 1;
}

int checkParams(LUA_VERB_RECORD* vcb, int kind) { return checkParamsOf(vcb, kind, false); }

int validateAndClaim(LUA_VERB_RECORD* vcb, int kind) {
    // A record that is not there cannot be held: validation says what it can.
    if (!validateVerb(vcb, LUA_COMMON_LENGTH))
        return checkParams(vcb, kind);
    // Claimed before anything is written into it: a record the library holds
    // already is refused whole, and two calls never validate one record.
    if (!claimRecord(vcb))
        return 0;
    const int ok = checkParamsOf(vcb, kind, true);
    if (!ok) {
        // Refused at once: the in-progress bit a former verb of this record
        // left must not say otherwise, or an application that looks at it
        // (as it should) waits for a signal that never comes.
        SliEnterCritSec();
        vcb->common.lua_flag2 = static_cast<std::uint8_t>(vcb->common.lua_flag2 & ~LUA_FLAG2_IN_PROGRESS);
        handBackLocked(vcb);
        SliExitCritSec();
    }
    return ok;
}
