#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "header_c.h"
#include "korvan/korvan.h"
#include "korvan/luarec.h"

namespace {

constexpr bool k32 = sizeof(void*) == 4;

// The record lengths an application puts in lua_verb_length. On 32-bit
// targets they are the fixed ABI numbers; on 64-bit the two address fields
// are 8 bytes wide and the common header, padded to their alignment, grows to 80.
static_assert(LUA_COMMON_LENGTH == (k32 ? 68 : 80));
static_assert(LUA_OPEN_MAX_LENGTH == (k32 ? 202 : 214));
static_assert(LUA_SEND_LENGTH == LUA_COMMON_LENGTH + 2);
static_assert(LUA_BID_LENGTH == LUA_COMMON_LENGTH + 12);
static_assert(LUA_OPEN_EXTENSION_OFFSET == LUA_COMMON_LENGTH + 4);
static_assert(sizeof(LUA_COMMON::lua_sid) == 4);
// The longest SLI_OPEN holds three exit entries and the end byte, and not a byte more.
static_assert(LUA_OPEN_EXTENSION_OFFSET + 3 * LUA_EXT_ENTRY_LENGTH + 1 == LUA_OPEN_MAX_LENGTH);
static_assert(LUA_OPEN_MAX_LENGTH <= sizeof(LUA_VERB_RECORD));

TEST(Header, CAndCxxSeeTheSameLayout) {
    HeaderLayout c{};
    headerLayoutC(&c);
    EXPECT_EQ(c.common_size, sizeof(LUA_COMMON));
    EXPECT_EQ(c.record_size, sizeof(LUA_VERB_RECORD));
    EXPECT_EQ(c.entry_size, sizeof(LUA_EXTENSION_ENTRY));
    EXPECT_EQ(c.data_ptr, offsetof(LUA_COMMON, lua_data_ptr));
    EXPECT_EQ(c.post_handle, offsetof(LUA_COMMON, lua_post_handle));
    EXPECT_EQ(c.th, offsetof(LUA_COMMON, lua_th));
    EXPECT_EQ(c.flag2, offsetof(LUA_COMMON, lua_flag2));
    EXPECT_EQ(c.enc_decr_option, offsetof(LUA_COMMON, lua_enc_decr_option));
    EXPECT_EQ(c.init_type, offsetof(LUA_VERB_RECORD, specific.open.lua_init_type));
    EXPECT_EQ(c.open_extension, offsetof(LUA_VERB_RECORD, specific.open.lua_open_extension));
    EXPECT_EQ(c.open_max_length, LUA_OPEN_MAX_LENGTH);
    EXPECT_EQ(c.send_length, LUA_SEND_LENGTH);
    EXPECT_EQ(c.bid_length, LUA_BID_LENGTH);
    EXPECT_EQ(c.open_extension_offset, LUA_OPEN_EXTENSION_OFFSET);
}

// Where a record filled by a C program puts its bytes: little-endian
// integers, wire-order byte strings. Offsets from 40 on move on 64-bit.
struct Bytes {
    const char* field;
    std::size_t off32;
    std::size_t off64;
    std::vector<unsigned char> bytes;
};

TEST(Header, FieldsLandAtTheirOffsets) {
    unsigned char raw[sizeof(LUA_VERB_RECORD)];
    LUA_VERB_RECORD vcb;
    headerFillC(&vcb);
    std::memcpy(raw, &vcb, sizeof raw);

    const Bytes table[] = {
        {"lua_verb", 0, 0, {0x52, 0x00}},
        {"lua_verb_length", 2, 2, {k32 ? 202 : 214, 0x00}},
        {"lua_prim_rc", 4, 4, {0x00, 0x01}},
        {"lua_sec_rc", 8, 8, {0x00, 0x00, 0x00, 0x16}},
        {"lua_opcode", 12, 12, {0x01, 0x00}},
        {"lua_correlator", 16, 16, {0x44, 0x33, 0x22, 0x11}},
        {"lua_luname", 20, 20, {'L', 'U', 'A', '0', '0', '0', '0', '1'}},
        {"lua_extension_list_offset", 28, 28, {k32 ? 72 : 84, 0x00}},
        {"lua_sid", 32, 32, {0xD4, 0xC3, 0xB2, 0xA1}},
        {"lua_max_length", 36, 36, {0x02, 0x01}},
        {"lua_data_length", 38, 38, {0x04, 0x03}},
        {"lua_data_ptr (null)", 40, 40, std::vector<unsigned char>(sizeof(void*), 0)},
        {"lua_post_handle", 44, 48, {0x55, 0x00, 0x00, 0x00}},
        {"lua_th", 48, 56, {0x2C, 0, 0, 0, 0, 0}},
        {"lua_rh", 54, 62, {0x03, 0, 0}},
        {"lua_flag1", 57, 65, {0x01}},
        {"lua_message_type", 58, 66, {0x31}},
        {"lua_flag2", 59, 67, {0x40}},
        {"lua_resv56", 60, 68, {0, 0, 0, 0, 0, 0, 0}},
        {"lua_enc_decr_option", 67, 75, {0x7F}},
        {"lua_init_type", 68, 80, {0x03}},
        {"lua_wait", 70, 82, {0x0B, 0x0A}},
        {"first exit entry", 72, 84, {0x01, 'B', 'I', 'N', 'D', 'E', 'X', 'I', 'T', 0x00, 'c'}},
        {"second exit entry", 72 + 43, 84 + 43, {0x03, 'B'}},
        {"third exit entry", 72 + 86, 84 + 86, {0x02, 'B'}},
        {"end of the exit list", 72 + 129, 84 + 129, {0x00}},
    };
    for (const Bytes& b : table) {
        const std::size_t off = k32 ? b.off32 : b.off64;
        ASSERT_LE(off + b.bytes.size(), sizeof raw) << b.field;
        EXPECT_EQ(std::vector<unsigned char>(raw + off, raw + off + b.bytes.size()), b.bytes) << b.field;
    }
    // The last exit byte is the last byte of the longest SLI_OPEN.
    EXPECT_EQ((k32 ? 72u : 84u) + 129u + 1u, LUA_OPEN_MAX_LENGTH);
}

struct Code {
    std::string name;
    unsigned long value;
};

#define KV_CODE(name) {#name, static_cast<unsigned long>(name)},
#define KV_CODE2(name, value) {#name, static_cast<unsigned long>(value)},
#define KV_CODE3(name, value, text) {#name, static_cast<unsigned long>(value)},
const std::vector<Code> kSecondary = {LUA_SECONDARY_CODES(KV_CODE)};
const std::vector<Code> kSense = {LUA_SENSE_CODES(KV_CODE)};
const std::vector<Code> kPrimary = {LUA_PRIMARY_CODES(KV_CODE2)};
const std::vector<Code> kMessage = {LUA_MESSAGE_TYPES(KV_CODE3)};
#undef KV_CODE
#undef KV_CODE2
#undef KV_CODE3

// A trace names a code by looking its value up, so within the tables that
// share a field no value may have two names.
void expectUnique(const std::vector<std::vector<Code>>& tables, const char* what) {
    std::set<std::string> names;
    std::set<unsigned long> values;
    for (const auto& table : tables)
        for (const Code& c : table) {
            EXPECT_TRUE(names.insert(c.name).second) << what << ": name twice: " << c.name;
            EXPECT_TRUE(values.insert(c.value).second) << what << ": value of " << c.name << " has another name";
        }
}

TEST(Header, CodeTablesHaveOneNamePerValue) {
    // Secondary codes, status values and sense codes all live in lua_sec_rc.
    expectUnique({kSecondary, kSense}, "secondary");
    expectUnique({kPrimary}, "primary");
    expectUnique({kMessage}, "message type");

    // LUA_NOT_READY is a secondary of SLI_PURGE and a status: one name, one entry.
    int notReady = 0;
    for (const Code& c : kSecondary) notReady += c.value == LUA_NOT_READY;
    EXPECT_EQ(notReady, 1);
    // The status values are listed with the secondaries, so traces name them.
    for (unsigned long status : {LUA_READY, LUA_NOT_READY, LUA_INIT_COMPLETE, LUA_SESSION_END_REQUEST}) {
        bool listed = false;
        for (const Code& c : kSecondary) listed = listed || c.value == status;
        EXPECT_TRUE(listed) << std::hex << status;
    }
}

TEST(Header, MessageTypeTextsMatchTheirNames) {
    struct Text {
        const char* name;
        const char* text;
    };
#define KV_TEXT(name, value, text) {#name, text},
    const Text texts[] = {LUA_MESSAGE_TYPES(KV_TEXT)};
#undef KV_TEXT
    std::set<std::string> seen;
    for (const Text& t : texts) {
        EXPECT_EQ(std::string(t.name), std::string("LUA_MESSAGE_TYPE_") + t.text);
        EXPECT_TRUE(seen.insert(t.text).second) << t.text;
    }
}

}  // namespace
