// Placeholder table until the EPC driver is built: a camera of its models
// is found in the registry but its open fails at driver init. Delete this
// file when epc_drv_ops gets its real definition.
#include "zq_drv.h"

namespace {
bool epc_ph_init(zelox_drv_t *, zelox_dev_t *) { return false; }
void epc_ph_uninit(zelox_drv_t *) {}
bool epc_ph_frame_get_info(zelox_drv_t *, zelox_frame_info_t *, const zq_frame_hdr_t *, const void *,
                           uint32_t) {
    return false;
}
int epc_ph_frame_decode(zelox_drv_t *, uint16_t *, uint32_t, int, const void *, uint32_t,
                        zelox_frame_info_t *) {
    return -1;
}
int epc_ph_calib_load(zelox_drv_t *, int, int, int) { return -1; }
} // namespace

extern "C" const zelox_drv_ops_t epc_drv_ops = {
    epc_ph_init, epc_ph_uninit, epc_ph_frame_get_info, epc_ph_frame_decode,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    epc_ph_calib_load, nullptr, nullptr, nullptr, nullptr,
};
