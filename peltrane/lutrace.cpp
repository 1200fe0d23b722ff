// LU verb trace: a verb record decoded for a reader. The record may come
// from an application before validation, so nothing here trusts it: the
// common part and the verb-specific part are probed before they are copied,
// and only what lua_verb_length says the caller supplied is read.
#include "lutrace.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <platform/os.h>
#include <platform/trace.h>
#include <util/hexdump.h>
#include <vector>

namespace peltrane {
namespace {

// Turns a verb record into lines of text for the LU verb trace. decodeRecord copies the common
// part once and takes every later length, pointer and code from that copy, then adds a bounded
// dump of the data buffer and passes a second copy, including the verb-specific part, to
// appendSpecific. The append helpers add to the string their caller passes, so the order of the
// calls is the order of the output. Names come from constant tables, and a value without a name
// shows up as a number or a placeholder. Nothing is kept between calls.
struct CodeName {
    std::uint32_t value;
    const char* name;
};

// The three macros adapt the header's code lists to CodeName rows. The # operator keeps the
// constant's own spelling as text, even if the constant is itself a macro, while the plain use
// yields its value. The list that supplies its own text uses the third form, which drops the first
// argument.
#define PELTRANE_NAME2_(name, value) {value, #name},
#define PELTRANE_NAME1_(name) {name, #name},
#define PELTRANE_NAME3_(id, value, text) {value, text},

const CodeName kPrimary[] = {LUA_PRIMARY_CODES(PELTRANE_NAME2_)};
const CodeName kSecondary[] = {LUA_SECONDARY_CODES(PELTRANE_NAME1_)};
const CodeName kSense[] = {LUA_SENSE_CODES(PELTRANE_NAME1_)};
const CodeName kMessageType[] = {LUA_MESSAGE_TYPES(PELTRANE_NAME3_)};
const CodeName kOpcode[] = {
    PELTRANE_NAME1_(SLI_OPEN) PELTRANE_NAME1_(SLI_CLOSE) PELTRANE_NAME1_(SLI_RECEIVE)
    PELTRANE_NAME1_(SLI_SEND) PELTRANE_NAME1_(SLI_PURGE) PELTRANE_NAME1_(SLI_BID)
    PELTRANE_NAME1_(RUI_INIT) PELTRANE_NAME1_(RUI_TERM) PELTRANE_NAME1_(RUI_READ)
    PELTRANE_NAME1_(RUI_WRITE) PELTRANE_NAME1_(RUI_PURGE) PELTRANE_NAME1_(RUI_BID)};

#undef PELTRANE_NAME1_
#undef PELTRANE_NAME2_
#undef PELTRANE_NAME3_

// Linear search in which the first row with the value wins, so of two names for one value the
// earlier one is shown. N is deduced from the array, which means a table can grow without a count
// to maintain.
template <std::size_t N>
const char* lookup(const CodeName (&table)[N], std::uint32_t value) {
    for (const CodeName& c : table)
        if (c.value == value)
            return c.name;
    return nullptr;
}

// bit may be a mask of several bits; appendBits then prints the name once if at least one of them
// is set.
struct BitName {
    unsigned bit;
    const char* name;
};

// Shared by both flag bytes: appendFlags tests the LUA_FLOW_MASK part of either one against this
// table and the rest against the byte's own table.
const BitName kFlowBits[] = {{LUA_FLOW_LU_NORM, "LU_NORM"},
                             {LUA_FLOW_LU_EXP, "LU_EXP"},
                             {LUA_FLOW_SSCP_NORM, "SSCP_NORM"},
                             {LUA_FLOW_SSCP_EXP, "SSCP_EXP"}};
const BitName kFlag1Bits[] = {{LUA_FLAG1_NOWAIT, "NOWAIT"},
                              {LUA_FLAG1_CLOSE_ABEND, "CLOSE_ABEND"},
                              {LUA_FLAG1_RESERVED, "RESERVED"},
                              {LUA_FLAG1_BID_ENABLE, "BID_ENABLE"}};
const BitName kFlag2Bits[] = {{LUA_FLAG2_RESERVED, "RESERVED"},
                              {LUA_FLAG2_IN_PROGRESS, "IN_PROGRESS"},
                              {LUA_FLAG2_UNUSED, "UNUSED_80"}};
const BitName kRh0Bits[] = {{LUA_RH0_RESERVED, "RESERVED"}, {LUA_RH0_FI, "FI"},
                            {LUA_RH0_SDI, "SDI"},              {LUA_RH0_BCI, "BCI"},
                            {LUA_RH0_ECI, "ECI"}};
// The second RH byte has one table for requests and one for responses, since a name differs
// between them (ERI here, RTI there). decodeRecord chooses by the RRI bit of the first byte.
const BitName kRh1ReqBits[] = {{LUA_RH1_DR1I, "DR1I"}, {LUA_RH1_DR2I, "DR2I"},
                               {LUA_RH1_ERI, "ERI"},   {LUA_RH1_QRI, "QRI"},
                               {LUA_RH1_PI, "PI"},     {LUA_RH1_RESERVED, "RESERVED"}};
const BitName kRh1RspBits[] = {{LUA_RH1_DR1I, "DR1I"}, {LUA_RH1_DR2I, "DR2I"},
                               {LUA_RH1_RTI, "RTI"},   {LUA_RH1_QRI, "QRI"},
                               {LUA_RH1_PI, "PI"},     {LUA_RH1_RESERVED, "RESERVED"}};
const BitName kRh2Bits[] = {{LUA_RH2_BBI, "BBI"}, {LUA_RH2_EBI, "EBI"},
                            {LUA_RH2_CDI, "CDI"}, {LUA_RH2_CSI, "CSI"},
                            {LUA_RH2_EDI, "EDI"}, {LUA_RH2_PDI, "PDI"},
                            {LUA_RH2_RESERVED, "RESERVED"}};

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the format string; 2 and 3 are the positions of the format and the first
// variable argument.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(gnu_printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored. A longer
    // result is therefore cut to the 255 characters in buf, and a negative return, an encoding
    // error, adds nothing. Text of unknown length should be appended to out directly.
    if (n > 0)
        out.append(buf, static_cast<std::size_t>(n) < sizeof buf ? static_cast<std::size_t>(n)
                                                                  : sizeof buf - 1);
}

// The names of the bits that are set, each after sep (a name of several
// bits, such as a reserved mask, when any of them is); bits without a name
// as hex. Returns whether anything was added.
template <std::size_t N>
bool appendBits(std::string& out, unsigned value, const BitName (&names)[N], char sep) {
    bool any = false;
    unsigned named = 0;
    for (const BitName& b : names) {
        // Collected for every row, set or not, so that ~named leaves just the bits the table has
        // no name for.
        named |= b.bit;
        if ((value & b.bit) != 0) {
            out += sep;
            out += b.name;
            any = true;
        }
    }
    // Example: with names for 0x80 and 0x40, a value of 0x91 prints the name of 0x80 and then 0x11
    // for the rest.
    if (value & ~named) {
        out += sep;
        appendf(out, "0x%02X", value & ~named);
        any = true;
    }
    return any;
}

// "LU_NORM|IN_PROGRESS": flows first, then the other bits; "-" for none.
template <std::size_t N>
void appendFlags(std::string& out, unsigned value, const BitName (&others)[N]) {
    std::string names;
    appendBits(names, value & LUA_FLOW_MASK, kFlowBits, '|');
    // The 0xFF mask keeps the complement from bringing in bits above the byte.
    appendBits(names, value & ~LUA_FLOW_MASK & 0xFFu, others, '|');
    // appendBits puts the separator before each name, so the first character is a surplus '|' and
    // is dropped.
    out += names.empty() ? std::string("-") : names.substr(1);
}

void appendHex(std::string& out, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        appendf(out, i ? " %02X" : "%02X", p[i]);
}

// A fixed-width text field of the record: printable characters as they are,
// others as '.', cut at the first NUL.
void appendField(std::string& out, const char* p, std::size_t n) {
    out += '"';
    // The length is tested before the character is read, because a field filled to its full width
    // has no NUL.
    for (std::size_t i = 0; i < n && p[i] != '\0'; ++i) {
        unsigned char ch = static_cast<unsigned char>(p[i]);
        // A quote inside the field also becomes '.', so the closing quote stays unambiguous on the
        // line.
        out += (ch >= 0x20 && ch < 0x7F && ch != '"') ? static_cast<char>(ch) : '.';
    }
    out += '"';
}

const char* codeText(int code) {
    switch (code) {
    case LUTRC_ENTRY: return "entry";
    case LUTRC_RETURN: return "return";
    case LUTRC_ASYNC: return "async completion";
    default: return "code?";
    }
}

// Looks at the category bits alone. SC is the default case, taken by whatever masked value is none
// of the three listed.
const char* ruCategory(unsigned rh0) {
    switch (rh0 & LUA_RH0_RUCAT) {
    case LUA_RH0_FMD: return "FMD";
    case LUA_RH0_NC: return "NC";
    case LUA_RH0_DFC: return "DFC";
    default: return "SC";
    }
}


// part points LUA_SPECIFIC_OFFSET bytes into record, and partLen counts the bytes available from
// there; both refer to the caller's copy. A part too short for its verb adds nothing, and verbs
// without a case here print no specific line.
void appendSpecific(std::string& out, const LUA_COMMON& c, const unsigned char* part,
                    std::size_t partLen, const unsigned char* record) {
    switch (c.lua_opcode) {
    case SLI_OPEN: {
        if (partLen < 4)
            return;
        LUA_OPEN_SPECIFIC open{};
        // A short part fills just the start of the zeroed structure, so fields beyond the supplied
        // length print as 0 instead of stray memory.
        std::memcpy(&open, part, partLen < sizeof open ? partLen : sizeof open);
        appendf(out, "\n  open init_type=%u wait=%u extension_list_offset=%u", open.lua_init_type,
                static_cast<unsigned>(open.lua_wait), c.lua_extension_list_offset);
        // The exit list lies inside the supplied length or is not shown.
        const std::size_t total = LUA_SPECIFIC_OFFSET + partLen;
        // The list offset counts from the start of the record, not from part, which is why total
        // includes LUA_SPECIFIC_OFFSET. An offset of 0 or one inside the common part means no list
        // is shown.
        std::size_t off = c.lua_extension_list_offset;
        if (off == 0 || off < LUA_SPECIFIC_OFFSET)
            return;
        // Shows at most four entries. One byte in range is enough to enter the loop, because the
        // end marker is a single type byte and may be the last byte supplied; a real entry must
        // then pass the full-length test below.
        for (int i = 0; i < 4 && off + 1 <= total; ++i, off += LUA_EXT_ENTRY_LENGTH) {
            const unsigned char type = record[off];
            if (type == LUA_EXT_END)
                return;
            if (off + LUA_EXT_ENTRY_LENGTH > total) {
                appendf(out, "\n  exit %d beyond the record", i + 1);
                return;
            }
            LUA_EXTENSION_ENTRY e;
            // Copied out rather than cast in place, since the offset comes from the record and
            // need not be aligned for the structure.
            std::memcpy(&e, record + off, sizeof e);
            appendf(out, "\n  exit %d type=%u dll=", i + 1, e.lua_ext_type);
            appendField(out, e.lua_ext_dll_name, sizeof e.lua_ext_dll_name);
            out += " routine=";
            appendField(out, e.lua_ext_routine_name, sizeof e.lua_ext_routine_name);
        }
        return;
    }
    case SLI_SEND:
        // Printed as two separate bytes in record order, so the text does not depend on the host's
        // byte order.
        if (partLen >= 2)
            appendf(out, "\n  sequence_number=%02X %02X", part[0], part[1]);
        return;
    case SLI_BID:
        if (partLen >= 12) {
            out += "\n  peek_data=";
            appendHex(out, part, 12);
        }
        return;
    default:
        return;
    }
}

}  // namespace

const char* opcodeName(unsigned opcode) { return lookup(kOpcode, opcode); }
const char* primaryName(unsigned rc) { return lookup(kPrimary, rc); }
// Tries the secondary codes first and the sense codes second, so a value in both tables gets its
// secondary name. The cast matters where unsigned long has 64 bits and the tables hold 32.
const char* secondaryName(unsigned long rc) {
    const char* n = lookup(kSecondary, static_cast<std::uint32_t>(rc));
    return n ? n : lookup(kSense, static_cast<std::uint32_t>(rc));
}
const char* messageTypeName(unsigned type) { return lookup(kMessageType, type); }

std::string decodeRecord(int code, const LUA_VERB_RECORD* vcb, std::size_t dumpBytes) {
    std::string out;
    const auto addr = reinterpret_cast<std::uintptr_t>(vcb);
    // The width is two hex digits per pointer byte, so addresses print as 8 digits in a 32-bit
    // process and 16 in a 64-bit one.
    appendf(out, "verb %s record=0x%0*llX", codeText(code), static_cast<int>(sizeof(void*) * 2),
            static_cast<unsigned long long>(addr));
    if (vcb == nullptr || !os::probeRead(vcb, LUA_COMMON_LENGTH)) {
        out += " unreadable";
        return out;
    }
    // From here on the fields are read from this copy, so a length that was checked is the same
    // one used later, even if the application changes its record meanwhile.
    LUA_COMMON c;
    std::memcpy(&c, vcb, sizeof c);

    const char* op = opcodeName(c.lua_opcode);
    appendf(out, " %s opcode=0x%04X verb=0x%04X length=%u", op ? op : "UNKNOWN_OPCODE",
            c.lua_opcode, c.lua_verb, c.lua_verb_length);

    const char* prim = primaryName(c.lua_prim_rc);
    const char* sec = secondaryName(c.lua_sec_rc);
    out += "\n  prim_rc=";
    if (prim)
        appendf(out, "%s (0x%04X)", prim, c.lua_prim_rc);
    else
        appendf(out, "0x%04X", c.lua_prim_rc);
    out += " sec_rc=";
    if (sec)
        appendf(out, "%s (0x%08lX)", sec, static_cast<unsigned long>(c.lua_sec_rc));
    else
        appendf(out, "0x%08lX", static_cast<unsigned long>(c.lua_sec_rc));
    appendf(out, " sid=0x%08lX correlator=0x%08lX luname=", static_cast<unsigned long>(c.lua_sid),
            static_cast<unsigned long>(c.lua_correlator));
    appendField(out, c.lua_luname, sizeof c.lua_luname);

    out += "\n  flag1=";
    appendFlags(out, c.lua_flag1, kFlag1Bits);
    appendf(out, " (0x%02X) flag2=", c.lua_flag1);
    appendFlags(out, c.lua_flag2, kFlag2Bits);
    const char* mt = messageTypeName(c.lua_message_type);
    appendf(out, " (0x%02X) message_type=%s (0x%02X)", c.lua_flag2, mt ? mt : "?",
            c.lua_message_type);

    const unsigned rh0 = c.lua_rh[0], rh1 = c.lua_rh[1], rh2 = c.lua_rh[2];
    // Decides how the second RH byte is read, so it must be known before that byte is printed.
    const bool rsp = (rh0 & LUA_RH0_RRI) != 0;
    out += "\n  th=";
    appendHex(out, c.lua_th, sizeof c.lua_th);
    out += " rh=";
    appendHex(out, c.lua_rh, sizeof c.lua_rh);
    appendf(out, " %s %s", rsp ? "RSP" : "REQ", ruCategory(rh0));
    // RRI and the category bits are removed because RSP or REQ and the category name already show
    // them; left in, they would appear again as unnamed hex.
    appendBits(out, rh0 & ~(LUA_RH0_RRI | LUA_RH0_RUCAT) & 0xFFu, kRh0Bits, ' ');
    if (rsp)
        appendBits(out, rh1, kRh1RspBits, ' ');
    else
        appendBits(out, rh1, kRh1ReqBits, ' ');
    appendBits(out, rh2, kRh2Bits, ' ');

    const auto data = reinterpret_cast<std::uintptr_t>(c.lua_data_ptr);
    appendf(out, "\n  max_length=%u data_length=%u data_ptr=0x%0*llX post_handle=0x%0*llX",
            c.lua_max_length, c.lua_data_length, static_cast<int>(sizeof(void*) * 2),
            static_cast<unsigned long long>(data), static_cast<int>(sizeof(void*) * 2),
            static_cast<unsigned long long>(c.lua_post_handle));
    // SLI_PURGE's data pointer names another record, not data.
    if (c.lua_opcode != SLI_PURGE && c.lua_data_ptr != nullptr && c.lua_data_length > 0) {
        // The smaller of the data length and the limit, with 0 as no limit. For 100 bytes and the
        // default of 64, n is 64 and the closing line reports 36 more; with dumpBytes 0, n is 100
        // and that line is left out.
        const std::size_t n = dumpBytes == 0 || c.lua_data_length < dumpBytes ? c.lua_data_length : dumpBytes;
        // Probes just the n bytes about to be dumped, so an unreadable area beyond the limit does
        // not suppress the dump.
        if (os::probeRead(c.lua_data_ptr, n)) {
            std::vector<unsigned char> bytes(n);
            std::memcpy(bytes.data(), c.lua_data_ptr, n);
            appendf(out, "\n  data, %u bytes (hex, ASCII, EBCDIC):",
                    c.lua_data_length);
            for (const std::string& l : kv::dumpLines(bytes.data(), n)) out += "\n    " + l;
            if (n < c.lua_data_length)
                appendf(out, "\n    ... %u more bytes (PELTRANE_DUMP_BYTES=all shows them)",
                        static_cast<unsigned>(c.lua_data_length - n));
        } else {
            out += " data=unreadable";
        }
    }

    // Must be strictly greater: the subtraction below would wrap around for a shorter length, and
    // an equal one leaves no specific part.
    if (c.lua_verb_length > LUA_SPECIFIC_OFFSET) {
        std::size_t partLen = c.lua_verb_length;
        // The length is the application's claim. The cap keeps the copy below within its array,
        // whatever number the record holds.
        if (partLen > sizeof(LUA_VERB_RECORD))
            partLen = sizeof(LUA_VERB_RECORD);
        partLen -= LUA_SPECIFIC_OFFSET;
        const auto* record = reinterpret_cast<const unsigned char*>(vcb);
        if (!os::probeRead(record + LUA_SPECIFIC_OFFSET, partLen)) {
            out += "\n  verb-specific part unreadable";
        } else {
            unsigned char copy[sizeof(LUA_VERB_RECORD)];
            // Copies from the start of the record, common part included, because the SLI_OPEN list
            // offset is relative to that start.
            std::memcpy(copy, record, LUA_SPECIFIC_OFFSET + partLen);
            appendSpecific(out, c, copy + LUA_SPECIFIC_OFFSET, partLen, copy);
        }
    }
    return out;
}

}  // namespace peltrane
