// Public entry points of the data-image transfer for an open device: each
// runs the transfer on the device's transport record while the call is
// counted in the handle's in-flight count, so a close waits for it.
#include "zq_internal.h"
#include "zq_priv.h"
#include "zq_xfer.h"

extern "C" {

ZELOX_API int zelox_data_download(zelox_dev_t *dev, const char *path, uint8_t type, uint16_t version, uint32_t value) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_LOGD("[%s]Wrong params\n");
        return -1;
    }
    int r = zelox_bin_data_write(&p->ll, type, version, value, path);
    return r;
}

ZELOX_API int zelox_firmware_upgrade(zelox_dev_t *dev, uint8_t type, uint16_t version, const char *path) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_LOGD("[%s]Wrong params\n");
        return -1;
    }
    int r = zelox_bin_data_write(&p->ll, type, version, 0, path);
    return r;
}

ZELOX_API int zelox_data_upload(zelox_dev_t *dev, uint8_t type, const char *path) {
    zq_api_call call(dev);
    zelox_dev_priv_t *p = call.get();
    if (!p) {
        ZQ_LOGD("[%s]Wrong params\n");
        return -1;
    }
    int r = zelox_bin_data_read(&p->ll, type, path);
    return r;
}

} // extern "C"
