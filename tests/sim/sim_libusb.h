// Plain-libusb helpers for tests that talk to the simulated camera without
// the library: open by location, class control requests, a bulk IN reader.
#pragma once

#include "zsim.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace zsim_test {

// The destructor closes the handle before libusb_exit, because the handle belongs to `ctx`.
struct Usb {
    libusb_context *ctx = nullptr;
    libusb_device_handle *h = nullptr;

    Usb() { libusb_init(&ctx); }
    ~Usb() {
        close();
        libusb_exit(ctx);
    }
    // Opens the camera at bus/address; claims interface `intf` unless -1.
    int open(uint8_t bus, uint8_t addr, int intf = 0) {
        libusb_device **list = nullptr;
        // A negative `n` (list error) skips the loop, leaving LIBUSB_ERROR_NOT_FOUND; the list is
        // freed with its references dropped, and the opened handle keeps its own.
        ssize_t n = libusb_get_device_list(ctx, &list);
        int r = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n; ++i) {
            if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == addr) {
                r = libusb_open(list[i], &h);
                break;
            }
        }
        libusb_free_device_list(list, 1);
        // A failed claim closes the handle, so `h` is null whenever open returns nonzero.
        if (r == 0 && intf >= 0) {
            r = libusb_claim_interface(h, intf);
            if (r) close();
        }
        return r;
    }
    void close() {
        // `h` is reset to null, so later calls, including the destructor's, do nothing.
        if (h) {
            libusb_release_interface(h, 0);
            libusb_close(h);
            h = nullptr;
        }
    }
    int out(uint8_t req, uint16_t val, const void *data, uint16_t len) {
        // bmRequestType 0x22 is host-to-device, class, endpoint recipient (0xA2 is the
        // device-to-host form); wIndex is 0 and the timeout 1000 ms. The result is the byte count
        // or a negative libusb error.
        return libusb_control_transfer(h, 0x22, req, val, 0, static_cast<unsigned char *>(const_cast<void *>(data)),
                                       len, 1000);
    }
    int in(uint8_t req, uint16_t val, void *data, uint16_t len) {
        return libusb_control_transfer(h, 0xA2, req, val, 0, static_cast<unsigned char *>(data), len, 1000);
    }
    struct Status {
        int r = 0;
        uint8_t st = 0, req = 0, val = 0;
        std::string text;
    };
    Status status() {
        // The buffer starts zeroed, so a short or failed read leaves zeros in the fields not
        // received.
        uint8_t b[zsim::STATUS_LEN] = {};
        Status s;
        s.r = in(zsim::REQ_STATUS, 0, b, sizeof b);
        s.st = b[0];
        s.req = b[1];
        s.val = b[2];
        // Text starts at byte 3 and ends at its first NUL or after 57 bytes.
        s.text.assign(reinterpret_cast<char *>(b + 3), strnlen(reinterpret_cast<char *>(b + 3), 57));
        return s;
    }
};

// Keeps `count` bulk IN transfers of `size` bytes in flight and collects
// what arrives, with each transfer's status.
struct BulkReader {
    struct Done {
        int status;
        int len;
    };
    Usb &usb;
    uint8_t ep;
    std::vector<libusb_transfer *> xfers;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<uint8_t> data;
    std::vector<Done> done;
    // Transfers submitted and not yet called back; cancel_all waits for this to reach 0.
    int in_flight = 0;
    bool resubmit = true;
    // With `keep_data` false only `bytes` and `done` grow, so long runs do not keep every payload.
    bool keep_data = true;
    uint64_t bytes = 0;

    // The default is 16 transfers of 153600 bytes, 2457600 bytes in flight. Each inner vector's
    // storage stays put when `bufs` grows, so earlier transfer pointers remain valid. `usb.h` is
    // captured here, so open must come first.
    BulkReader(Usb &u, uint8_t endpoint, int count = 16, int size = 153600, unsigned timeout_ms = 2000)
        : usb(u), ep(endpoint) {
        for (int i = 0; i < count; ++i) {
            bufs.emplace_back(size_t(size));
            libusb_transfer *t = libusb_alloc_transfer(0);
            libusb_fill_bulk_transfer(t, usb.h, ep, bufs.back().data(), size, &BulkReader::cb, this, timeout_ms);
            xfers.push_back(t);
        }
    }
    ~BulkReader() {
        cancel_all();
        for (auto *t : xfers) libusb_free_transfer(t);
    }
    void start() {
        // A submission that fails is not counted, so `in_flight` counts only accepted transfers.
        for (auto *t : xfers)
            if (libusb_submit_transfer(t) == 0) ++in_flight;
    }
    // Runs inside libusb_handle_events_timeout on run_until's thread. Only a completed transfer is
    // resubmitted; a timeout, stall or cancel retires it.
    static void LIBUSB_CALL cb(libusb_transfer *t) {
        auto *self = static_cast<BulkReader *>(t->user_data);
        self->done.push_back({t->status, t->actual_length});
        self->bytes += uint64_t(t->actual_length);
        if (self->keep_data) self->data.insert(self->data.end(), t->buffer, t->buffer + t->actual_length);
        --self->in_flight;
        if (self->resubmit && t->status == LIBUSB_TRANSFER_COMPLETED && libusb_submit_transfer(t) == 0)
            ++self->in_flight;
    }
    // Handles events until pred() or the time is up.
    template <class P>
    bool run_until(P pred, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The predicate is tested before the deadline, so one already true returns true without
        // handling events; each pass waits up to 20 ms.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            timeval tv{0, 20000};
            libusb_handle_events_timeout(usb.ctx, &tv);
        }
        return true;
    }
    void cancel_all() {
        // Cleared first so that callbacks for the cancelled transfers do not resubmit them; the
        // wait lasts at most 2 s.
        resubmit = false;
        for (auto *t : xfers) libusb_cancel_transfer(t);
        run_until([&] { return in_flight == 0; }, 2000);
    }
};

} // namespace zsim_test
