/*
 * Gives the C compiler's view of the record layout and entry points, so the C++ test can compare
 * it with its own. The assertions stop the build if an entry point's type changes. At run time one
 * function reports sizes and offsets, and the other fills a record whose bytes the test then reads
 * at fixed offsets.
 */
#include "header_c.h"

#include <string.h>

#include "korvan/korvan.h"

/* The entry points are declared for C callers with the calling convention
 * of LUA_CALLBACK; checked without referencing them, so nothing links. */
typedef int32_t (LUA_ENTRY *StartupFn)(uint16_t, KORVAN_STARTUP_DATA *);
/* _Generic picks a branch from the pointer's exact type, so a different parameter, return type or
   calling convention falls to default and yields 0. */
_Static_assert(_Generic(&SLI, LUA_CALLBACK: 1, default: 0), "SLI type");
_Static_assert(LUA_NO_SESSION == 0x00000580u && LUA_NO_SESION == LUA_NO_SESSION, "both spellings, one code");
_Static_assert(_Generic(&SLI_CALL, LUA_CALLBACK: 1, default: 0), "SLI_CALL type");
_Static_assert(_Generic(&KorvanStartup, StartupFn: 1, default: 0), "KorvanStartup type");

/* A member added to HeaderLayout must be set here too: the test zeroes the struct first, so a
   forgotten one compares as 0. */
void headerLayoutC(HeaderLayout *out) {
    out->common_size = sizeof(LUA_COMMON);
    out->record_size = sizeof(LUA_VERB_RECORD);
    out->entry_size = sizeof(LUA_EXTENSION_ENTRY);
    out->data_ptr = offsetof(LUA_COMMON, lua_data_ptr);
    out->post_handle = offsetof(LUA_COMMON, lua_post_handle);
    out->th = offsetof(LUA_COMMON, lua_th);
    out->flag2 = offsetof(LUA_COMMON, lua_flag2);
    out->enc_decr_option = offsetof(LUA_COMMON, lua_enc_decr_option);
    out->init_type = offsetof(LUA_VERB_RECORD, specific.open.lua_init_type);
    out->open_extension = offsetof(LUA_VERB_RECORD, specific.open.lua_open_extension);
    out->open_max_length = LUA_OPEN_MAX_LENGTH;
    out->send_length = LUA_SEND_LENGTH;
    out->bid_length = LUA_BID_LENGTH;
    out->open_extension_offset = LUA_OPEN_EXTENSION_OFFSET;
}

void headerFillC(LUA_VERB_RECORD *vcb) {
    LUA_EXTENSION_ENTRY entry;
    /* The caller passes an uninitialised record, and the test expects zeros in fields not set
       below, such as lua_data_ptr. */
    memset(vcb, 0, sizeof *vcb);
    vcb->common.lua_verb = LUA_VERB;
    vcb->common.lua_verb_length = LUA_OPEN_MAX_LENGTH;
    vcb->common.lua_prim_rc = LUA_PARAMETER_CHECK;
    vcb->common.lua_sec_rc = LUA_VERB_LENGTH_INVALID;
    vcb->common.lua_opcode = SLI_OPEN;
    /* Every byte differs, so a swapped order shows: on a little-endian target this is stored as 44
       33 22 11. */
    vcb->common.lua_correlator = 0x11223344u;
    /* Exactly eight characters and no terminator; a ninth byte would run into
       lua_extension_list_offset. */
    memcpy(vcb->common.lua_luname, "LUA00001", 8);
    vcb->common.lua_extension_list_offset = LUA_OPEN_EXTENSION_OFFSET;
    vcb->common.lua_sid = 0xA1B2C3D4u;
    vcb->common.lua_max_length = 0x0102;
    vcb->common.lua_data_length = 0x0304;
    vcb->common.lua_post_handle = 0x55;
    vcb->common.lua_th[0] = 0x2C;
    vcb->common.lua_rh[0] = LUA_RH0_BCI | LUA_RH0_ECI;
    vcb->common.lua_flag1 = LUA_FLOW_LU_NORM;
    vcb->common.lua_message_type = LUA_MESSAGE_TYPE_BIND;
    vcb->common.lua_flag2 = LUA_FLAG2_IN_PROGRESS;
    vcb->common.lua_enc_decr_option = 0x7F;
    vcb->specific.open.lua_init_type = LUA_INIT_TYPE_PRIM;
    vcb->specific.open.lua_wait = 0x0A0B;
    /* Three exit entries and the end byte fill the extension area. */
    memset(&entry, 0, sizeof entry);
    entry.lua_ext_type = LUA_EXT_BIND;
    strcpy(entry.lua_ext_dll_name, "BINDEXIT");
    strcpy(entry.lua_ext_routine_name, "checkBind");
    memcpy(vcb->specific.open.lua_open_extension, &entry, sizeof entry);
    /* Only the type changes, so the later entries repeat the same DLL and routine names. */
    entry.lua_ext_type = LUA_EXT_STSN;
    memcpy(vcb->specific.open.lua_open_extension + LUA_EXT_ENTRY_LENGTH, &entry, sizeof entry);
    entry.lua_ext_type = LUA_EXT_IGNORED;
    memcpy(vcb->specific.open.lua_open_extension + 2 * LUA_EXT_ENTRY_LENGTH, &entry, sizeof entry);
    /* With 43-byte entries this is index 129, after entries at 0, 43 and 86. */
    vcb->specific.open.lua_open_extension[3 * LUA_EXT_ENTRY_LENGTH] = LUA_EXT_END;
}
