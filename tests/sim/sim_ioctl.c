/* GObject glue: a UMockdevIoctlBase subclass whose ioctl handler and client
 * callbacks forward to plain C function pointers (the C++ adapter). The
 * callbacks run under the handler's own lock, so clearing them waits for a
 * running one. */
#include <umockdev.h>

#include <errno.h>

#include "sim_ioctl.h"

/* The three callbacks and `user` are read and written only under `lock`, so zsim_ioctl_clear can
   detach them while umockdev's worker thread is calling one; `user` is passed unchanged as the
   first argument of every callback. */
typedef struct {
    UMockdevIoctlBase parent;
    GRecMutex lock; /* recursive: a callback may re-enter through umockdev */
    zsim_ioctl_fn fn;
    zsim_client_fn connected;
    zsim_client_fn vanished;
    void *user;
} ZsimIoctl;

typedef struct {
    UMockdevIoctlBaseClass parent_class;
} ZsimIoctlClass;

G_DEFINE_TYPE(ZsimIoctl, zsim_ioctl, UMOCKDEV_TYPE_IOCTL_BASE)

static gboolean zsim_ioctl_handle(UMockdevIoctlBase *base, UMockdevIoctlClient *client) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    /* The lock is held across the call to `fn`, so a clear on another thread waits until this
       ioctl has been answered. */
    g_rec_mutex_lock(&self->lock);
    if (self->fn) {
        gboolean r = self->fn(self->user, client);
        g_rec_mutex_unlock(&self->lock);
        return r;
    }
    /* With no `fn` the request is answered here with -1 and ENODEV; returning TRUE tells umockdev
       the ioctl was handled. */
    g_rec_mutex_unlock(&self->lock);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

static void zsim_ioctl_client_connected(UMockdevIoctlBase *base, UMockdevIoctlClient *client) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    g_rec_mutex_lock(&self->lock);
    /* A detached or never-set callback is skipped; nothing answers in its place. */
    if (self->connected) self->connected(self->user, client);
    g_rec_mutex_unlock(&self->lock);
}

static void zsim_ioctl_client_vanished(UMockdevIoctlBase *base, UMockdevIoctlClient *client) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    g_rec_mutex_lock(&self->lock);
    if (self->vanished) self->vanished(self->user, client);
    g_rec_mutex_unlock(&self->lock);
}

static void zsim_ioctl_finalize(GObject *obj) {
    ZsimIoctl *self = (ZsimIoctl *)obj;
    /* The mutex is cleared before chaining up, so the parent's finalize must run last. */
    g_rec_mutex_clear(&self->lock);
    G_OBJECT_CLASS(zsim_ioctl_parent_class)->finalize(obj);
}

static void zsim_ioctl_class_init(ZsimIoctlClass *klass) {
    UMockdevIoctlBaseClass *base = UMOCKDEV_IOCTL_BASE_CLASS(klass);
    base->handle_ioctl = zsim_ioctl_handle;
    base->client_connected = zsim_ioctl_client_connected;
    base->client_vanished = zsim_ioctl_client_vanished;
    G_OBJECT_CLASS(klass)->finalize = zsim_ioctl_finalize;
}

/* All callbacks start NULL, so an object made without zsim_ioctl_new answers every ioctl with
   ENODEV. */
static void zsim_ioctl_init(ZsimIoctl *self) {
    g_rec_mutex_init(&self->lock);
    self->fn = NULL;
    self->connected = NULL;
    self->vanished = NULL;
    self->user = NULL;
}

UMockdevIoctlBase *zsim_ioctl_new(zsim_ioctl_fn fn, zsim_client_fn connected, zsim_client_fn vanished, void *user) {
    /* The fields are set without the lock because no other thread can see the object yet. */
    ZsimIoctl *self = g_object_new(zsim_ioctl_get_type(), NULL);
    self->fn = fn;
    self->connected = connected;
    self->vanished = vanished;
    self->user = user;
    return (UMockdevIoctlBase *)self;
}

void zsim_ioctl_clear(UMockdevIoctlBase *base) {
    ZsimIoctl *self = (ZsimIoctl *)base;
    /* On another thread this blocks until a running callback returns; from inside a callback the
       recursive lock is taken at once. The caller still holds its reference. */
    g_rec_mutex_lock(&self->lock);
    self->fn = NULL;
    self->connected = NULL;
    self->vanished = NULL;
    self->user = NULL;
    g_rec_mutex_unlock(&self->lock);
}
