// Parameter telemetry hooks: drivers publish named tuning values through
// them, and a telemetry back end (none is built into the library) would read
// and write those values. With no back end installed every hook returns at
// once and leaves the driver's values untouched.
#pragma once

#include <cstdint>

// Value type codes of zqtele_entry_t.
#define ZQTELE_TYPE_U8 5
#define ZQTELE_TYPE_U16 6
#define ZQTELE_TYPE_U32 7
#define ZQTELE_TYPE_F32 9

// One published value: its key, its type code and its address inside the
// driver's state. Drivers pass arrays of these that live only during the
// zqtele_register call, so a back end copies what it keeps.
struct zqtele_entry_t {
    const char *name;
    uint32_t type;
    void *value;
};

// The interface a back end serves. `release` frees the back end itself at
// library end (zqtele_uninit); when it is empty the block is released with
// free().
struct zqtele_backend_t {
    void *(*reg)(zqtele_backend_t *be, const zqtele_entry_t *entries, int count);
    void (*unreg)(zqtele_backend_t *be, void *handle);
    void (*sync)(zqtele_backend_t *be, void *handle, uint8_t local2tele);
    void (*release)(zqtele_backend_t *be);
};

// The installed back end: NULL from load on; nothing in the library sets it
// (a test, or a future back end, may). Read and cleared on the caller's
// thread without a lock: install it before devices open.
extern zqtele_backend_t *zqtele_backend;

// Library start: nothing to do.
void zqtele_init(void);
// Library end: releases the back end, if any, and clears the pointer.
void zqtele_uninit(void);
// Publishes `count` values; the handle, or NULL without a back end.
void *zqtele_register(const zqtele_entry_t *entries, int count);
// Withdraws what a register call published. NULL is accepted.
void zqtele_unregister(void *handle);
// local2tele 1: push the driver's values to the back end; 0: pull them from
// the back end into the driver state. NULL is accepted.
void zqtele_sync(void *handle, uint8_t local2tele);
