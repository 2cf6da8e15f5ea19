// Parameter telemetry hooks (see zq_tele.h).
#include "zq_tele.h"

#include "zq_internal.h"

#include <cstdlib>

zqtele_backend_t *zqtele_backend = nullptr;

void zqtele_init(void) {}

// The global is cleared before release runs, so any hook called during release finds no back end.
void zqtele_uninit(void) {
    zqtele_backend_t *be = zqtele_backend;
    if (!be) return;
    zqtele_backend = nullptr;
    if (be->release)
        be->release(be);
    else
        free(be);
}

// A back end without a reg function gives NULL, the same as having none. That NULL handle is
// accepted by unregister and sync.
void *zqtele_register(const zqtele_entry_t *entries, int count) {
    zqtele_backend_t *be = zqtele_backend;
    if (!be || !be->reg) return nullptr;
    void *handle = be->reg(be, entries, count);
    ZQ_LOGD("[%s]register %d params @ %p\n", count, handle);
    return handle;
}

// The handle is forwarded even when NULL. A back end without unreg ignores the call.
void zqtele_unregister(void *handle) {
    zqtele_backend_t *be = zqtele_backend;
    if (!be) return;
    ZQ_LOGD("[%s]unregister params @ %p\n", handle);
    if (be->unreg) be->unreg(be, handle);
}

void zqtele_sync(void *handle, uint8_t local2tele) {
    zqtele_backend_t *be = zqtele_backend;
    if (!be) return;
    ZQ_LOGT("[%s]sync params @ %p: local2tele=%d\n", handle, static_cast<int>(local2tele));
    if (be->sync) be->sync(be, handle, local2tele);
}
