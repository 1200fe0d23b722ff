/*
 * The LUA verb record: the one record every SLI verb and every RUI verb
 * passes through, with its opcodes, flag bits, message types and return
 * codes. Applications are compiled against it, so on 32-bit targets each
 * field sits at its fixed offset (asserted below). On 64-bit targets the
 * two address fields are pointer wide and the later offsets move; use the
 * LUA_*_LENGTH constants for lua_verb_length, never literal numbers.
 *
 * Integers are little-endian. Return codes are given as the value the
 * record holds: primary 0x0100 is the bytes 00 01 in memory.
 *
 * Compiles as C (C99 or later) and as C++.
 */
#ifndef KORVAN_LUAREC_H
#define KORVAN_LUAREC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define LUA_ENTRY __stdcall
#else
#define LUA_ENTRY
#endif

/* ---- the record --------------------------------------------------------- */

typedef struct LUA_COMMON {
    uint16_t lua_verb;                  /*  0 LUA_VERB */
    uint16_t lua_verb_length;           /*  2 bytes supplied by the caller */
    uint16_t lua_prim_rc;               /*  4 primary return code */
    uint16_t lua_pad6;                  /*  6 never read or written */
    uint32_t lua_sec_rc;                /*  8 secondary return code */
    uint16_t lua_opcode;                /* 12 SLI_* or RUI_* */
    uint16_t lua_pad14;                 /* 14 never read or written */
    uint32_t lua_correlator;            /* 16 the application's own value */
    char     lua_luname[8];             /* 20 ASCII, blank padded, no NUL */
    uint16_t lua_extension_list_offset; /* 28 SLI_OPEN: offset of the exit list */
    uint16_t lua_cobol_offset;          /* 30 not used */
    uint32_t lua_sid;                   /* 32 session identifier */
    uint16_t lua_max_length;            /* 36 receive buffer size */
    uint16_t lua_data_length;           /* 38 data supplied or returned */
    unsigned char *lua_data_ptr;        /* 40 data buffer; SLI_PURGE: the record to purge */
    uintptr_t lua_post_handle;          /* 44 event, routine or window */
    unsigned char lua_th[6];            /* 48 transmission header, wire order */
    unsigned char lua_rh[3];            /* 54 request/response header, wire order */
    unsigned char lua_flag1;            /* 57 set by the application */
    unsigned char lua_message_type;     /* 58 */
    unsigned char lua_flag2;            /* 59 set by the library */
    unsigned char lua_resv56[7];        /* 60 zero on entry */
    unsigned char lua_enc_decr_option;  /* 67 SLI_OPEN: cipher option */
} LUA_COMMON;

/* One entry of the SLI_OPEN user-exit list. */
typedef struct LUA_EXTENSION_ENTRY {
    unsigned char lua_ext_type;         /* 0 end, 1 BIND routine, 2 ignored, 3 STSN routine */
    char lua_ext_dll_name[9];           /* NUL-terminated */
    char lua_ext_routine_name[33];      /* NUL-terminated */
} LUA_EXTENSION_ENTRY;

#define LUA_EXT_END      0
#define LUA_EXT_BIND     1
#define LUA_EXT_IGNORED  2
#define LUA_EXT_STSN     3
#define LUA_EXT_ENTRY_LENGTH 43
#define LUA_OPEN_EXTENSION_ROOM 130     /* three entries and the end byte */

typedef struct LUA_OPEN_SPECIFIC {
    unsigned char lua_init_type;        /* LUA_INIT_TYPE_* */
    unsigned char lua_resv65;           /* zero */
    uint16_t lua_wait;                  /* retry delay in seconds, 0 = none */
    unsigned char lua_open_extension[LUA_OPEN_EXTENSION_ROOM];
} LUA_OPEN_SPECIFIC;

typedef union LUA_SPECIFIC {
    LUA_OPEN_SPECIFIC open;
    uint16_t lua_sequence_number;       /* SLI_SEND: TH bytes 4-5 of the first RU, as on the wire */
    unsigned char lua_peek_data[12];    /* SLI_BID: first bytes of the waiting data */
} LUA_SPECIFIC;

typedef struct LUA_VERB_RECORD {
    LUA_COMMON common;
    LUA_SPECIFIC specific;
} LUA_VERB_RECORD;

/* Required lua_verb_length values. */
#define LUA_COMMON_LENGTH      ((uint16_t)sizeof(LUA_COMMON))
#define LUA_SPECIFIC_OFFSET    ((uint16_t)offsetof(LUA_VERB_RECORD, specific))
/* An SLI_OPEN needs at least LUA_OPEN_EXTENSION_OFFSET (it covers
 * lua_init_type and lua_wait): one of LUA_OPEN_MIN_LENGTH supplies no init
 * type and fails with LUA_INVALID_OPEN_INIT_TYPE. LUA_OPEN_MAX_LENGTH
 * carries the exit list. */
#define LUA_OPEN_MIN_LENGTH    LUA_COMMON_LENGTH
#define LUA_OPEN_MAX_LENGTH    ((uint16_t)(LUA_SPECIFIC_OFFSET + sizeof(LUA_OPEN_SPECIFIC)))
#define LUA_CLOSE_LENGTH       LUA_COMMON_LENGTH
#define LUA_RECEIVE_LENGTH     LUA_COMMON_LENGTH
#define LUA_PURGE_LENGTH       LUA_COMMON_LENGTH
#define LUA_SEND_LENGTH        ((uint16_t)(LUA_SPECIFIC_OFFSET + 2))
#define LUA_BID_LENGTH         ((uint16_t)(LUA_SPECIFIC_OFFSET + 12))
#define LUA_RUI_LENGTH         LUA_COMMON_LENGTH
/* Offset of the exit list when it directly follows lua_wait. */
#define LUA_OPEN_EXTENSION_OFFSET ((uint16_t)(LUA_SPECIFIC_OFFSET + 4))

/* Completion routine of SLI_CALL (and of RUI verbs): takes the record. */
typedef void (LUA_ENTRY *LUA_CALLBACK)(LUA_VERB_RECORD *vcb);

/* ---- verb and opcodes --------------------------------------------------- */

#define LUA_VERB    0x0052

#define SLI_OPEN    0x0001
#define SLI_CLOSE   0x0002
#define SLI_RECEIVE 0x0003
#define SLI_SEND    0x0004
#define SLI_PURGE   0x0005
#define SLI_BID     0x0006

#define LUA_OPCODE_RUI 0x8000           /* set in every RUI opcode */
#define RUI_INIT    0x8001
#define RUI_TERM    0x8002
#define RUI_READ    0x8003
#define RUI_WRITE   0x8004
#define RUI_PURGE   0x8005
#define RUI_BID     0x8006

/* ---- flows -------------------------------------------------------------- */

/* Flag bits, alike in lua_flag1 and lua_flag2. */
#define LUA_FLOW_LU_NORM   0x01
#define LUA_FLOW_LU_EXP    0x02
#define LUA_FLOW_SSCP_NORM 0x04
#define LUA_FLOW_SSCP_EXP  0x08
#define LUA_FLOW_MASK      0x0F

/* Flow numbers, indexing every per-flow array. */
#define LU_NORM   0
#define SSCP_NORM 1
#define LU_EXP    2
#define SSCP_EXP  3
#define NO_FLOW   5
#define LUA_FLOW_COUNT 4

/* lua_flag1 */
#define LUA_FLAG1_NOWAIT      0x10
#define LUA_FLAG1_CLOSE_ABEND 0x20
#define LUA_FLAG1_RESERVED    0x40
#define LUA_FLAG1_BID_ENABLE  0x80

/* lua_flag2 */
#define LUA_FLAG2_RESERVED    0x30      /* must be 0 when the verb is issued */
#define LUA_FLAG2_IN_PROGRESS 0x40
#define LUA_FLAG2_UNUSED      0x80

/* ---- request/response header bits (lua_rh) ------------------------------ */

/* byte 0 */
#define LUA_RH0_RRI      0x80
#define LUA_RH0_RUCAT    0x60
#define LUA_RH0_FMD      0x00
#define LUA_RH0_NC       0x20
#define LUA_RH0_DFC      0x40
#define LUA_RH0_SC       0x60
#define LUA_RH0_RESERVED 0x10
#define LUA_RH0_FI       0x08
#define LUA_RH0_SDI      0x04
#define LUA_RH0_BCI      0x02
#define LUA_RH0_ECI      0x01
/* byte 1 */
#define LUA_RH1_DR1I     0x80
#define LUA_RH1_DR2I     0x20
#define LUA_RH1_ERI      0x10           /* request: exception response only */
#define LUA_RH1_RTI      0x10           /* response: negative */
#define LUA_RH1_RESERVED 0x4C
#define LUA_RH1_QRI      0x02
#define LUA_RH1_PI       0x01
/* byte 2 */
#define LUA_RH2_BBI      0x80
#define LUA_RH2_EBI      0x40
#define LUA_RH2_CDI      0x20
#define LUA_RH2_CSI      0x08
#define LUA_RH2_EDI      0x04
#define LUA_RH2_PDI      0x02
#define LUA_RH2_RESERVED 0x11

/* ---- message types (lua_message_type) ----------------------------------- */

#define LUA_MESSAGE_TYPES(X) \
    X(LUA_MESSAGE_TYPE_LU_DATA,     0x01, "LU_DATA")     \
    X(LUA_MESSAGE_TYPE_RSP,         0x02, "RSP")         \
    X(LUA_MESSAGE_TYPE_LUSTAT_LU,   0x04, "LUSTAT_LU")   \
    X(LUA_MESSAGE_TYPE_RTR,         0x05, "RTR")         \
    X(LUA_MESSAGE_TYPE_SSCP_DATA,   0x11, "SSCP_DATA")   \
    X(LUA_MESSAGE_TYPE_LUSTAT_SSCP, 0x14, "LUSTAT_SSCP") \
    X(LUA_MESSAGE_TYPE_BIND,        0x31, "BIND")        \
    X(LUA_MESSAGE_TYPE_UNBIND,      0x32, "UNBIND")      \
    X(LUA_MESSAGE_TYPE_BIS,         0x70, "BIS")         \
    X(LUA_MESSAGE_TYPE_SBI,         0x71, "SBI")         \
    X(LUA_MESSAGE_TYPE_QEC,         0x80, "QEC")         \
    X(LUA_MESSAGE_TYPE_QC,          0x81, "QC")          \
    X(LUA_MESSAGE_TYPE_RELQ,        0x82, "RELQ")        \
    X(LUA_MESSAGE_TYPE_CANCEL,      0x83, "CANCEL")      \
    X(LUA_MESSAGE_TYPE_CHASE,       0x84, "CHASE")       \
    X(LUA_MESSAGE_TYPE_SDT,         0xA0, "SDT")         \
    X(LUA_MESSAGE_TYPE_CLEAR,       0xA1, "CLEAR")       \
    X(LUA_MESSAGE_TYPE_STSN,        0xA2, "STSN")        \
    X(LUA_MESSAGE_TYPE_RQR,         0xA3, "RQR")         \
    X(LUA_MESSAGE_TYPE_SHUTD,       0xC0, "SHUTD")       \
    X(LUA_MESSAGE_TYPE_SHUTC,       0xC1, "SHUTC")       \
    X(LUA_MESSAGE_TYPE_RSHUTD,      0xC2, "RSHUTD")      \
    X(LUA_MESSAGE_TYPE_BID,         0xC8, "BID")         \
    X(LUA_MESSAGE_TYPE_SIGNAL,      0xC9, "SIGNAL")      \
    X(LUA_MESSAGE_TYPE_CRV,         0xD0, "CRV")

/* ---- SLI_OPEN init types ------------------------------------------------ */

#define LUA_INIT_TYPE_SEC_IS     1      /* INITSELF supplied */
#define LUA_INIT_TYPE_SEC_LOG    2      /* logon message supplied */
#define LUA_INIT_TYPE_PRIM       3      /* wait for the host's BIND */
#define LUA_INIT_TYPE_PRIM_SSCP  4      /* SSCP access before the BIND */

/* ---- return codes ------------------------------------------------------- */

/* Primary codes (lua_prim_rc). */
#define LUA_PRIMARY_CODES(X) \
    X(LUA_OK,                  0x0000) \
    X(LUA_PARAMETER_CHECK,     0x0100) \
    X(LUA_STATE_CHECK,         0x0200) \
    X(LUA_INVALID_VERB_RECORD, 0x08F0) \
    X(LUA_SESSION_FAILURE,     0x0F00) \
    X(LUA_SYSTEM_ERROR,        0x11F0) \
    X(LUA_UNSUCCESSFUL,        0x1400) \
    X(LUA_STACK_TOO_SMALL,     0x15F0) \
    X(LUA_CANCELLED,           0x2100) \
    X(LUA_IN_PROGRESS,         0x3000) \
    X(LUA_STATUS,              0x4000) \
    X(LUA_INVALID_VERB,        0xFFFF)

/* Secondary codes (lua_sec_rc): parameter checks, session codes and the
 * status values. LUA_NOT_READY is both a secondary and a status value.
 * The values are defined once, here; LUA_SECONDARY_CODES lists the names
 * so that traces and tools show the same names (X(name) sees the value as
 * the macro name itself). */
#define LUA_INVALID_LUNAME           0x01000000u
#define LUA_BAD_SESSION_ID           0x02000000u
#define LUA_DATA_TRUNCATED           0x03000000u
#define LUA_BAD_DATA_PTR             0x04000000u
#define LUA_DATA_LENGTH_ERROR        0x05000000u
#define LUA_RESERVED_FIELD_NOT_ZERO  0x06000000u
#define LUA_INVALID_POST_HANDLE      0x07000000u
#define LUA_PURGED                   0x0C000000u
#define LUA_BAD_PREVIOUS_BID         0x0F000000u
#define LUA_NO_PREVIOUS_BID          0x10000000u
#define LUA_NO_DATA                  0x11000000u
#define LUA_BID_ALREADY_ENABLED      0x12000000u
#define LUA_INVALID_FLOW             0x14000000u
#define LUA_VERB_LENGTH_INVALID      0x16000000u
#define LUA_RSP_FLOW_MISSING         0x19000000u
#define LUA_READY                    0x30000000u
#define LUA_NOT_READY                0x31000000u
#define LUA_INIT_COMPLETE            0x32000000u
#define LUA_SESSION_END_REQUEST      0x33000000u
#define LUA_NO_SLI_SESSION           0x34000000u
#define LUA_SESSION_ALREADY_OPEN     0x35000000u
#define LUA_INVALID_OPEN_INIT_TYPE   0x36000000u
#define LUA_INVALID_INITSELF         0x37000000u
#define LUA_UNEXPECTED_SNA_SEQUENCE  0x38000000u
#define LUA_BIND_ROUTINE_FAILED      0x39000000u
#define LUA_STSN_ROUTINE_FAILED      0x3B000000u
#define LUA_CRV_REJECTED             0x3C000000u
#define LUA_USER_DLL_OPEN_FAILED     0x3E000000u
#define LUA_SEND_ALREADY_ACTIVE      0x40000000u
#define LUA_INVALID_MESSAGE_TYPE     0x41000000u
#define LUA_RECEIVE_ALREADY_ACTIVE   0x42000000u
#define LUA_REQUIRED_DATA_MISSING    0x43000000u
#define LUA_SESSION_TERMINATING      0x44000000u
#define LUA_NEG_RSP_TO_CHASE         0x46000000u
#define LUA_NEG_RSP_TO_SHUTC         0x47000000u
#define LUA_NEG_RSP_TO_RSHUTD        0x48000000u
#define LUA_NO_RECEIVE_TO_PURGE      0x4A000000u
#define LUA_CANCEL_RECEIVED          0x4D000000u
#define LUA_RSP_WRITE_FAILED         0x4E000000u
#define LUA_BID_ALREADY_OUTSTANDING  0x51000000u
#define LUA_LOGON_RETRY_FAILED       0x53000000u
#define LUA_INVALID_CIPHER_OPTION    0x54000000u
#define LUA_UNBIND_RECEIVED          0x55000000u
#define LUA_UNEXPECTED_RUI_VERB      0x7F000000u
#define LUA_SESSION_TERMINATED       0x80000000u
#define LUA_NO_SESION                0x00000580u
/* The same code spelt right; the name above stays for programs that use it. */
#define LUA_NO_SESSION               LUA_NO_SESION
#define LUA_DUPLICATE_REFUSED_87     0x87000000u
#define LUA_DUPLICATE_REFUSED_8B     0x8B000000u
#define LUA_INITIAL_WRITE_D20        0x00000D20u

#define LUA_SECONDARY_CODES(X) \
    X(LUA_INVALID_LUNAME) \
    X(LUA_BAD_SESSION_ID) \
    X(LUA_DATA_TRUNCATED) \
    X(LUA_BAD_DATA_PTR) \
    X(LUA_DATA_LENGTH_ERROR) \
    X(LUA_RESERVED_FIELD_NOT_ZERO) \
    X(LUA_INVALID_POST_HANDLE) \
    X(LUA_PURGED) \
    X(LUA_BAD_PREVIOUS_BID) \
    X(LUA_NO_PREVIOUS_BID) \
    X(LUA_NO_DATA) \
    X(LUA_BID_ALREADY_ENABLED) \
    X(LUA_INVALID_FLOW) \
    X(LUA_VERB_LENGTH_INVALID) \
    X(LUA_RSP_FLOW_MISSING) \
    X(LUA_READY) \
    X(LUA_NOT_READY) \
    X(LUA_INIT_COMPLETE) \
    X(LUA_SESSION_END_REQUEST) \
    X(LUA_NO_SLI_SESSION) \
    X(LUA_SESSION_ALREADY_OPEN) \
    X(LUA_INVALID_OPEN_INIT_TYPE) \
    X(LUA_INVALID_INITSELF) \
    X(LUA_UNEXPECTED_SNA_SEQUENCE) \
    X(LUA_BIND_ROUTINE_FAILED) \
    X(LUA_STSN_ROUTINE_FAILED) \
    X(LUA_CRV_REJECTED) \
    X(LUA_USER_DLL_OPEN_FAILED) \
    X(LUA_SEND_ALREADY_ACTIVE) \
    X(LUA_INVALID_MESSAGE_TYPE) \
    X(LUA_RECEIVE_ALREADY_ACTIVE) \
    X(LUA_REQUIRED_DATA_MISSING) \
    X(LUA_SESSION_TERMINATING) \
    X(LUA_NEG_RSP_TO_CHASE) \
    X(LUA_NEG_RSP_TO_SHUTC) \
    X(LUA_NEG_RSP_TO_RSHUTD) \
    X(LUA_NO_RECEIVE_TO_PURGE) \
    X(LUA_CANCEL_RECEIVED) \
    X(LUA_RSP_WRITE_FAILED) \
    X(LUA_BID_ALREADY_OUTSTANDING) \
    X(LUA_LOGON_RETRY_FAILED) \
    X(LUA_INVALID_CIPHER_OPTION) \
    X(LUA_UNBIND_RECEIVED) \
    X(LUA_UNEXPECTED_RUI_VERB) \
    X(LUA_SESSION_TERMINATED) \
    X(LUA_NO_SESION) \
    X(LUA_DUPLICATE_REFUSED_87) \
    X(LUA_DUPLICATE_REFUSED_8B) \
    X(LUA_INITIAL_WRITE_D20)

/* SNA sense codes the library stores in the secondary (network order in
 * memory, so the little-endian value reads byte-swapped). */
#define LUA_SENSE_NO_BUFFER          0x00000108u /* 0801 0000 */
#define LUA_SENSE_BAD_FM_PROFILE     0x02003508u /* 0835 0002 */
#define LUA_SENSE_BAD_TS_PROFILE     0x03003508u /* 0835 0003 */
#define LUA_SENSE_BUFFER_TOO_SMALL   0x00001208u /* 0812 0000 */
#define LUA_SENSE_CHAIN_NO_BCI       0x00000220u /* 2002 0000 */

#define LUA_SENSE_CODES(X) \
    X(LUA_SENSE_NO_BUFFER) \
    X(LUA_SENSE_BAD_FM_PROFILE) \
    X(LUA_SENSE_BAD_TS_PROFILE) \
    X(LUA_SENSE_BUFFER_TOO_SMALL) \
    X(LUA_SENSE_CHAIN_NO_BCI)

#define LUA_CODE_ENUM_(name, value) name = value,
#define LUA_CODE_ENUM3_(name, value, text) name = value,
enum { LUA_PRIMARY_CODES(LUA_CODE_ENUM_) LUA_PRIMARY_CODES_END_ };
enum { LUA_MESSAGE_TYPES(LUA_CODE_ENUM3_) LUA_MESSAGE_TYPES_END_ };
#undef LUA_CODE_ENUM_
#undef LUA_CODE_ENUM3_

/* Private bytes of lua_resv56 the library uses after validation. */
#define LUA_RESV_DISPATCH_MARKER 0
#define LUA_RESV_ENTRY_KIND      1
#define LUA_ENTRY_KIND_SLI       0
#define LUA_ENTRY_KIND_SLI_CALL  1
#define LUA_ENTRY_KIND_KORVAN    2

/* ---- layout checks ------------------------------------------------------ */

#ifdef __cplusplus
#define LUA_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define LUA_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#define LUA_CHECK_FIELD(type, field, off, width) \
    LUA_STATIC_ASSERT(offsetof(type, field) == (off) && \
                      sizeof(((type *)0)->field) == (width), #field " offset or width");
LUA_CHECK_FIELD(LUA_COMMON, lua_verb, 0, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_verb_length, 2, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_prim_rc, 4, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_sec_rc, 8, 4)
LUA_CHECK_FIELD(LUA_COMMON, lua_opcode, 12, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_correlator, 16, 4)
LUA_CHECK_FIELD(LUA_COMMON, lua_luname, 20, 8)
LUA_CHECK_FIELD(LUA_COMMON, lua_extension_list_offset, 28, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_cobol_offset, 30, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_sid, 32, 4)
LUA_CHECK_FIELD(LUA_COMMON, lua_max_length, 36, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_data_length, 38, 2)
LUA_CHECK_FIELD(LUA_COMMON, lua_data_ptr, 40, 4)
LUA_CHECK_FIELD(LUA_COMMON, lua_post_handle, 44, 4)
LUA_CHECK_FIELD(LUA_COMMON, lua_th, 48, 6)
LUA_CHECK_FIELD(LUA_COMMON, lua_rh, 54, 3)
LUA_CHECK_FIELD(LUA_COMMON, lua_flag1, 57, 1)
LUA_CHECK_FIELD(LUA_COMMON, lua_message_type, 58, 1)
LUA_CHECK_FIELD(LUA_COMMON, lua_flag2, 59, 1)
LUA_CHECK_FIELD(LUA_COMMON, lua_resv56, 60, 7)
LUA_CHECK_FIELD(LUA_COMMON, lua_enc_decr_option, 67, 1)
LUA_CHECK_FIELD(LUA_VERB_RECORD, specific.open.lua_init_type, 68, 1)
LUA_CHECK_FIELD(LUA_VERB_RECORD, specific.open.lua_resv65, 69, 1)
LUA_CHECK_FIELD(LUA_VERB_RECORD, specific.open.lua_wait, 70, 2)
LUA_CHECK_FIELD(LUA_VERB_RECORD, specific.open.lua_open_extension, 72, 130)
LUA_CHECK_FIELD(LUA_VERB_RECORD, specific.lua_sequence_number, 68, 2)
LUA_CHECK_FIELD(LUA_VERB_RECORD, specific.lua_peek_data, 68, 12)
LUA_CHECK_FIELD(LUA_EXTENSION_ENTRY, lua_ext_type, 0, 1)
LUA_CHECK_FIELD(LUA_EXTENSION_ENTRY, lua_ext_dll_name, 1, 9)
LUA_CHECK_FIELD(LUA_EXTENSION_ENTRY, lua_ext_routine_name, 10, 33)
LUA_STATIC_ASSERT(sizeof(LUA_COMMON) == 68, "common header is 68 bytes");
LUA_STATIC_ASSERT(sizeof(LUA_EXTENSION_ENTRY) == 43, "exit entry is 43 bytes");
/* sizeof(LUA_VERB_RECORD) is 204: the 4-byte alignment of the common header
 * pads the union's 134 bytes. The verb itself is 202 bytes long. */
LUA_STATIC_ASSERT(LUA_OPEN_MAX_LENGTH == 202, "longest SLI_OPEN is 202 bytes");
#undef LUA_CHECK_FIELD
#endif
LUA_STATIC_ASSERT(sizeof(((LUA_COMMON *)0)->lua_sid) == 4, "lua_sid is 32 bits on every target");
LUA_STATIC_ASSERT(sizeof(LUA_EXTENSION_ENTRY) == LUA_EXT_ENTRY_LENGTH, "exit entry size");

#ifdef __cplusplus
}
#endif

#endif /* KORVAN_LUAREC_H */
