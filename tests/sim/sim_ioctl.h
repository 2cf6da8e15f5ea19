/* GObject glue between umockdev's ioctl emulation and the C++ adapter. */
#pragma once

#include <umockdev.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef gboolean (*zsim_ioctl_fn)(void *user, UMockdevIoctlClient *client);
typedef void (*zsim_client_fn)(void *user, UMockdevIoctlClient *client);

UMockdevIoctlBase *zsim_ioctl_new(zsim_ioctl_fn fn, zsim_client_fn vanished, void *user);
/* Detaches the callbacks: later ioctls are left to umockdev's default. */
void zsim_ioctl_clear(UMockdevIoctlBase *handler);

#ifdef __cplusplus
}
#endif
