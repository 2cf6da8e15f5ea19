// Placeholder table until the Sony IMX driver is built: a camera of its models
// is found in the registry but its open fails at driver init. Delete this
// file when imx_drv_ops gets its real definition.
#include "zq_drv.h"

namespace {
bool imx_ph_init(zelox_drv_t *, zelox_dev_t *) { return false; }
void imx_ph_uninit(zelox_drv_t *) {}
bool imx_ph_frame_get_info(zelox_drv_t *, zelox_frame_info_t *, const zq_frame_hdr_t *, const void *,
                           uint32_t) {
    return false;
}
int imx_ph_frame_decode(zelox_drv_t *, uint16_t *, uint32_t, int, const void *, uint32_t,
                        zelox_frame_info_t *) {
    return -1;
}
int imx_ph_calib_load(zelox_drv_t *, int, int, int) { return -1; }
} // namespace

extern "C" const zelox_drv_ops_t imx_drv_ops = {
    imx_ph_init, imx_ph_uninit, imx_ph_frame_get_info, imx_ph_frame_decode,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    imx_ph_calib_load, nullptr, nullptr, nullptr, nullptr,
};
