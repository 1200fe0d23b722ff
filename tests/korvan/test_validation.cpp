// Validation of application verb records (checkParams and its helpers) and
// the SLI / SLI_CALL entry points.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvan/korvan.h>

#include "entry/validate.h"
#include "peltrane/peltrane_capture.h"
#include "entry/library_load.h"
#include "trace/trace.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using Byte = unsigned char;
using Mutate = std::function<void(LUA_VERB_RECORD&)>;

// ---- guarded memory ---------------------------------------------------------

// A run of pages, each readable and writable until made otherwise, so that a
// record or buffer can be laid against memory that faults.
class Pages {
public:
    // Protection can only be changed a whole page at a time, so the page size is asked of the
    // system and the block is a whole number of pages. The size varies between machines, and tests
    // must work from size() rather than assume 4096.
    explicit Pages(std::size_t count) : count_(count) {
#if defined(_WIN32)
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        size_ = si.dwPageSize;
        base_ = static_cast<Byte*>(
            VirtualAlloc(nullptr, count * size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
        size_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, count * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        // mmap reports failure with MAP_FAILED, not with null. Turning it into null here lets the
        // one check below serve both platforms.
        base_ = p == MAP_FAILED ? nullptr : static_cast<Byte*>(p);
#endif
        // Throwing from the constructor means the destructor does not run, which is right because
        // nothing was mapped.
        if (base_ == nullptr)
            throw std::runtime_error("cannot map test pages");
        // A known fill makes a stray write visible: NullOrUnmappedRecordIsNotWritten later reads a
        // page back and expects 0xA5 in each byte.
        std::memset(base_, 0xA5, count * size_);
    }
    // Release works whatever protection the pages were left with, so a test need not make them
    // accessible again first. VirtualFree with MEM_RELEASE demands a size of 0, while munmap needs
    // the full length, which is why the page count is kept.
    ~Pages() {
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, count_ * size_);
#endif
    }
    // The object owns the mapping. A copy would hold the same base address and release it a second
    // time.
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;

    enum Access { None, ReadOnly, ReadWrite };
    // Changes a single page and leaves its neighbours alone. The index is not checked against the
    // count, so the caller must stay within the block. A refusal by the system throws, because a
    // test that went on with a page it wrongly took to be guarded would prove nothing.
    void protect(std::size_t page, Access a) {
#if defined(_WIN32)
        DWORD prot = a == None ? PAGE_NOACCESS : a == ReadOnly ? PAGE_READONLY : PAGE_READWRITE;
        // VirtualProtect fails if it is given no place to store the previous protection, so the
        // variable is needed although its value is not used.
        DWORD old;
        if (!VirtualProtect(base_ + page * size_, size_, prot, &old))
            throw std::runtime_error("VirtualProtect failed");
#else
        int prot = a == None ? PROT_NONE : a == ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE;
        if (mprotect(base_ + page * size_, size_, prot) != 0)
            throw std::runtime_error("mprotect failed");
#endif
    }
    // Plain address arithmetic, valid for a guarded page too since nothing is read. The usual
    // idiom is page(1) - n with page 1 inaccessible: n bytes then end flush with the last usable
    // byte, and touching the next one faults.
    Byte* page(std::size_t i) const { return base_ + i * size_; }
    std::size_t size() const { return size_; }

private:
    std::size_t count_;
    std::size_t size_ = 0;
    Byte* base_ = nullptr;
};

// Records laid at arbitrary addresses need not be aligned: they are copied
// in and out, never used in place by the test.
void place(Byte* at, const LUA_VERB_RECORD& r, std::size_t length) { std::memcpy(at, &r, length); }

// Only relabels the address for a call into the library. The result may be unaligned, unmapped or
// read-only, so tests must not dereference it themselves; they read codes back with memcpy from
// the byte address.
LUA_VERB_RECORD* at(Byte* p) { return reinterpret_cast<LUA_VERB_RECORD*>(p); }

// ---- records that pass --------------------------------------------------------

std::vector<Byte> g_data(256, 0x5A);                   // a data buffer that is there
// Data that an SLI_OPEN of type LUA_INIT_TYPE_SEC_IS is accepted with. The table shows that the
// content matters: changing the byte at index 2 to 0x80, or giving a length of 2, yields
// LUA_INVALID_INITSELF.
const Byte kInitSelf[] = {0x01, 0x06, 0x81, 0x00, 0x01};

// Builds a record that gets past the checks shared by the verbs when it is issued as entry kind 0
// or 1. Kind 2 refuses it until the post handle is cleared, because that kind requires a zero
// handle where the other two require a nonzero one.
LUA_VERB_RECORD common(std::uint16_t opcode, std::uint16_t length) {
    LUA_VERB_RECORD r;
    // Zeroes the whole record, not just the length the verb declares. Reserved fields must be zero
    // to pass, and the byte-by-byte comparisons run over sizeof the record, so no byte may be left
    // indeterminate.
    std::memset(&r, 0, sizeof r);
    r.common.lua_verb = LUA_VERB;
    r.common.lua_verb_length = length;
    r.common.lua_opcode = opcode;
    r.common.lua_correlator = 0x12345678;
    std::memcpy(r.common.lua_luname, "LUA00001", 8);
    r.common.lua_post_handle = 0x1234;
    return r;
}

// The two SEC types need data, so for these the function also overwrites the start of the shared
// g_data and points the record at it. Such a record therefore depends on g_data staying unaltered
// until it is checked. Any other type, including the invalid 0 and 5 used in the table, gets a
// null pointer and a zero length.
LUA_VERB_RECORD openRec(unsigned char initType = LUA_INIT_TYPE_PRIM) {
    LUA_VERB_RECORD r = common(SLI_OPEN, LUA_OPEN_MAX_LENGTH);
    r.specific.open.lua_init_type = initType;
    if (initType == LUA_INIT_TYPE_SEC_IS || initType == LUA_INIT_TYPE_SEC_LOG) {
        std::memcpy(g_data.data(), kInitSelf, sizeof kInitSelf);
        r.common.lua_data_ptr = g_data.data();
        r.common.lua_data_length = sizeof kInitSelf;
    }
    return r;
}
LUA_VERB_RECORD closeRec() { return common(SLI_CLOSE, LUA_CLOSE_LENGTH); }
// At least one flow flag must be set, or the receive is refused with LUA_INVALID_FLOW. The size of
// the buffer goes in lua_max_length, not in lua_data_length as it does for a send.
LUA_VERB_RECORD receiveRec() {
    LUA_VERB_RECORD r = common(SLI_RECEIVE, LUA_RECEIVE_LENGTH);
    r.common.lua_flag1 = LUA_FLOW_LU_NORM | LUA_FLOW_SSCP_NORM;
    r.common.lua_max_length = std::uint16_t(g_data.size());
    r.common.lua_data_ptr = g_data.data();
    return r;
}
// Makes a send of 10 bytes from g_data. The type is not checked here, so the table can also build
// sends that must be refused, such as LUA_MESSAGE_TYPE_BIND.
LUA_VERB_RECORD sendRec(unsigned char type = LUA_MESSAGE_TYPE_LU_DATA) {
    LUA_VERB_RECORD r = common(SLI_SEND, LUA_SEND_LENGTH);
    r.common.lua_message_type = type;
    r.common.lua_data_ptr = g_data.data();
    r.common.lua_data_length = 10;
    // A response is the one type that must name its flow, and exactly one: none gives
    // LUA_RSP_FLOW_MISSING and two give LUA_INVALID_FLOW. Other types must arrive with no flow
    // flag, since setSendFlags chooses it for them.
    if (type == LUA_MESSAGE_TYPE_RSP)
        r.common.lua_flag1 = LUA_FLOW_LU_EXP;
    return r;
}
// A purge record carries the address of another record in its data pointer. This one has static
// storage so that the address stays good after purgeRec returns.
LUA_VERB_RECORD g_purgeTarget = common(SLI_RECEIVE, LUA_RECEIVE_LENGTH);
LUA_VERB_RECORD purgeRec() {
    LUA_VERB_RECORD r = common(SLI_PURGE, LUA_PURGE_LENGTH);
    r.common.lua_data_ptr = reinterpret_cast<unsigned char*>(&g_purgeTarget);
    return r;
}
// A bid needs more than the common header: with lua_verb_length set to LUA_COMMON_LENGTH it is
// refused (bid_length_68).
LUA_VERB_RECORD bidRec() { return common(SLI_BID, LUA_BID_LENGTH); }

// Taking an array of exactly nine characters makes the compiler reject a literal that is not eight
// characters long, so names must be written out with their trailing blanks. The closing NUL is not
// copied, because the field has no room for it.
void setName(LUA_VERB_RECORD& r, const char (&name)[9]) {
    std::memcpy(r.common.lua_luname, name, 8);
}

// Every byte but the two return codes.
void expectUnchangedButCodes(const LUA_VERB_RECORD& before, const LUA_VERB_RECORD& after,
                             std::size_t length) {
    // Compares raw bytes rather than fields, so that changes in reserved bytes and in the part
    // specific to the verb are noticed as well.
    const Byte* b = reinterpret_cast<const Byte*>(&before);
    const Byte* a = reinterpret_cast<const Byte*>(&after);
    // Offsets taken in LUA_COMMON serve as offsets in the whole record because the common header
    // stands at its start.
    const std::size_t prim = offsetof(LUA_COMMON, lua_prim_rc);
    const std::size_t sec = offsetof(LUA_COMMON, lua_sec_rc);
    for (std::size_t i = 0; i < length; ++i) {
        // Skips the 2 bytes of the primary code and the 4 bytes of the secondary code. Callers
        // check those separately.
        if ((i >= prim && i < prim + 2) || (i >= sec && i < sec + 4))
            continue;
        // An EXPECT rather than an ASSERT, so one run lists each byte that changed and not just
        // the first.
        EXPECT_EQ(b[i], a[i]) << "byte " << i << " changed";
    }
}

// ---- the table of checks ----------------------------------------------------

struct Case {
    // Becomes part of the googletest name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    // A function and not a finished record, because building some records also writes g_data. That
    // has to happen just before the check, not when the table is put together.
    std::function<LUA_VERB_RECORD()> make;
    Mutate mutate;
    // Entry kind as passed to checkParams: 0 for SLI, 1 for SLI_CALL, 2 for the Korvan entry. In
    // these cases it decides whether the post handle has to be nonzero (0 and 1) or zero (2).
    int kind;
    std::uint16_t prim;      // 0: the record passes
    // Compared only when prim is nonzero. It is 0 in the rows that expect LUA_INVALID_VERB, which
    // also shows that the secondary code is cleared and not left as it was.
    std::uint32_t sec;
};

// Failures name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Stands for "no change". An empty std::function would throw when called, and the tests call the
// mutation without testing it first.
const Mutate none = [](LUA_VERB_RECORD&) {};

// The rows follow the order in which checkParams makes its checks: verb and opcode, post handle,
// LU name, reserved fields, record length, then what is particular to the verb. The "first_" rows
// break two rules at once and pin that order, so moving a check in the library changes the codes
// they expect.
std::vector<Case> cases() {
    constexpr std::uint16_t P = LUA_PARAMETER_CHECK;
    Byte* const nowhere = nullptr;   // never probed by these verbs
    return {
        // records that pass, one per verb and entry kind
        {"open_prim", [] { return openRec(); }, none, 0, 0, 0},
        {"open_initself", [] { return openRec(LUA_INIT_TYPE_SEC_IS); }, none, 1, 0, 0},
        {"open_logon_any_data", [] { return openRec(LUA_INIT_TYPE_SEC_LOG); },
         [](auto& r) { g_data[0] = 0xFF; r.common.lua_data_length = 1; }, 0, 0, 0},
        {"open_sscp_access", [] { return openRec(LUA_INIT_TYPE_PRIM_SSCP); }, none, 0, 0, 0},
        {"open_prim_data_not_examined", [] { return openRec(); },
         [=](auto& r) { r.common.lua_data_ptr = nowhere;
                        // 500 bytes at a null address pass for this init type. The same null
                        // pointer in a LUA_INIT_TYPE_SEC_IS open is refused with LUA_BAD_DATA_PTR.
                        r.common.lua_data_length = 500; }, 0, 0, 0},
        {"open_cipher_7F", [] { return openRec(); },
         [](auto& r) { r.common.lua_enc_decr_option = 0x7F; }, 0, 0, 0},
        {"close", closeRec, none, 0, 0, 0},
        {"close_korvan", closeRec, [](auto& r) { r.common.lua_post_handle = 0; }, 2, 0, 0},
        {"receive", receiveRec, none, 1, 0, 0},
        {"receive_no_buffer_any_ptr", receiveRec,
         [=](auto& r) { r.common.lua_max_length = 0; r.common.lua_data_ptr = nowhere; },
         0, 0, 0},
        {"send", [] { return sendRec(); }, none, 0, 0, 0},
        {"send_no_data_any_ptr", [] { return sendRec(); },
         [=](auto& r) { r.common.lua_data_length = 0; r.common.lua_data_ptr = nowhere; },
         0, 0, 0},
        {"send_rsp_lu_exp", [] { return sendRec(LUA_MESSAGE_TYPE_RSP); }, none, 0, 0, 0},
        {"send_lustat_4", [] { return sendRec(LUA_MESSAGE_TYPE_LUSTAT_LU); },
         [](auto& r) { r.common.lua_data_length = 4; }, 0, 0, 0},
        {"purge", purgeRec, none, 0, 0, 0},
        {"bid", bidRec, none, 0, 0, 0},
        {"name_A_and_blanks", closeRec, [](auto& r) { setName(r, "A       "); }, 0, 0, 0},
        {"name_lower_case", closeRec, [](auto& r) { setName(r, "lu0a    "); }, 0, 0, 0},
        {"name_eight_no_blank", closeRec, [](auto& r) { setName(r, "ABCDEFG1"); }, 0, 0, 0},
        {"name_not_examined_with_sid", closeRec,
         [](auto& r) { setName(r, "1 @ x   "); r.common.lua_sid = 7; }, 0, 0, 0},

        // step 3: verb and opcode
        {"verb_53", closeRec, [](auto& r) { r.common.lua_verb = 0x0053; }, 0, LUA_INVALID_VERB, 0},
        {"opcode_0", closeRec, [](auto& r) { r.common.lua_opcode = 0; }, 0, LUA_INVALID_VERB, 0},
        {"opcode_7", closeRec, [](auto& r) { r.common.lua_opcode = 7; }, 0, LUA_INVALID_VERB, 0},
        {"opcode_rui", closeRec, [](auto& r) { r.common.lua_opcode = RUI_INIT; }, 0,
         LUA_INVALID_VERB, 0},
        // step 4: post handle
        {"sli_handle_0", closeRec, [](auto& r) { r.common.lua_post_handle = 0; }, 0, P,
         LUA_INVALID_POST_HANDLE},
        {"sli_call_handle_0", closeRec, [](auto& r) { r.common.lua_post_handle = 0; }, 1, P,
         LUA_INVALID_POST_HANDLE},
        {"korvan_handle_set", closeRec, none, 2, P, LUA_INVALID_POST_HANDLE},
        // step 5: LU name
        {"name_starts_with_digit", closeRec, [](auto& r) { setName(r, "1LU     "); }, 0, P,
         LUA_INVALID_LUNAME},
        {"name_blank_inside", closeRec, [](auto& r) { setName(r, "AB CD   "); }, 0, P,
         LUA_INVALID_LUNAME},
        {"name_national_char", closeRec, [](auto& r) { setName(r, "LU@1    "); }, 0, P,
         LUA_INVALID_LUNAME},
        {"name_all_blank", closeRec, [](auto& r) { setName(r, "        "); }, 0, P,
         LUA_INVALID_LUNAME},
        {"name_nul_padded", closeRec, [](auto& r) { std::memcpy(r.common.lua_luname, "LU1\0\0\0\0", 8); },
         0, P, LUA_INVALID_LUNAME},
        // step 6: reserved fields
        {"resv56_byte0", closeRec, [](auto& r) { r.common.lua_resv56[0] = 1; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"resv56_byte6", closeRec, [](auto& r) { r.common.lua_resv56[6] = 0x80; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"th_byte1", closeRec, [](auto& r) { r.common.lua_th[1] = 1; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"rh0_10", closeRec, [](auto& r) { r.common.lua_rh[0] = 0x10; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"rh1_40", closeRec, [](auto& r) { r.common.lua_rh[1] = 0x40; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"rh1_04", closeRec, [](auto& r) { r.common.lua_rh[1] = 0x04; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"rh2_10", closeRec, [](auto& r) { r.common.lua_rh[2] = 0x10; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"rh2_01", closeRec, [](auto& r) { r.common.lua_rh[2] = 0x01; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"flag1_40", closeRec, [](auto& r) { r.common.lua_flag1 = 0x40; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"flag2_10", closeRec, [](auto& r) { r.common.lua_flag2 = 0x10; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"flag2_20", closeRec, [](auto& r) { r.common.lua_flag2 = 0x20; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"rh_allowed_bits_pass", closeRec,
         [](auto& r) { r.common.lua_rh[0] = 0xEF; r.common.lua_rh[1] = 0xB3; r.common.lua_rh[2] = 0xEE;
                       // Each value sets all the bits that may be used at once. 0xEF leaves out
                       // 0x10, 0xB3 leaves out 0x40, 0x08 and 0x04, 0xEE leaves out 0x10 and 0x01,
                       // and 0xCF in lua_flag2 leaves out 0x20 and 0x10. The rows above set
                       // left-out bits one at a time and expect a refusal.
                       r.common.lua_flag2 = 0xCF; }, 0, 0, 0},

        // the first failing check is the one reported
        {"first_verb_then_handle", closeRec,
         [](auto& r) { r.common.lua_verb = 0; r.common.lua_post_handle = 0; }, 0, LUA_INVALID_VERB, 0},
        {"first_handle_then_name", closeRec,
         [](auto& r) { r.common.lua_post_handle = 0; setName(r, "9       "); }, 0, P,
         LUA_INVALID_POST_HANDLE},
        {"first_name_then_reserved", closeRec,
         [](auto& r) { setName(r, "9       "); r.common.lua_flag1 = 0x40; }, 0, P, LUA_INVALID_LUNAME},
        {"first_reserved_then_length", closeRec,
         [](auto& r) { r.common.lua_th[1] = 1; r.common.lua_verb_length = 1; }, 0, P,
         LUA_RESERVED_FIELD_NOT_ZERO},
        {"first_length_then_init_type", [] { return openRec(); },
         [](auto& r) { r.common.lua_verb_length = 300; r.specific.open.lua_init_type = 9; }, 0, P,
         LUA_VERB_LENGTH_INVALID},

        // SLI_OPEN
        {"open_length_short", [] { return openRec(); },
         [](auto& r) { r.common.lua_verb_length = LUA_OPEN_MIN_LENGTH - 1; }, 0, P,
         LUA_VERB_LENGTH_INVALID},
        {"open_length_long", [] { return openRec(); },
         [](auto& r) { r.common.lua_verb_length = LUA_OPEN_MAX_LENGTH + 1; }, 0, P,
         LUA_VERB_LENGTH_INVALID},
        // A record of the common header alone carries no init type.
        {"open_header_only", [] { return openRec(); },
         [](auto& r) { r.common.lua_verb_length = LUA_OPEN_MIN_LENGTH; }, 0, P,
         LUA_INVALID_OPEN_INIT_TYPE},
        {"open_init_type_0", [] { return openRec(0); }, none, 0, P, LUA_INVALID_OPEN_INIT_TYPE},
        {"open_init_type_5", [] { return openRec(5); }, none, 0, P, LUA_INVALID_OPEN_INIT_TYPE},
        {"open_cipher_80", [] { return openRec(); },
         [](auto& r) { r.common.lua_enc_decr_option = 0x80; }, 0, P, LUA_INVALID_CIPHER_OPTION},
        {"open_resv65", [] { return openRec(); },
         [](auto& r) { r.specific.open.lua_resv65 = 1; }, 0, P, LUA_RESERVED_FIELD_NOT_ZERO},
        {"open_initself_no_data", [] { return openRec(LUA_INIT_TYPE_SEC_IS); },
         [](auto& r) { r.common.lua_data_length = 0; }, 0, P, LUA_REQUIRED_DATA_MISSING},
        {"open_logon_no_data", [] { return openRec(LUA_INIT_TYPE_SEC_LOG); },
         [](auto& r) { r.common.lua_data_length = 0; }, 0, P, LUA_REQUIRED_DATA_MISSING},
        {"open_initself_null_ptr", [] { return openRec(LUA_INIT_TYPE_SEC_IS); },
         [](auto& r) { r.common.lua_data_ptr = nullptr; }, 0, P, LUA_BAD_DATA_PTR},
        {"open_initself_wrong_code", [] { return openRec(LUA_INIT_TYPE_SEC_IS); },
         [](auto&) { g_data[2] = 0x80; }, 0, P, LUA_INVALID_INITSELF},
        {"open_initself_two_bytes", [] { return openRec(LUA_INIT_TYPE_SEC_IS); },
         [](auto& r) { r.common.lua_data_length = 2; }, 0, P, LUA_INVALID_INITSELF},

        // SLI_CLOSE, SLI_RECEIVE, SLI_PURGE, SLI_BID
        {"close_length", closeRec, [](auto& r) { r.common.lua_verb_length = LUA_CLOSE_LENGTH + 1; },
         0, P, LUA_VERB_LENGTH_INVALID},
        {"receive_length", receiveRec, [](auto& r) { r.common.lua_verb_length = LUA_SEND_LENGTH; },
         0, P, LUA_VERB_LENGTH_INVALID},
        {"receive_no_flow", receiveRec, [](auto& r) { r.common.lua_flag1 = LUA_FLAG1_NOWAIT; }, 0, P,
         LUA_INVALID_FLOW},
        {"receive_null_buffer", receiveRec, [](auto& r) { r.common.lua_data_ptr = nullptr; }, 0, P,
         LUA_BAD_DATA_PTR},
        {"purge_length", purgeRec, [](auto& r) { r.common.lua_verb_length = LUA_PURGE_LENGTH - 1; },
         0, P, LUA_VERB_LENGTH_INVALID},
        {"purge_null_target", purgeRec, [](auto& r) { r.common.lua_data_ptr = nullptr; }, 0, P,
         LUA_BAD_DATA_PTR},
        {"bid_length_68", bidRec, [](auto& r) { r.common.lua_verb_length = LUA_COMMON_LENGTH; }, 0, P,
         LUA_VERB_LENGTH_INVALID},

        // SLI_SEND
        {"send_length", [] { return sendRec(); },
         [](auto& r) { r.common.lua_verb_length = LUA_COMMON_LENGTH; }, 0, P, LUA_VERB_LENGTH_INVALID},
        {"send_rsp_no_flow", [] { return sendRec(LUA_MESSAGE_TYPE_RSP); },
         [](auto& r) { r.common.lua_flag1 = 0; }, 0, P, LUA_RSP_FLOW_MISSING},
        {"send_rsp_two_flows", [] { return sendRec(LUA_MESSAGE_TYPE_RSP); },
         [](auto& r) { r.common.lua_flag1 = LUA_FLOW_LU_EXP | LUA_FLOW_SSCP_EXP; }, 0, P,
         LUA_INVALID_FLOW},
        {"send_data_with_flow", [] { return sendRec(); },
         [](auto& r) { r.common.lua_flag1 = LUA_FLOW_SSCP_EXP; }, 0, P, LUA_INVALID_FLOW},
        {"send_cancel", [] { return sendRec(LUA_MESSAGE_TYPE_CANCEL); }, none, 0, P,
         LUA_INVALID_MESSAGE_TYPE},
        {"send_bind", [] { return sendRec(LUA_MESSAGE_TYPE_BIND); }, none, 0, P,
         LUA_INVALID_MESSAGE_TYPE},
        {"send_flow_checked_before_type", [] { return sendRec(LUA_MESSAGE_TYPE_CANCEL); },
         [](auto& r) { r.common.lua_flag1 = LUA_FLOW_LU_NORM; }, 0, P, LUA_INVALID_FLOW},
        // After setSendFlags has completed the RH: still returned as it came.
        {"send_lustat_lu_3", [] { return sendRec(LUA_MESSAGE_TYPE_LUSTAT_LU); },
         [](auto& r) { r.common.lua_data_length = 3; }, 0, P, LUA_REQUIRED_DATA_MISSING},
        {"send_lustat_sscp_0", [] { return sendRec(LUA_MESSAGE_TYPE_LUSTAT_SSCP); },
         [](auto& r) { r.common.lua_data_length = 0; }, 0, P, LUA_REQUIRED_DATA_MISSING},
        {"send_null_data", [] { return sendRec(); }, [](auto& r) { r.common.lua_data_ptr = nullptr; },
         0, P, LUA_BAD_DATA_PTR},
    };
}

// Runs one test for each row of cases().
class CheckTable : public ::testing::TestWithParam<Case> {};

// Builds the record, applies the mutation, plants marker codes, takes a copy and only then calls
// checkParams, so that any difference from the copy is the work of the call. A row with prim 0
// must leave the markers standing; any other row must replace both.
TEST_P(CheckTable, CodesAndOtherwiseUnchanged) {
    const Case& c = GetParam();
    // Some mutations write into g_data itself (open_logon_any_data, open_initself_wrong_code).
    // Restoring the start of the buffer keeps one case from affecting the next, whatever order
    // they run in.
    std::memcpy(g_data.data(), kInitSelf, sizeof kInitSelf);
    LUA_VERB_RECORD r = c.make();
    c.mutate(r);
    r.common.lua_prim_rc = 0xBEEF;      // checkParams writes codes only on failure
    r.common.lua_sec_rc = 0xDEADBEEF;
    // Must come after the mutation and the marker codes, or these would show up as changes made by
    // checkParams.
    LUA_VERB_RECORD before = r;

    int ok = checkParams(&r, c.kind);

    if (c.prim == 0) {
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(r.common.lua_prim_rc, 0xBEEF);
        EXPECT_EQ(r.common.lua_sec_rc, 0xDEADBEEFu);
        // A send that passes is left out because checkParams completes its RH and flow flag in
        // place. A send that fails is compared below like any other verb, so whatever was filled
        // in before the failure has to be undone.
        if (r.common.lua_opcode != SLI_SEND)
            expectUnchangedButCodes(before, r, sizeof r);
    } else {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(r.common.lua_prim_rc, c.prim);
        EXPECT_EQ(r.common.lua_sec_rc, c.sec);
        expectUnchangedButCodes(before, r, sizeof r);
    }
}

// Names each test after its row, for example
// Validation/CheckTable.CodesAndOtherwiseUnchanged/verb_53, so a single case can be picked with a
// filter.
INSTANTIATE_TEST_SUITE_P(Validation, CheckTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- setSendFlags -------------------------------------------------------------

struct FlagCase {
    Byte type;
    // Zero except for the response row, since a response is the type whose flow comes from the
    // caller.
    Byte flagIn;
    Byte rh[3];      // after; the RH in is 20 02 28 (NC, QRI, CDI+CSI)
    Byte flagOut;
};

// One test for each message type that setSendFlags knows in the table below.
class SendFlags : public ::testing::TestWithParam<FlagCase> {};

// Calls setSendFlags directly, so the length and data checks of checkParams play no part. A LUSTAT
// row would pass here even with too little data.
TEST_P(SendFlags, RhBitsAndFlow) {
    const FlagCase& c = GetParam();
    LUA_VERB_RECORD r = sendRec(c.type);
    r.common.lua_flag1 = c.flagIn;
    // The three RH bytes start with bits already set, so the rows can tell bits that are kept from
    // bits that are replaced or cleared. Starting from zero, a wrongly cleared bit would go
    // unnoticed.
    r.common.lua_rh[0] = 0x20;
    r.common.lua_rh[1] = 0x02;
    r.common.lua_rh[2] = 0x28;
    // Stops the test on failure, because the RH and flow of a refused record say nothing about the
    // mapping.
    ASSERT_EQ(setSendFlags(&r), 1);
    EXPECT_EQ(r.common.lua_rh[0], c.rh[0]);
    EXPECT_EQ(r.common.lua_rh[1], c.rh[1]);
    EXPECT_EQ(r.common.lua_rh[2], c.rh[2]);
    EXPECT_EQ(r.common.lua_flag1, c.flagOut);
}

// Reading a row: for data, 20 becomes 23, so the 20 stays and 03 is added. For a response, 20
// becomes A0 and the third byte drops from 28 to 08. For RTR, 20 becomes 4B, so the old category
// is replaced, and the second byte goes from 02 to 82. The last value is the flow chosen: 01 or 02
// for the LU types, 04 for the two SSCP types, and the caller's own 08 for the response.
INSTANTIATE_TEST_SUITE_P(
    Validation, SendFlags,
    ::testing::Values(
        FlagCase{0x01, 0x00, {0x23, 0x02, 0x28}, 0x01},   // LU_DATA: category kept
        FlagCase{0x11, 0x00, {0x23, 0x02, 0x28}, 0x04},   // SSCP_DATA
        FlagCase{0x02, 0x08, {0xA0, 0x02, 0x08}, 0x08},   // RSP: RRI, CDI cleared, flow kept
        FlagCase{0x04, 0x00, {0x4B, 0x02, 0x28}, 0x01},   // LUSTAT_LU
        FlagCase{0x14, 0x00, {0x4B, 0x02, 0x28}, 0x04},   // LUSTAT_SSCP
        FlagCase{0x05, 0x00, {0x4B, 0x82, 0x28}, 0x01},   // RTR
        FlagCase{0x70, 0x00, {0x4B, 0x82, 0x28}, 0x01},   // BIS
        FlagCase{0x71, 0x00, {0x4B, 0x82, 0x28}, 0x02},   // SBI
        FlagCase{0x80, 0x00, {0x4B, 0x82, 0x28}, 0x02},   // QEC
        FlagCase{0x81, 0x00, {0x4B, 0x82, 0x28}, 0x01},   // QC
        FlagCase{0x82, 0x00, {0x4B, 0x82, 0x28}, 0x02},   // RELQ
        FlagCase{0x84, 0x00, {0x4B, 0x82, 0x28}, 0x01},   // CHASE
        FlagCase{0xC8, 0x00, {0x4B, 0x82, 0x28}, 0x01},   // BID
        FlagCase{0xC9, 0x00, {0x4B, 0x82, 0x28}, 0x02},   // SIGNAL
        FlagCase{0xA3, 0x00, {0x6B, 0x82, 0x28}, 0x02}),  // RQR: SC, FI, BCI, ECI, DR1I
    [](const auto& info) {
        // Exactly large enough: "type_" takes five characters, the two hex digits make seven, and
        // the NUL fills the eighth. Type 0xA3 becomes type_A3.
        char name[8];
        std::snprintf(name, sizeof name, "type_%02X", unsigned(info.param.type));
        return std::string(name);
    });

// An ordinary TEST under the same name as the parameterised class. The two do not clash, because
// the parameterised tests are registered under the Validation/ prefix.
TEST(SendFlags, UnknownTypeChangesNothingButCodes) {
    // Values absent from the table above. 0x03 and 0x83 lie between accepted neighbours (0x02 and
    // 0x04, 0x82 and 0x84), so a range test in place of an exact match would be caught.
    for (Byte type : {Byte(0x00), Byte(0x03), Byte(0x31), Byte(0x83), Byte(0xA0), Byte(0xFF)}) {
        LUA_VERB_RECORD r = sendRec(type);
        // A nonzero RH byte makes it visible if setSendFlags were to clear or fill in the RH
        // before finding the type unknown.
        r.common.lua_rh[0] = 0x20;
        LUA_VERB_RECORD before = r;
        // The type is printed as an int because an unsigned char would come out as a character.
        EXPECT_EQ(setSendFlags(&r), 0) << int(type);
        EXPECT_EQ(r.common.lua_prim_rc, LUA_PARAMETER_CHECK);
        EXPECT_EQ(r.common.lua_sec_rc, LUA_INVALID_MESSAGE_TYPE);
        expectUnchangedButCodes(before, r, sizeof r);
    }
}

TEST(SendFlags, ValidSendIsCompletedByCheckParams) {
    // sendRec leaves the RH and the flow at zero, so what is found afterwards was put there by
    // checkParams alone. It shows that a passing send comes out of validation already completed,
    // ready to be handed on.
    LUA_VERB_RECORD r = sendRec(LUA_MESSAGE_TYPE_LU_DATA);
    ASSERT_EQ(checkParams(&r, 0), 1);
    EXPECT_EQ(r.common.lua_rh[0], LUA_RH0_BCI | LUA_RH0_ECI);
    EXPECT_EQ(r.common.lua_flag1, LUA_FLOW_LU_NORM);
}

// ---- records and buffers against guarded memory --------------------------------

TEST(GuardedRecord, NullOrUnmappedRecordIsNotWritten) {
    EXPECT_EQ(checkParams(nullptr, 0), 0);
    Pages mem(1);
    // From here a read or a write of the page would fault. The test passes only if checkParams
    // finds out that the memory is missing without failing on it.
    mem.protect(0, Pages::None);
    EXPECT_EQ(checkParams(at(mem.page(0)), 0), 0);
    // The page must be readable again before its contents can be looked at. The fill from the
    // constructor survives the change of protection.
    mem.protect(0, Pages::ReadWrite);
    for (std::size_t i = 0; i < mem.size(); ++i)
        ASSERT_EQ(mem.page(0)[i], 0xA5) << "byte " << i;
}

TEST(GuardedRecord, ReadOnlyRecordIsNotWritten) {
    Pages mem(1);
    // The record would pass in writable memory, as the "close" row shows, so the protection of the
    // page is the only reason for the refusal.
    LUA_VERB_RECORD r = closeRec();
    place(mem.page(0), r, LUA_CLOSE_LENGTH);
    mem.protect(0, Pages::ReadOnly);
    EXPECT_EQ(checkParams(at(mem.page(0)), 0), 0);
    mem.protect(0, Pages::ReadWrite);
    // The local copy was never handed to checkParams and so still holds the original bytes.
    EXPECT_EQ(std::memcmp(mem.page(0), &r, LUA_CLOSE_LENGTH), 0);
}

// A header cut short by an unmapped page gets what fits of the codes.
TEST(GuardedRecord, PartialHeaderGetsOnlyTheCodesThatFit) {
    // A code is written only if all its bytes are mapped. With 3 of the 4 bytes of lua_sec_rc
    // there, the primary code is stored and those 3 bytes keep their old value. With 1 of the 2
    // bytes of lua_prim_rc there, nothing is stored. The last row lacks just the final byte of the
    // header, so both codes fit, yet the record is still refused.
    struct {
        std::size_t mapped;     // bytes of the record before the unmapped page
        bool prim, sec;
    } rows[] = {
        {offsetof(LUA_COMMON, lua_sec_rc) + 4, true, true},
        {offsetof(LUA_COMMON, lua_sec_rc) + 3, true, false},
        {offsetof(LUA_COMMON, lua_prim_rc) + 2, true, false},
        {offsetof(LUA_COMMON, lua_prim_rc) + 1, false, false},
        {LUA_COMMON_LENGTH - 1, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mapped);
        Pages mem(2);
        mem.protect(1, Pages::None);
        // Puts the end of the mapped part against the guarded page. The start falls wherever that
        // leaves it, so the record is often unaligned.
        Byte* rec = mem.page(1) - row.mapped;
        LUA_VERB_RECORD r = closeRec();
        // Values the library would not put there, so that a code left alone can be told from one
        // that was written.
        r.common.lua_prim_rc = 0x1111;
        r.common.lua_sec_rc = 0x22222222;
        place(rec, r, row.mapped);
        EXPECT_EQ(checkParams(at(rec), 0), 0);

        // The expected image starts as the bytes that were laid down and is then patched with the
        // codes that should fit. Comparing it whole also catches a write outside the codes.
        std::vector<Byte> expect(reinterpret_cast<Byte*>(&r), reinterpret_cast<Byte*>(&r) + row.mapped);
        if (row.prim) {
            std::uint16_t prim = LUA_INVALID_VERB_RECORD;
            std::memcpy(&expect[offsetof(LUA_COMMON, lua_prim_rc)], &prim, 2);
        }
        // The secondary code that goes with LUA_INVALID_VERB_RECORD is zero, so a stored code
        // shows as 0 in place of 0x22222222.
        if (row.sec)
            std::memset(&expect[offsetof(LUA_COMMON, lua_sec_rc)], 0, 4);
        EXPECT_EQ(std::vector<Byte>(rec, rec + row.mapped), expect);
    }
}

// Records of exactly their length, ending flush with the last mapped byte,
// pass without a byte beyond being read.
TEST(GuardedRecord, RecordsEndingAtAPageEdgePass) {
    // A read of even one byte past the declared length faults and ends the test program, so just
    // returning from checkParams proves most of what is wanted here.
    struct Row {
        const char* name;
        LUA_VERB_RECORD r;
        std::size_t length;
    } rows[] = {
        {"open", openRec(), LUA_OPEN_MAX_LENGTH},
        {"close", closeRec(), LUA_CLOSE_LENGTH},
        {"receive", receiveRec(), LUA_RECEIVE_LENGTH},
        {"send", sendRec(), LUA_SEND_LENGTH},
        {"purge", purgeRec(), LUA_PURGE_LENGTH},
        {"bid", bidRec(), LUA_BID_LENGTH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pages mem(2);
        mem.protect(1, Pages::None);
        Byte* rec = mem.page(1) - row.length;
        // Only the declared length may be copied. Copying sizeof the record would run into the
        // guarded page from the test itself.
        place(rec, row.r, row.length);
        EXPECT_EQ(checkParams(at(rec), 0), 1);
    }
}

// An SLI_OPEN of the common header alone has no init type: it is refused
// without the byte after it being read.
TEST(GuardedRecord, HeaderOnlyOpenAtAPageEdge) {
    Pages mem(2);
    mem.protect(1, Pages::None);
    LUA_VERB_RECORD r = openRec();
    // The declared length and the mapped length agree, so the record is complete as it stands. The
    // refusal is therefore about the init type and not LUA_INVALID_VERB_RECORD, which
    // RecordCutShortIsAnInvalidRecord expects when memory is missing.
    r.common.lua_verb_length = LUA_OPEN_MIN_LENGTH;
    Byte* rec = mem.page(1) - LUA_OPEN_MIN_LENGTH;
    place(rec, r, LUA_OPEN_MIN_LENGTH);
    EXPECT_EQ(checkParams(at(rec), 0), 0);
    std::uint32_t sec;
    // Copied out because the record may lie at an address not aligned for a 32-bit read.
    std::memcpy(&sec, rec + offsetof(LUA_COMMON, lua_sec_rc), 4);
    EXPECT_EQ(sec, LUA_INVALID_OPEN_INIT_TYPE);
}

// A record shorter than its verb needs, cut by an unmapped page.
TEST(GuardedRecord, RecordCutShortIsAnInvalidRecord) {
    // The declared length is right and the last byte of memory is what is missing. That must give
    // LUA_INVALID_VERB_RECORD with a zero secondary code, not LUA_VERB_LENGTH_INVALID, which is
    // kept for a wrong lua_verb_length.
    struct Row {
        const char* name;
        LUA_VERB_RECORD r;
        std::size_t mapped;
    } rows[] = {
        {"open", openRec(), LUA_OPEN_MAX_LENGTH - 1},
        {"send", sendRec(), LUA_SEND_LENGTH - 1},
        {"bid", bidRec(), LUA_BID_LENGTH - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pages mem(2);
        mem.protect(1, Pages::None);
        Byte* rec = mem.page(1) - row.mapped;
        place(rec, row.r, row.mapped);
        EXPECT_EQ(checkParams(at(rec), 0), 0);
        std::uint16_t prim;
        std::uint32_t sec;
        std::memcpy(&prim, rec + offsetof(LUA_COMMON, lua_prim_rc), 2);
        std::memcpy(&sec, rec + offsetof(LUA_COMMON, lua_sec_rc), 4);
        EXPECT_EQ(prim, LUA_INVALID_VERB_RECORD);
        EXPECT_EQ(sec, 0u);
    }
}

// A data buffer of three pages whose first byte, middle page or last page is
// not there: the whole buffer is checked, not only its ends.
TEST(GuardedBuffer, EveryByteOfADataBufferIsChecked) {
    struct Verb {
        const char* name;
        // Builds the verb around a given buffer, hiding that a receive states the size in
        // lua_max_length and the other two in lua_data_length.
        std::function<LUA_VERB_RECORD(Byte* data, std::uint16_t length)> make;
    } verbs[] = {
        {"receive", [](Byte* d, std::uint16_t n) { auto r = receiveRec(); r.common.lua_data_ptr = d;
                                                  r.common.lua_max_length = n; return r; }},
        {"send", [](Byte* d, std::uint16_t n) { auto r = sendRec(); r.common.lua_data_ptr = d;
                                               r.common.lua_data_length = n; return r; }},
        {"open_logon", [](Byte* d, std::uint16_t n) { auto r = openRec(LUA_INIT_TYPE_SEC_LOG);
                                                     // The logon type is used because the content of its
                                                     // data is not examined (open_logon_any_data). With
                                                     // LUA_INIT_TYPE_SEC_IS the 0xA5 fill would have to
                                                     // be replaced by valid data first.
                                                     r.common.lua_data_ptr = d;
                                                     r.common.lua_data_length = n; return r; }},
    };
    struct Hole {
        const char* name;
        int page;            // -1: none
        // The code depends on where the gap is. A missing first byte means that the pointer is
        // bad; a gap further on means that the pointer is good but the length reaches too far.
        std::uint32_t sec;
    } holes[] = {
        {"none", -1, 0},
        {"first_page", 0, LUA_BAD_DATA_PTR},
        {"middle_page", 1, LUA_DATA_LENGTH_ERROR},
        {"last_page", 2, LUA_DATA_LENGTH_ERROR},
    };
    for (const Verb& v : verbs) {
        for (const Hole& h : holes) {
            SCOPED_TRACE(std::string(v.name) + " hole " + h.name);
            Pages mem(3);
            const std::size_t length = 3 * mem.size();
            // The length fields hold 16 bits. With 4096-byte pages the length is 12288 and fits;
            // with 65536-byte pages it would be 196608 and the cast below would cut it down, so
            // the test stops instead of checking a shorter buffer.
            ASSERT_LE(length, 0xFFFFu);
            // The record itself stays in ordinary memory, so only the buffer can cause a refusal
            // and the codes can always be stored.
            if (h.page >= 0)
                mem.protect(std::size_t(h.page), Pages::None);
            LUA_VERB_RECORD r = v.make(mem.page(0), std::uint16_t(length));
            LUA_VERB_RECORD before = r;
            int ok = checkParams(&r, 0);
            if (h.page < 0) {
                EXPECT_EQ(ok, 1);
                // No comparison when the record passes, since a passing send has had its RH and
                // flow filled in.
                continue;
            }
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(r.common.lua_prim_rc, LUA_PARAMETER_CHECK);
            EXPECT_EQ(r.common.lua_sec_rc, h.sec);
            expectUnchangedButCodes(before, r, sizeof r);
        }
    }
}

// Data to be sent must be writable as well as readable. The 10 bytes that sendRec asks for are all
// there and can be read, and the record is refused even so.
TEST(GuardedBuffer, ReadOnlySendDataIsRefused) {
    Pages mem(1);
    mem.protect(0, Pages::ReadOnly);
    LUA_VERB_RECORD r = sendRec();
    r.common.lua_data_ptr = mem.page(0);
    EXPECT_EQ(checkParams(&r, 0), 0);
    EXPECT_EQ(r.common.lua_sec_rc, LUA_BAD_DATA_PTR);
}

TEST(GuardedBuffer, PurgeTargetMustBeThere) {
    Pages mem(2);
    mem.protect(1, Pages::None);
    LUA_VERB_RECORD r = purgeRec();
    // The rest of the target would lie in the guarded page, and the check still passes. So a purge
    // that passes validation tells the code behind it only that the first byte of the target is
    // there.
    r.common.lua_data_ptr = mem.page(1) - 1;   // only its first byte is looked at
    EXPECT_EQ(checkParams(&r, 0), 1);
    // One byte further on, the first byte itself is missing. The record can be used again because
    // a check that passes leaves it unchanged.
    r.common.lua_data_ptr = mem.page(1);
    EXPECT_EQ(checkParams(&r, 0), 0);
    EXPECT_EQ(r.common.lua_sec_rc, LUA_BAD_DATA_PTR);
}

// ---- entry points --------------------------------------------------------------

// Linked statically, the library has had no load-time start-up: do it here.
class EntryPoints : public ::testing::Test {
protected:
    // Runs once, before the first test of this suite. Tests that call only checkParams or
    // setSendFlags do without it.
    static void SetUpTestSuite() { sliProcessAttach(); }
};

// There is nowhere to put a return code in these calls, so the test asserts nothing: coming back
// without a fault is the result.
TEST_F(EntryPoints, BadRecordsDoNotCrash) {
    SLI(nullptr);
    SLI_CALL(nullptr);
    Pages mem(1);
    mem.protect(0, Pages::None);
    SLI(at(mem.page(0)));
    SLI_CALL(at(mem.page(0)));
}

// A record that fails validation comes back with its codes and nothing else
// changed: no entry kind written, nothing dispatched.
TEST_F(EntryPoints, FailedRecordIsReturnedAtOnce) {
    using Entry = void(LUA_ENTRY*)(LUA_VERB_RECORD*);
    // The casts give both functions one pointer type with the library's calling convention, so the
    // same steps run against each.
    for (Entry entry : {Entry(SLI), Entry(SLI_CALL)}) {
        LUA_VERB_RECORD r = receiveRec();
        // A receive with no flow flag is refused by both entries alike, as the rule does not
        // depend on the entry kind. A zero post handle would also do for these two, but not for
        // kind 2.
        r.common.lua_flag1 = 0;
        LUA_VERB_RECORD before = r;
        entry(&r);
        EXPECT_EQ(r.common.lua_prim_rc, LUA_PARAMETER_CHECK);
        EXPECT_EQ(r.common.lua_sec_rc, LUA_INVALID_FLOW);
        expectUnchangedButCodes(before, r, sizeof r);
    }
}

// SLI and SLI_CALL both hand the verb on: a close for an LU with no session
// comes back from the session layer, its reserved bytes (the library's
// while it held the verb) zero again, so it can be issued again as it is.
TEST_F(EntryPoints, ValidRecordIsDispatchedAndComesBackReusable) {
    struct {
        void(LUA_ENTRY* entry)(LUA_VERB_RECORD*);
        // Used only to label failures. The record itself is not expected to show the kind once it
        // has come back.
        Byte kind;
    } rows[] = {{SLI, LUA_ENTRY_KIND_SLI}, {SLI_CALL, LUA_ENTRY_KIND_SLI_CALL}};
    for (const auto& row : rows) {
        SCOPED_TRACE(int(row.kind));
        LUA_VERB_RECORD r = closeRec();
        // The expected codes depend on this name having no session. A test that opened one under
        // it would change the result here.
        setName(r, "NOSESS1 ");
        // The second round issues the record exactly as the first left it, old codes included. A
        // mark left in the reserved bytes would make that call fail with
        // LUA_RESERVED_FIELD_NOT_ZERO instead of LUA_NO_SLI_SESSION.
        for (int issue = 0; issue < 2; ++issue) {
            row.entry(&r);
            for (Byte b : r.common.lua_resv56) EXPECT_EQ(b, 0);
            EXPECT_EQ(r.common.lua_prim_rc, LUA_STATE_CHECK);
            EXPECT_EQ(r.common.lua_sec_rc, LUA_NO_SLI_SESSION);
            // The codes are read straight after the call without waiting for any signal, which is
            // right only because this close is finished on return. The cleared flag confirms that.
            EXPECT_EQ(r.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS, 0);
        }
    }
}

// The library marks a record it holds in its reserved bytes (running, or
// done with its final codes in until it is handed back). A second call of a
// record so marked is refused: with codes, unless the mark says done and
// the record has final codes to keep. A "done" mark over LUA_IN_PROGRESS is
// no record of the library's (no final code is 0x3000): left untouched, the
// call would seem to have gone in progress and the caller would wait for a
// signal that never comes.
TEST_F(EntryPoints, RecordMarkedAsHeldIsRefused) {
    // Mark 2 appears twice to show that the mark alone does not decide. Over LUA_CANCELLED the
    // record keeps both its codes; over LUA_IN_PROGRESS it is refused like a running one.
    struct Row {
        Byte mark;  // lua_resv56[2]: 1 running, 2 done, other values the library never writes
        std::uint16_t prim;
        std::uint16_t wantPrim;
        std::uint32_t wantSec;
    } rows[] = {
        {1, LUA_IN_PROGRESS, LUA_PARAMETER_CHECK, LUA_RESERVED_FIELD_NOT_ZERO},
        {2, LUA_IN_PROGRESS, LUA_PARAMETER_CHECK, LUA_RESERVED_FIELD_NOT_ZERO},
        {2, LUA_CANCELLED, LUA_CANCELLED, 0x1234},  // final codes kept
        {0x77, LUA_OK, LUA_PARAMETER_CHECK, LUA_RESERVED_FIELD_NOT_ZERO},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.mark));
        SCOPED_TRACE(row.prim);
        LUA_VERB_RECORD r = closeRec();
        setName(r, "NOSESS1 ");
        r.common.lua_resv56[2] = row.mark;
        r.common.lua_prim_rc = row.prim;
        // Tells the two outcomes apart: 0x1234 survives where final codes are kept and is replaced
        // where the call is refused with codes.
        r.common.lua_sec_rc = 0x1234;
        SLI(&r);
        EXPECT_EQ(r.common.lua_prim_rc, row.wantPrim);
        EXPECT_EQ(r.common.lua_sec_rc, row.wantSec);
        EXPECT_EQ(r.common.lua_flag2 & LUA_FLAG2_IN_PROGRESS, 0);
    }
}

// ---- tracing -------------------------------------------------------------------

class Traced : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs before each test of this class, and EntryPoints may have made the same call earlier
        // in the process, so sliProcessAttach has to tolerate being called repeatedly.
        sliProcessAttach();  // linked statically: no load-time start-up
        sliTraceInit();
    }
    // The tests change the trace controls with peltrane_set_control, which outlives a single test,
    // so each one ends by having the configuration set up again.
    void TearDown() override { peltrane_reconfigure(); }
};

// Looks for at least one entry with this level and tag. Order, repeats and other lines are
// ignored, so added trace lines do not break the tests.
bool hasLine(const std::vector<peltrane_test::Entry>& entries, unsigned level, const char* tag) {
    for (const auto& e : entries)
        if (e.level == level && e.tag == tag)
            return true;
    return false;
}

TEST_F(Traced, EachFailingCheckWritesAParameterLine) {
    peltrane_set_control(0, -1, TRC_PARAM);
    struct Row {
        // The tag expected from the particular check that fails. Each row breaks one rule, and a
        // CKPRM line from checkParams is expected besides it.
        const char* tag;
        LUA_VERB_RECORD r;
        Mutate mutate;
    } rows[] = {
        {"CPSTH", closeRec(), [](auto& r) { r.common.lua_post_handle = 0; }},
        {"CLUNM", closeRec(), [](auto& r) { setName(r, "1       "); }},
        {"ckRsv", closeRec(), [](auto& r) { r.common.lua_flag2 = 0x10; }},
        {"CSPCK", openRec(5), none},
        {"cSdFl", sendRec(LUA_MESSAGE_TYPE_RSP), [](auto& r) { r.common.lua_flag1 = 0; }},
        {"sSndF", sendRec(LUA_MESSAGE_TYPE_SDT), none},
    };
    // Not const, because the mutation changes the record in the row and checkParams then writes
    // its codes there.
    for (Row& row : rows) {
        SCOPED_TRACE(row.tag);
        row.mutate(row.r);
        // A new capture for each row, so that a CKPRM line from an earlier row cannot satisfy this
        // one.
        peltrane_test::Capture capture;
        EXPECT_EQ(checkParams(&row.r, 0), 0);
        auto lines = capture.entries(PELTRANE_KIND_TRACE);
        EXPECT_TRUE(hasLine(lines, TRC_PARAM, row.tag));
        EXPECT_TRUE(hasLine(lines, TRC_PARAM, "CKPRM"));
    }
    // With no record there is no field to complain of, so only the CKPRM line is looked for.
    peltrane_test::Capture capture;
    EXPECT_EQ(checkParams(nullptr, 0), 0);
    EXPECT_TRUE(hasLine(capture.entries(PELTRANE_KIND_TRACE), TRC_PARAM, "CKPRM"));

    // Tracing is still switched on, so an empty capture means that a check that passes writes no
    // trace line at all. This relies on a new capture starting empty, although the one above is
    // still alive.
    peltrane_test::Capture quiet;
    LUA_VERB_RECORD r = closeRec();
    EXPECT_EQ(checkParams(&r, 0), 1);
    EXPECT_TRUE(quiet.entries(PELTRANE_KIND_TRACE).empty());
}

// The verb trace sees a failed verb on entry and on return, and is never
// handed a record that is not there.
TEST_F(Traced, VerbTraceOfAFailedVerb) {
    peltrane_set_control(1, -1, 0xFFFF);
    {
        // Lives in its own block so that it is gone before the second capture begins, which must
        // not see these two entries.
        peltrane_test::Capture capture;
        LUA_VERB_RECORD r = closeRec();
        r.common.lua_post_handle = 0;
        SLI_CALL(&r);
        auto verbs = capture.entries(PELTRANE_KIND_VERB);
        // Stops here if the count is wrong, since the lines below index both entries.
        ASSERT_EQ(verbs.size(), 2u);
        EXPECT_EQ(verbs[0].level, unsigned(LUTRC_ENTRY));
        EXPECT_EQ(verbs[1].level, unsigned(LUTRC_RETURN));
    }
    peltrane_test::Capture capture;
    Pages mem(1);
    mem.protect(0, Pages::None);
    SLI(nullptr);
    SLI(at(mem.page(0)));
    // Neither call may leave a verb entry, because the trace would have to read a record that
    // cannot be read. The first half of the test shows that the same settings do record a verb
    // whose memory is there.
    EXPECT_TRUE(capture.entries(PELTRANE_KIND_VERB).empty());
}

}  // namespace
