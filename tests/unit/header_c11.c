/* The public header compiles as plain C11 and keeps its layouts there too. */
#include "zelox.h"

#include <stddef.h>

/* A size that differs under a C11 compiler stops the build at this line, with the record's name as
   the message, instead of surfacing at run time. */
_Static_assert(sizeof(zelox_dev_t) == 208, "zelox_dev_t");
_Static_assert(sizeof(zelox_dev_if_info_t) == 48, "zelox_dev_if_info_t");
_Static_assert(sizeof(zelox_dev_info_t) == 1000, "zelox_dev_info_t");
_Static_assert(sizeof(zelox_param_item_t) == 24, "zelox_param_item_t");
/* An offset of 5 is odd, so param_val sits with no alignment padding before it. A header change
   that adds padding moves it and fails here. */
_Static_assert(offsetof(zelox_param_item_t, param_val) == 5, "param_val");
_Static_assert(sizeof(zelox_param_val_u) == 18, "zelox_param_val_u");
_Static_assert(sizeof(zelox_param_cap_t) == 12, "zelox_param_cap_t");
_Static_assert(sizeof(zelox_param_roi_t) == 13, "zelox_param_roi_t");
_Static_assert(sizeof(zelox_ll_param_item_t) == 20, "zelox_ll_param_item_t");
_Static_assert(sizeof(zelox_cap_cfg_t) == 48, "zelox_cap_cfg_t");
_Static_assert(sizeof(zelox_frame_info_t) == 100, "zelox_frame_info_t");
_Static_assert(sizeof(zelox_frame_t) == 112, "zelox_frame_t");
_Static_assert(sizeof(zelox_len_param_t) == 84, "zelox_len_param_t");
_Static_assert(sizeof(zelox_use_case_info_t) == 40, "zelox_use_case_info_t");
_Static_assert(sizeof(zelox_filter_args_u) == 4, "zelox_filter_args_u");

/* The exit status is 1 only when the call returns null, and 0 otherwise. */
int main(void) {
    /* Link against the shared library through one exported symbol. */
    return zq_log_default() ? 0 : 1;
}
