/* What the C side of the header test reports to the C++ side. */
#ifndef KORVAN_TEST_HEADER_C_H
#define KORVAN_TEST_HEADER_C_H

#include <stddef.h>

#include "korvan/luarec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HeaderLayout {
    size_t common_size;
    size_t record_size;
    size_t entry_size;
    size_t data_ptr;
    size_t post_handle;
    size_t th;
    size_t flag2;
    size_t enc_decr_option;
    size_t init_type;
    size_t open_extension;
    unsigned open_max_length;
    unsigned send_length;
    unsigned bid_length;
    unsigned open_extension_offset;
} HeaderLayout;

void headerLayoutC(HeaderLayout *out);
/* Fills a record field by field, as a C application would. */
void headerFillC(LUA_VERB_RECORD *vcb);

#ifdef __cplusplus
}
#endif

#endif
