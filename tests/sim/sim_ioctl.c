/* GObject glue: a UMockdevIoctlBase subclass whose ioctl handler and client
 * callbacks forward to plain C function pointers (the C++ adapter). */
#include <umockdev.h>

#include "sim_ioctl.h"

typedef struct {
    UMockdevIoctlBase parent;
    zsim_ioctl_fn fn;
    zsim_client_fn vanished;
    void *user;
} ZsimIoctl;

typedef struct {
    UMockdevIoctlBaseClass parent_class;
} ZsimIoctlClass;

G_DEFINE_TYPE(ZsimIoctl, zsim_ioctl, UMOCKDEV_TYPE_IOCTL_BASE)

static gboolean zsim_ioctl_handle(UMockdevIoctlBase *base, UMockdevIoctlClient *client) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    return self->fn ? self->fn(self->user, client) : FALSE;
}

static void zsim_ioctl_client_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    if (self->vanished) self->vanished(self->user, client);
}

static void zsim_ioctl_class_init(ZsimIoctlClass *klass) {
    UMockdevIoctlBaseClass *base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
    base->handle_ioctl = zsim_ioctl_handle;
    base->client_vanished = zsim_ioctl_client_vanished;
}

static void zsim_ioctl_init(ZsimIoctl *self) {
    self->fn = NULL;
    self->vanished = NULL;
    self->user = NULL;
}

UMockdevIoctlBase *zsim_ioctl_new(zsim_ioctl_fn fn, zsim_client_fn vanished, void *user) {
    ZsimIoctl *self = g_object_new(zsim_ioctl_get_type(), NULL);
    self->fn = fn;
    self->vanished = vanished;
    self->user = user;
    return (UMockdevIoctlBase *)self;
}

void zsim_ioctl_clear(UMockdevIoctlBase *base) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    self->fn = NULL;
    self->vanished = NULL;
    self->user = NULL;
}
