/* GObject glue between umockdev's ioctl emulation and the C++ adapter. */
#pragma once

#include <umockdev.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef gboolean (*zsim_ioctl_fn)(void *user, UMockdevIoctlClient *client);
typedef void (*zsim_client_fn)(void *user, UMockdevIoctlClient *client);

/* `connected` runs when a client opens the node (umockdev has accepted its
 * connection), before its first ioctl; `vanished` when umockdev reports a
 * close (it does not report every one). */
UMockdevIoctlBase *zsim_ioctl_new(zsim_ioctl_fn fn, zsim_client_fn connected, zsim_client_fn vanished, void *user);
/* Detaches the callbacks; once it returns none of them runs any more, and
 * every later ioctl answers ENODEV, as a kernel does for a gone device. */
void zsim_ioctl_clear(UMockdevIoctlBase *handler);

#ifdef __cplusplus
}
#endif
