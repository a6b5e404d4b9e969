/* A plain C client of the public headers: they must compile as C11 without extensions, and their
 * records must have the same layout in C as in C++. */
#include <stddef.h>

#include <vorta/hdr.h>

#define RECORD(type, size) _Static_assert(sizeof(type) == (size), "size of " #type);
#define FIELD(type, field, offset) _Static_assert(offsetof(type, field) == (offset), #type "." #field);
#include "record_layout.h"
#undef RECORD
#undef FIELD

_Static_assert(MORVANE_INTERNALLY_VORTA_HDR_MAGIC_NUMBER == 0xacfa0000u, "the effect block's magic");

/* What a C compiler made of each record, in the order of the table. */
const size_t vorta_c_layout[] = {
#define RECORD(type, size) sizeof(type),
#define FIELD(type, field, offset) offsetof(type, field),
#include "record_layout.h"
#undef RECORD
#undef FIELD
};
const size_t vorta_c_layout_count = sizeof(vorta_c_layout) / sizeof(vorta_c_layout[0]);

/* A host's progress callback, written as a C host writes it. */
static long keep_going(long progress, long status, void* user) {
  (void)progress;
  (void)status;
  return user != NULL ? ZEL_VORTA_HDR_OK : ZEL_VORTA_HDR_ERR_CANCELLED;
}

BRHDR_ProgressCallback vorta_c_callback(void) { return keep_going; }
