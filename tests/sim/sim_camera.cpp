// The camera model: descriptors, the command protocol on endpoint 0, the
// data-image commands, and the bulk IN stream.
#include "zsim.h"

#include "common/zq_ids.h"
#include "zelox.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <sys/time.h>

namespace zsim {

namespace {
// Little-endian store: put16(p, 0x1234) leaves 0x34 then 0x12; put32 writes its four bytes low
// first the same way.
void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
// Little-endian reads matching put16 and put32.
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A parameter value: len valid bytes (at most 18) in a buffer that stays zero past them, since
// parameter replies copy all 18 bytes.
struct ParamVal {
    uint8_t len = 0;
    uint8_t val[18] = {};
};

// The sub-commands (wValue) of REQ_DATA handled by command_out and command_in.
constexpr uint8_t CC_INFO = 0, CC_ACTION = 1, CC_ACK = 4, CC_ERASE = 7, CC_PAYLOAD = 17;
// The longest the bytes of an unfinished chunk wait before they go out (see
// flush_held).
constexpr uint64_t kChunkHoldUs = 50000;
} // namespace

Config::Config() : vid(ZQ_USB_VID), pid(ZQ_USB_PID) {}

// All camera state; Impl methods take no lock of their own, and mu guards this state for the
// Camera methods that lock it.
struct Camera::Impl {
    mutable std::mutex mu;
    Faults faults;
    // Every control transfer seen by control and every bulk OUT transfer, in arrival order.
    std::vector<Transfer> transcript;

    std::map<uint8_t, ParamVal> params;
    ParamObserver param_observer;
    // Register words keyed by (target, word address); a read of an unset register yields 0.
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> regs;

    // status / echo
    uint8_t last_req = 0, last_val = 0, last_status = STATUS_OK;
    std::string last_text;
    // Set by a device reset: the next ordinary status reply reports re-enumeration and clears it.
    bool reset_after_status = false;

    // pending device-to-host queries (set by the OUT phase)
    std::vector<uint8_t> pending_param_get;
    uint8_t pending_reg_target = 0;
    uint32_t pending_reg_addr = 0;
    uint16_t pending_reg_bytes = 0;

    // data images
    std::map<uint8_t, Image> images;
    // info_type picks the image that CC_INFO and CC_PAYLOAD reads report; read_cursor is the
    // offset of the next payload byte and restarts at 0 on each CC_INFO request.
    uint8_t info_type = 0;
    uint32_t read_cursor = 0;
    // Per-read byte limit set by the last CC_PAYLOAD request.
    uint16_t piece_len = 0;
    // The image upload in progress: the accepted bulk OUT chunks (num of them, their bytes in
    // data), the target size and chunk limit, and the status and busy count the ack reply reports.
    struct Xfer {
        bool active = false;
        uint8_t type = 0;
        uint16_t version = 0;
        uint32_t size = 0;
        uint32_t chunk = 0;
        std::vector<uint8_t> data;
        uint32_t num = 0;
        uint8_t status = 0;
        int busy_left = 0;
    } xfer;
    // How many ack reads after an erase report busy.
    int erase_busy_reads = 2;

    // stream
    StreamOptions sopt;
    FrameSource source;
    FrameSource data_up_source; // empty: the stored package
    bool capturing = false;
    bool source_done = false;
    uint32_t loop_flag = 0;
    uint32_t frame_no = 0;  // frames taken from the source since start
    uint16_t frame_idx = 0; // index written into the headers
    uint16_t seg_idx = 0;
    uint64_t next_due_us = 0;
    uint64_t last_made_us = 0; // when the last frame was made (refill)
    bool started_clock = false;
    // Each entry goes out as one or more bulk IN reads and is never merged with the next;
    // front_off counts the bytes of the front entry already taken.
    std::deque<std::vector<uint8_t>> xfers; // USB transfers ready to send
    size_t front_off = 0;
    uint64_t queued = 0;      // bytes in xfers not yet sent
    std::vector<uint8_t> raw; // with chunking: bytes not yet cut
    // Count of chunks cut so far, indexing the chunking sizes cyclically.
    size_t chunk_pos = 0;
    uint64_t raw_since_us = 0; // when the bytes in raw began to wait (0: none wait)
    uint64_t now_us = 0;       // the time the stream is built at (refill)
    bool halted = false;
    uint32_t frames_sent = 0;
    uint64_t bytes_sent = 0;
    // Capture start and stop commands received; resets counts device reset commands by target.
    uint32_t starts = 0, stops = 0;
    std::map<uint8_t, uint32_t> resets;

    // generated frames
    uint16_t gen_format = 0, gen_w = 0, gen_h = 0;
    uint32_t gen_bytes = 0;

    // Stores the string with its terminating NUL, cut to 18 bytes: "zelox" gives len 6 ending in a
    // zero byte, while a 20-character string keeps its first 18 characters with len 18 and no NUL.
    // The observer, if any, sees the new value.
    void set_text_param(uint8_t id, const std::string &s) {
        ParamVal v;
        size_t n = s.size() + 1 > 18 ? 18 : s.size() + 1;
        memcpy(v.val, s.data(), n > s.size() ? s.size() : n);
        v.len = uint8_t(n);
        params[id] = v;
        if (param_observer) param_observer(id, v.val, v.len);
    }
    // Replaces the whole value: lengths above 18 are cut to 18, and the bytes past n read as zero.
    void set_raw_param(uint8_t id, const void *p, uint8_t n) {
        ParamVal v;
        if (n > 18) n = 18;
        memcpy(v.val, p, n);
        v.len = n;
        params[id] = v;
        if (param_observer) param_observer(id, v.val, v.len);
    }

    // A stream option fps of 0 or more wins (0 means unpaced); a negative one falls back to the
    // first four bytes of PARAM_FRAME_RATE, and to 30 when that is missing, short or zero.
    double fps() const {
        if (sopt.fps >= 0) return sopt.fps;
        auto it = params.find(PARAM_FRAME_RATE);
        uint32_t f = 0;
        if (it != params.end() && it->second.len >= 4) f = get32(it->second.val);
        return f ? double(f) : 30.0;
    }

    // Drops every queued and held byte and restarts frame numbering, segment numbering and the
    // pacing clock; counters false keeps frames_sent and bytes_sent, as a capture stop does.
    void reset_stream(bool counters = true) {
        xfers.clear();
        front_off = 0;
        queued = 0;
        raw.clear();
        chunk_pos = 0;
        raw_since_us = 0;
        frame_no = 0;
        frame_idx = 0;
        seg_idx = 0;
        last_made_us = 0;
        started_clock = false;
        source_done = false;
        if (counters) {
            frames_sent = 0;
            bytes_sent = 0;
        }
    }

    // Queues bytes for bulk IN. Without chunking each call becomes one transfer. With chunking the
    // bytes join raw and are cut into pieces whose sizes cycle through sopt.chunking: with sizes
    // {512, 100} and 700 bytes, 512 and 100 go out, chunk_pos becomes 2, and 88 bytes wait for the
    // next 512.
    void emit(std::vector<uint8_t> &&bytes) {
        if (bytes.empty()) return;
        if (sopt.chunking.empty()) {
            queued += bytes.size();
            xfers.push_back(std::move(bytes));
            return;
        }
        raw.insert(raw.end(), bytes.begin(), bytes.end());
        size_t off = 0;
        for (;;) {
            uint32_t want = sopt.chunking[chunk_pos % sopt.chunking.size()];
            // A zero size counts as 1, so the loop always advances.
            if (want == 0) want = 1;
            if (raw.size() - off < want) break;
            xfers.emplace_back(raw.begin() + long(off), raw.begin() + long(off + want));
            queued += want;
            off += want;
            ++chunk_pos;
        }
        raw.erase(raw.begin(), raw.begin() + long(off));
        // What is left was made last.
        if (raw.empty()) {
            raw_since_us = 0;
        } else if (off > 0 || raw_since_us == 0) {
            raw_since_us = now_us;
        }
    }

    // A camera does not hold its stream back to fill a transfer: when the
    // host has nothing else to take and the bytes of an unfinished chunk have
    // waited kChunkHoldUs, they go out as that chunk, cut short. A paced
    // stream whose chunk takes longer to make than the host's bulk time-out
    // (small frames, a large chunk) would otherwise time out every transfer.
    void flush_held(uint64_t now) {
        // Only when no transfer is queued and held bytes have waited kChunkHoldUs: bytes stamped
        // at 1000000 us go out on the first bulk read at 1050000 us or later. The whole remainder
        // becomes one short transfer and chunk_pos advances, so the next cut uses the next size.
        if (!xfers.empty() || raw.empty() || raw_since_us == 0 || now < raw_since_us + kChunkHoldUs) return;
        queued += raw.size();
        xfers.push_back(std::move(raw));
        // Gives raw a defined empty state after the move.
        raw = std::vector<uint8_t>();
        raw_since_us = 0;
        ++chunk_pos;
    }

    // Wall-clock UTC hour, minute, second and microseconds packed by pack_time; it does not use
    // the stream clock passed to refill.
    uint32_t now_time_word() const {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        time_t t = tv.tv_sec;
        struct tm tmv;
        gmtime_r(&t, &tmv);
        return pack_time(unsigned(tmv.tm_hour), unsigned(tmv.tm_min), unsigned(tmv.tm_sec), unsigned(tv.tv_usec));
    }

    void emit_segment(const Frame &first, uint32_t frame_size, const uint8_t *payload, uint32_t len, bool bound) {
        // One-shot faults: the noise bytes go out as data of their own ahead of this segment, and
        // a segment index jump skips numbers; each is cleared once used.
        if (faults.noise_bytes) {
            std::vector<uint8_t> noise(faults.noise_bytes);
            for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(0x11 + (i * 13) % 0x60);
            faults.noise_bytes = 0;
            emit(std::move(noise));
        }
        if (faults.seg_idx_jump) {
            seg_idx = uint16_t(seg_idx + faults.seg_idx_jump);
            faults.seg_idx_jump = 0;
        }
        // Every segment takes size, format, dimensions and temperatures from the frame that starts
        // it; bound is true for the first segment of a split frame and for a segment of packed
        // frames.
        SegHeader h;
        h.idx = seg_idx++;
        h.len = len;
        h.frame_size = frame_size;
        h.frame_idx = frame_idx;
        h.frame_format = first.format;
        h.width = first.width;
        h.height = first.height;
        h.temp0 = first.temp0;
        h.temp1 = first.temp1;
        h.time = now_time_word();
        h.flags = bound ? 1 : 0;
        // A metadata size takes the meta_or_sum field in preference to a payload checksum; with
        // neither, opts keeps SegHeader's default.
        if (first.meta_size) {
            h.opts = 2;
            h.meta_or_sum = first.meta_size;
        } else if (sopt.payload_cksum) {
            h.opts = 1;
            h.meta_or_sum = payload_sum32(payload, len);
        }
        // Forces a checksum one above the real sum, even when checksums are off.
        if (faults.corrupt_payload > 0) {
            --faults.corrupt_payload;
            h.opts = 1;
            h.meta_or_sum = payload_sum32(payload, len) + 1u;
        }
        // Overrides the frame size the header declares.
        if (faults.oversize_frame > 0) {
            --faults.oversize_frame;
            h.frame_size = 0x8000000u;
        }
        // The header checksum covers the first 34 packed bytes and is written at offset 34 after
        // packing, over whatever pack put there; the corrupt-header fault flips bits after it is
        // computed.
        std::vector<uint8_t> seg(SEG_HDR_LEN + size_t(len));
        h.pack(seg.data());
        h.hdr_cksum = fletcher16(seg.data(), 34);
        if (faults.corrupt_header > 0) {
            --faults.corrupt_header;
            h.hdr_cksum ^= 0x5A5Au;
        }
        put16(seg.data() + 34, h.hdr_cksum);
        if (len) memcpy(seg.data() + SEG_HDR_LEN, payload, len);
        emit(std::move(seg));
    }

    // True when the first byte of PARAM_DEV_MODE is DEV_MODE_DATA_UPLOAD.
    bool data_up() const {
        auto it = params.find(PARAM_DEV_MODE);
        return it != params.end() && it->second.len >= 1 && it->second.val[0] == DEV_MODE_DATA_UPLOAD;
    }

    // In upload mode frames come from data_up_source when it is set, otherwise from the stored
    // package image via package_frame; outside it, from the normal source. A false return ends the
    // stream in refill.
    bool next_frame(Frame &f) {
        f = Frame();
        if (data_up()) {
            if (data_up_source) return data_up_source(frame_no, f);
            auto it = images.find(PKG_IMAGE_TYPE);
            return it != images.end() && it->second.valid && package_frame(it->second.data, frame_no, f);
        }
        if (!source) return false;
        return source(frame_no, f);
    }

    // A stored package's header is what the camera reports as its
    // calibration information.
    void store_image(uint8_t type, Image img) {
        // Only a valid package image sets PARAM_INFO_CALIB, from its first 18 bytes, zero-padded
        // when shorter.
        if (type == PKG_IMAGE_TYPE && img.valid) {
            uint8_t hdr[18] = {};
            memcpy(hdr, img.data.data(), img.data.size() < 18 ? img.data.size() : 18);
            set_raw_param(PARAM_INFO_CALIB, hdr, 18);
        }
        images[type] = std::move(img);
    }

    // Builds the segments of the next frames that are due, until at least
    // `need` bytes wait to be sent (a transfer normally needs one queued
    // segment or chunk; a faulty one needs its partial data, which may span
    // several).
    void refill(uint64_t now, uint64_t need = 1) {
        now_us = now;
        double rate = fps();
        // Stops when capture is off, the source has ended, or enough bytes wait. The first pass
        // starts the clock at now; a paced stream returns while the next frame is not yet due.
        while (capturing && !source_done && queued < need) {
            if (!started_clock) {
                started_clock = true;
                next_due_us = now_us;
            }
            if (rate > 0 && now_us < next_due_us) return;
            Frame f;
            // An empty frame that is not pending ends the stream until reset_stream; a pending one
            // leaves frame_no unchanged, so the same frame is asked for again on the next refill.
            if (!next_frame(f) || (f.data.empty() && !f.pending)) {
                source_done = true;
                return;
            }
            if (f.pending) return; // not made yet: nothing is due before it
            ++frame_no;
            // A frame's own non-negative index overrides the running frame_idx; the index jump
            // fault then adds to it once.
            if (f.index >= 0) frame_idx = uint16_t(f.index);
            if (faults.frame_idx_jump) {
                frame_idx = uint16_t(frame_idx + faults.frame_idx_jump);
                faults.frame_idx_jump = 0;
            }
            uint32_t fsize = uint32_t(f.data.size());
            uint32_t k = sopt.frames_per_segment ? sopt.frames_per_segment : 1;
            uint32_t seg = sopt.seg_payload ? sopt.seg_payload : DEFAULT_SEG_PAYLOAD;
            // Packing needs k > 1 and k frames fitting one segment payload: frames of 1000 bytes
            // with k 4 and a 4096-byte payload make one 4000-byte segment. Packing stops at a
            // frame that is missing, pending or of another size; frame_no is not advanced for it,
            // so it is asked for again next time. frame_idx and frames_sent advance by the frames
            // packed.
            if (k > 1 && uint64_t(fsize) * k <= seg) {
                std::vector<uint8_t> payload(f.data);
                uint32_t got = 1;
                Frame g;
                while (got < k && next_frame(g) && !g.pending && g.data.size() == fsize) {
                    ++frame_no;
                    payload.insert(payload.end(), g.data.begin(), g.data.end());
                    ++got;
                }
                emit_segment(f, fsize, payload.data(), uint32_t(payload.size()), true);
                frame_idx = uint16_t(frame_idx + got);
                frames_sent += got;
            } else {
                // A frame larger than one payload is split: 10000 bytes with a 4096-byte payload
                // give segments of 4096, 4096 and 1808, with only the first bound.
                uint32_t off = 0;
                while (off < fsize) {
                    uint32_t n = fsize - off < seg ? fsize - off : seg;
                    emit_segment(f, fsize, f.data.data() + off, n, off == 0);
                    off += n;
                }
                frame_idx = uint16_t(frame_idx + 1);
                ++frames_sent;
            }
            last_made_us = now_us;
            if (rate > 0) {
                // The due time advances by whole periods from the previous due time (30 fps gives
                // 33333 us), so a late frame is followed by others due at once until the stream
                // catches up; once more than four periods behind, it restarts from now instead.
                uint64_t period = uint64_t(1e6 / rate);
                next_due_us += period;
                if (next_due_us + 4 * period < now_us) next_due_us = now_us; // fell far behind
            }
        }
    }

    // Copies at most cap bytes from the front transfer only, so one read never spans two queued
    // transfers; the entry is dropped once fully taken.
    uint32_t take_stream(uint8_t *buf, uint32_t cap) {
        if (xfers.empty() || cap == 0) return 0;
        auto &front = xfers.front();
        size_t left = front.size() - front_off;
        uint32_t n = left < cap ? uint32_t(left) : cap;
        memcpy(buf, front.data() + front_off, n);
        front_off += n;
        queued -= n;
        if (front_off >= front.size()) {
            xfers.pop_front();
            front_off = 0;
        }
        bytes_sent += n;
        return n;
    }

    // The error and its text are reported by the next status read.
    void fail(const std::string &text) {
        last_status = STATUS_ERROR;
        last_text = text;
    }

    // Data is recorded only when both a pointer and a nonzero length are given.
    void record(const uint8_t setup[8], const uint8_t *data, uint32_t n, int result) {
        Transfer t;
        t.kind = Transfer::Control;
        t.bmRequestType = setup[0];
        t.bRequest = setup[1];
        t.wValue = get16(setup + 2);
        t.wIndex = get16(setup + 4);
        t.wLength = get16(setup + 6);
        if (data && n) t.data.assign(data, data + n);
        t.result = result;
        transcript.push_back(std::move(t));
    }

    // Reply bytes: 0 the status, 1 and 2 the echoed request and value, 3 on the text. A busy fault
    // wins over an error fault, which wins over the real status. strncpy of STATUS_LEN - 4 leaves
    // the last byte zero, ending the text; the unterminated fault fills it all with 'E'. Only the
    // real-status branch reports a pending re-enumeration, so a faulted reply leaves it for a
    // later one.
    uint32_t status_reply(uint8_t *out, uint32_t wlen, Effect &effect) {
        uint8_t st[STATUS_LEN] = {};
        st[1] = last_req;
        st[2] = last_val;
        if (faults.status_busy > 0) {
            --faults.status_busy;
            st[0] = STATUS_BUSY;
        } else if (faults.status_error > 0) {
            --faults.status_error;
            st[0] = STATUS_ERROR;
            if (faults.error_text_unterminated) {
                memset(st + 3, 'E', STATUS_LEN - 3);
            } else {
                strncpy(reinterpret_cast<char *>(st + 3), faults.error_text.c_str(), STATUS_LEN - 4);
            }
        } else {
            st[0] = last_status;
            if (last_status == STATUS_ERROR)
                strncpy(reinterpret_cast<char *>(st + 3), last_text.c_str(), STATUS_LEN - 4);
            if (faults.wrong_echo > 0) {
                --faults.wrong_echo;
                st[1] = uint8_t(last_req ^ 0x01u);
                st[2] = uint8_t(last_val + 1u);
            }
            if (reset_after_status) {
                reset_after_status = false;
                effect = Effect::Reenumerate;
            }
        }
        // Cut to wLength.
        uint32_t n = wlen < STATUS_LEN ? wlen : STATUS_LEN;
        memcpy(out, st, n);
        return n;
    }

    // Whether parameter items (n bytes) carry the id the faults refuse.
    bool carries_refused_id(const uint8_t *d, uint32_t n) const {
        // An id of 0 turns the check off; only the first (id) byte of each item is tested.
        if (faults.param_refused_id == 0) return false;
        for (uint32_t off = 0; off < n; off += PARAM_ITEM_LEN)
            if (d[off] == faults.param_refused_id) return true;
        return false;
    }

    // Host-to-device class command.
    void command_out(uint8_t req, uint16_t val, const uint8_t *d, uint32_t n, Effect &effect) {
        // Every command starts from an OK status, so the status read after it reports only this
        // command.
        last_req = req;
        last_val = uint8_t(val);
        last_status = STATUS_OK;
        last_text.clear();
        if (req == REQ_CAP) {
            switch (val) {
            case 0: { // register write block
                // Layout: target byte, 32-bit start address, 16-bit byte count, then the words.
                // The count must be a multiple of 4, match the payload and hold at most 14 words:
                // a count of 8 with n = 15 stores two words at addresses a and a + 1, since
                // addresses count words.
                if (n < 7) return fail("short register block");
                uint16_t bytes = get16(d + 5);
                if (bytes % 4 || uint32_t(7 + bytes) != n || bytes / 4 > 14) return fail("bad register block");
                for (uint32_t i = 0; i < bytes / 4u; ++i) regs[{d[0], get32(d + 1) + i}] = get32(d + 7 + 4 * i);
                return;
            }
            case 1: // register read header
                // Only the header is kept; the IN phase checks its length and returns the words.
                if (n != 7) return fail("bad register read header");
                pending_reg_target = d[0];
                pending_reg_addr = get32(d + 1);
                pending_reg_bytes = get16(d + 5);
                if (pending_reg_bytes % 4 || pending_reg_bytes / 4 > 14) return fail("bad register count");
                return;
            case 4: // capture start
                // The 4-byte loop flag is kept, and the stream restarts with its counters cleared.
                if (n != 4) return fail("bad start payload");
                loop_flag = get32(d);
                reset_stream();
                capturing = true;
                halted = false;
                ++starts;
                return;
            case 5: // capture stop, acknowledged even when idle
                // The stop payload is the single byte 0xC2; the counters survive.
                if (n != 1 || d[0] != 0xC2) return fail("bad stop payload");
                capturing = false;
                reset_stream(false);
                ++stops;
                return;
            default: return fail("unknown capture command");
            }
        }
        if (req == REQ_DEV) {
            switch (val) {
            case 0: { // reset
                // A USB reset re-enumerates at once, with no status; a device reset is
                // acknowledged by the next status reply first; any other target is only counted.
                if (n != 4) return fail("bad reset payload");
                uint32_t target = get32(d);
                ++resets[uint8_t(target)];
                if (target == DEV_RST_USB) {
                    capturing = false;
                    reset_stream();
                    effect = Effect::Reenumerate; // at once, no status
                } else if (target == DEV_RST_DEV) {
                    capturing = false;
                    reset_stream();
                    reset_after_status = true; // acknowledge, then go away
                }
                return;
            }
            case 3: // parameter set
                // One or two items of PARAM_ITEM_LEN bytes; a refused id rejects the whole set.
                if (n == 0 || n % PARAM_ITEM_LEN || n > 2 * PARAM_ITEM_LEN) return fail("bad parameter set length");
                if (carries_refused_id(d, n)) return fail("parameter refused");
                // A length byte of 0 (what the host's drivers send) takes the
                // value by its id: all 18 bytes.
                for (uint32_t off = 0; off < n; off += PARAM_ITEM_LEN)
                    set_raw_param(d[off], d + off + 2, d[off + 1] == 0 || d[off + 1] > 18 ? 18 : d[off + 1]);
                return;
            case 4: // parameter get request
                if (n == 0 || n % PARAM_ITEM_LEN || n > 2 * PARAM_ITEM_LEN) return fail("bad parameter get length");
                if (carries_refused_id(d, n)) return fail("parameter refused");
                // Kept until the next get request.
                pending_param_get.assign(d, d + n);
                return;
            default: return fail("unknown device command");
            }
        }
        if (req == REQ_DATA) {
            switch (val) {
            case CC_INFO:
                // Selects the image type in byte 0 and rewinds the payload read cursor.
                if (n != 16) return fail("bad info request");
                info_type = d[0];
                read_cursor = 0;
                return;
            case CC_ACTION:
                if (n != 12) return fail("bad action record");
                // Begins a fresh upload: type in byte 0, version at offset 2, size at offset 4, no
                // chunks yet, status 3.
                xfer = Xfer();
                xfer.active = true;
                xfer.type = d[0];
                xfer.version = get16(d + 2);
                xfer.size = get32(d + 4);
                xfer.num = 0;
                xfer.status = 3;
                return;
            case CC_ERASE: {
                // Takes the size at offset 1 and the chunk limit at offset 5. With no upload
                // active it starts one, type 0xFF mapping to type 3, and a 0xFF request then
                // leaves none active. The stored image of the upload's type is deleted, and the
                // next erase_busy_reads ack reads report busy.
                if (n != 13) return fail("bad erase record");
                uint8_t type = d[0];
                xfer.size = get32(d + 1);
                xfer.chunk = get32(d + 5);
                if (!xfer.active) {
                    xfer.active = true;
                    xfer.type = type == 0xFF ? 3 : type;
                }
                images.erase(xfer.type);
                xfer.data.clear();
                xfer.num = 0;
                xfer.status = 1;
                xfer.busy_left = erase_busy_reads;
                if (type == 0xFF) xfer.active = false;
                return;
            }
            // The ack request needs no action; its IN phase answers it.
            case CC_ACK: return;
            case CC_PAYLOAD:
                if (n != 12) return fail("bad payload request");
                // The per-read limit is the 16-bit field at offset 4.
                piece_len = get16(d + 4);
                return;
            default: return fail("unknown data command");
            }
        }
        fail("unsupported request");
    }

    // Device-to-host class command: fills exactly wlen bytes.
    void command_in(uint8_t req, uint16_t val, uint8_t *out, uint32_t wlen) {
        last_req = req;
        last_val = uint8_t(val);
        last_status = STATUS_OK;
        last_text.clear();
        // Zeroed first, so any byte a reply does not set reads 0; a length mismatch marks an
        // error, but the reply is still filled.
        memset(out, 0, wlen);
        if (req == REQ_CAP && val == 1) {
            if (wlen != pending_reg_bytes) fail("register read length differs from request");
            // As many whole words as wLength holds; unset registers read 0 and are added to the
            // map as 0.
            for (uint32_t i = 0; i * 4 + 4 <= wlen; ++i)
                put32(out + 4 * i, regs[{pending_reg_target, pending_reg_addr + i}]);
            return;
        }
        if (req == REQ_DEV && val == 4) {
            if (wlen != pending_param_get.size()) fail("parameter get length differs from request");
            // Each item echoes its requested id; a known parameter adds its length and all 18
            // value bytes, while an unknown one stays zero after the id. The loop stops at the
            // shorter of wLength and the request.
            for (uint32_t off = 0; off + PARAM_ITEM_LEN <= wlen && off < pending_param_get.size();
                 off += PARAM_ITEM_LEN) {
                uint8_t id = pending_param_get[off];
                out[off] = id;
                auto it = params.find(id);
                if (it != params.end()) {
                    out[off + 1] = it->second.len;
                    memcpy(out + off + 2, it->second.val, 18);
                }
            }
            // Faults that alter the first item only: its id with bit 6 flipped, or a length byte
            // of 0xFF.
            if (wlen >= PARAM_ITEM_LEN && faults.param_reply_wrong_id > 0) {
                --faults.param_reply_wrong_id;
                out[0] = uint8_t(out[0] ^ 0x40u);
            }
            if (wlen >= PARAM_ITEM_LEN && faults.param_reply_bad_len > 0) {
                --faults.param_reply_bad_len;
                out[1] = 0xFF;
            }
            return;
        }
        if (req == REQ_DATA) {
            switch (val) {
            case CC_INFO: {
                if (wlen < 16) return fail("short info reply");
                auto it = images.find(info_type);
                // A missing or invalid image reports size 0xFFFFFFFF, with version and address 0.
                out[0] = info_type;
                if (it != images.end() && it->second.valid) {
                    put16(out + 2, it->second.version);
                    put32(out + 4, uint32_t(it->second.data.size()));
                    put32(out + 8, it->second.addr);
                } else {
                    put32(out + 4, 0xFFFFFFFFu);
                }
                return;
            }
            case CC_ACK: {
                if (wlen < 5) return fail("short ack reply");
                uint32_t num = xfer.num;
                uint8_t st = xfer.status;
                // While busy (a forever fault, or busy_left reads remaining, each such read using
                // one up), the reply is chunk count 0 and status 4; a repeat-ack fault reports one
                // chunk fewer.
                if (faults.erase_busy_forever || xfer.busy_left > 0) {
                    if (xfer.busy_left > 0) --xfer.busy_left;
                    num = 0;
                    st = 4;
                } else if (faults.repeat_ack > 0 && num > 0) {
                    --faults.repeat_ack;
                    num -= 1;
                }
                put32(out, num);
                out[4] = st;
                return;
            }
            case CC_PAYLOAD: {
                auto it = images.find(info_type);
                if (it == images.end() || !it->second.valid) return fail("no image");
                const auto &img = it->second.data;
                // Each read returns the smallest of piece_len, wLength and the bytes left, then
                // advances the cursor; past the end the reply is all zeros.
                uint32_t left = read_cursor < img.size() ? uint32_t(img.size()) - read_cursor : 0;
                uint32_t n = piece_len < wlen ? piece_len : wlen;
                if (n > left) n = left;
                memcpy(out, img.data() + read_cursor, n);
                read_cursor += n;
                return;
            }
            default: return fail("unknown data query");
            }
        }
        fail("unsupported request");
    }

    std::vector<uint8_t> string_desc(uint8_t idx, const Config &cfg) const {
        std::vector<uint8_t> d;
        // Index 0 is the language-ID table; indexes 1 to 3 are the manufacturer, product and
        // serial strings, each byte widened to two with a zero high byte, so "ZQ" gives a 6-byte
        // descriptor. Any other index is empty, which control answers with a stall.
        if (idx == 0) return {4, 3, 0x09, 0x04};
        const std::string *s = idx == 1   ? &cfg.manufacturer
                               : idx == 2 ? &cfg.product
                               : idx == 3 ? &cfg.serial_string
                                          : nullptr;
        if (!s) return d;
        d.push_back(uint8_t(2 + 2 * s->size()));
        d.push_back(3);
        for (char c : *s) {
            d.push_back(uint8_t(c));
            d.push_back(0);
        }
        return d;
    }
};

Camera::Camera(const Config &cfg) : cfg_(cfg), d_(std::make_unique<Impl>()) {
    // Seeds the identity, version, sensor, capability, calibration, rate, format, modulation and
    // integration parameters the host reads, each little-endian, then installs the default
    // generated source.
    Impl &d = *d_;
    d.set_text_param(PARAM_INFO_VENDOR, cfg.manufacturer);
    d.set_text_param(PARAM_INFO_PRODUCT, cfg.product);
    uint8_t b[18] = {};
    put32(b, 0x5A510001u);
    put32(b + 4, 0x00000002u);
    put32(b + 8, 0x00000003u);
    d.set_raw_param(PARAM_INFO_SERIAL, b, 12);
    memset(b, 0, sizeof b);
    put16(b, 1);       // hw
    put16(b + 2, 182); // sw
    put16(b + 4, 7);   // sw2
    put16(b + 6, 0);   // hw2
    d.set_raw_param(PARAM_INFO_VERSION, b, 8);
    memset(b, 0, sizeof b);
    put16(b, 1);         // part_ver
    put16(b + 2, 0x123); // chip_id
    put16(b + 4, 7);     // wafer_id
    d.set_raw_param(PARAM_INFO_SENSOR, b, 6);
    memset(b, 0, sizeof b);
    put16(b, 320);     // max width
    put16(b + 2, 240); // max height
    put16(b + 4, 0);
    put16(b + 6, 30);   // max fps
    put16(b + 8, 2000); // max integration time
    b[10] = 1;
    b[11] = 1;
    d.set_raw_param(PARAM_INFO_CAPABILITY, b, 12);
    memset(b, 0, sizeof b);
    d.set_raw_param(PARAM_INFO_CALIB, b, 18);
    uint32_t v = 30;
    d.set_raw_param(PARAM_FRAME_RATE, &v, 4);
    v = 0;
    d.set_raw_param(PARAM_FRAME_FORMAT, &v, 4);
    v = 12000000;
    d.set_raw_param(PARAM_MOD_FREQ, &v, 4);
    memset(b, 0, sizeof b);
    put32(b, 12000000);
    d.set_raw_param(PARAM_DUAL_MOD_FREQ, b, 8);
    memset(b, 0, sizeof b);
    put16(b, 500);
    d.set_raw_param(PARAM_INTG_TIME, b, 4);
    memset(b, 0, sizeof b);
    d.set_raw_param(PARAM_HDR_INTG_TIME, b, 2);
    // Bytes 0 selects the default size: 320 * 240 * 2 * 4 = 614400 bytes per frame.
    set_generated_frames(0, 320, 240, 0);
}

Camera::~Camera() = default;

void Camera::set_speed(Speed s) {
    // The new speed and address show in descriptors built afterwards.
    std::lock_guard<std::mutex> g(d_->mu);
    cfg_.speed = s;
}
void Camera::set_address(uint8_t addr) {
    std::lock_guard<std::mutex> g(d_->mu);
    cfg_.address = addr;
}

static std::vector<uint8_t> build_descriptors(const Config &cfg_) {
    // Packet size is 64 below high speed, 512 at high speed and 1024 at super speed; bcdUSB is
    // 3.00 only at super speed.
    uint16_t mps = cfg_.speed >= SPEED_HIGH ? 512 : 64;
    if (cfg_.speed == SPEED_SUPER) mps = 1024;
    std::vector<uint8_t> dev = {
        18, 1, 0x00, uint8_t(cfg_.speed == SPEED_SUPER ? 0x03 : 0x02), 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
    // The vendor and product ids go at offsets 8 and 10 of the 18-byte device descriptor.
    put16(&dev[8], cfg_.vid);
    put16(&dev[10], cfg_.pid);
    std::vector<uint8_t> body;
    auto iface = [&](uint8_t num, uint8_t alt, uint8_t neps) {
        // Interface class 0xFF, vendor-specific.
        body.insert(body.end(), {9, 4, num, alt, neps, 0xFF, 0, 0, 0});
    };
    auto ep = [&](uint8_t addr, uint8_t attr) {
        // Endpoint attributes 2 (bulk) or 3 (interrupt), with the packet size chosen above.
        body.insert(body.end(), {7, 5, addr, attr, uint8_t(mps), uint8_t(mps >> 8), 0});
    };
    uint8_t nif = 1;
    switch (cfg_.layout) {
    case Layout::Standard:
        iface(0, 0, 2);
        ep(0x81, 2);
        ep(0x01, 2);
        break;
    case Layout::UsableAtIndex1:
        // Interface 0 has two IN endpoints and no OUT; interface 1 holds the 0x82 / 0x02 pair that
        // ep_in and ep_out report.
        nif = 2;
        iface(0, 0, 2);
        ep(0x81, 2);
        ep(0x83, 2);
        iface(1, 0, 2);
        ep(0x82, 2);
        ep(0x02, 2);
        break;
    case Layout::ThreeEndpoints:
        iface(0, 0, 3);
        ep(0x81, 2);
        ep(0x01, 2);
        ep(0x83, 3);
        break;
    // Alternate setting 1 of interface 0 repeats the same two endpoints.
    case Layout::TwoAltSettings:
        iface(0, 0, 2);
        ep(0x81, 2);
        ep(0x01, 2);
        iface(0, 1, 2);
        ep(0x81, 2);
        ep(0x01, 2);
        break;
    }
    std::vector<uint8_t> cfg = {9, 2, 0, 0, nif, 1, 0, 0x80, 50};
    // wTotalLength counts the 9-byte configuration descriptor and the body: for Standard, 9 + 9 +
    // 7 + 7 = 32.
    put16(&cfg[2], uint16_t(9 + body.size()));
    dev.insert(dev.end(), cfg.begin(), cfg.end());
    dev.insert(dev.end(), body.begin(), body.end());
    return dev;
}

std::vector<uint8_t> Camera::descriptors() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return build_descriptors(cfg_);
}

// Reads cfg_ without taking mu.
uint8_t Camera::ep_in() const { return cfg_.layout == Layout::UsableAtIndex1 ? 0x82 : 0x81; }
uint8_t Camera::ep_out() const { return cfg_.layout == Layout::UsableAtIndex1 ? 0x02 : 0x01; }

void Camera::set_param(uint8_t id, const void *val, uint8_t len) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->set_raw_param(id, val, len);
}

void Camera::set_param_observer(ParamObserver obs) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->param_observer = std::move(obs);
    // A new observer is called at once with every current parameter, then with each later change.
    if (d_->param_observer)
        for (const auto &kv : d_->params) d_->param_observer(kv.first, kv.second.val, kv.second.len);
}

std::vector<uint8_t> Camera::param(uint8_t id) const {
    std::lock_guard<std::mutex> g(d_->mu);
    auto it = d_->params.find(id);
    if (it == d_->params.end()) return {};
    // The value's len bytes, or empty for an unknown id.
    return std::vector<uint8_t>(it->second.val, it->second.val + it->second.len);
}

uint32_t Camera::param_u32(uint8_t id) const {
    // Zero-padded or cut to four bytes, so an unknown id reads 0.
    auto v = param(id);
    v.resize(4);
    return get32(v.data());
}

void Camera::set_reg(uint8_t target, uint32_t addr, uint32_t val) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->regs[{target, addr}] = val;
}

uint32_t Camera::reg(uint8_t target, uint32_t addr) const {
    std::lock_guard<std::mutex> g(d_->mu);
    auto it = d_->regs.find({target, addr});
    return it == d_->regs.end() ? 0 : it->second;
}

void Camera::set_frame_source(FrameSource src) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->source = std::move(src);
}

void Camera::set_frames(std::vector<Frame> frames, bool loop) {
    // The list is shared by every copy of the source. An empty list ends the stream at once;
    // without loop the stream ends after the last frame, and with loop frame n is list[n % size].
    auto list = std::make_shared<std::vector<Frame>>(std::move(frames));
    set_frame_source([list, loop](uint32_t n, Frame &out) {
        if (list->empty()) return false;
        if (!loop && n >= list->size()) return false;
        out = (*list)[n % list->size()];
        return true;
    });
}

void Camera::set_generated_frames(uint16_t format, uint16_t width, uint16_t height, uint32_t bytes) {
    // Bytes 0 means w * h * 8. Byte i of frame n is (7n + i) mod 256, so frame 2 starts 14, 15,
    // 16.
    if (bytes == 0) bytes = uint32_t(width) * height * 2u * 4u;
    set_frame_source([format, width, height, bytes](uint32_t n, Frame &out) {
        out.format = format;
        out.width = width;
        out.height = height;
        out.data.resize(bytes);
        uint8_t *p = out.data.data();
        uint8_t base = uint8_t(n * 7u);
        for (uint32_t i = 0; i < bytes; ++i) p[i] = uint8_t(base + i);
        return true;
    });
}

double Camera::ti_scene_distance(uint32_t n, int x, int y) {
    // Back wall: 2.2 m at the left edge, 2.8 m at the right edge.
    double d = 2.2 + 0.6 * x / 319.0;
    // Ball of radius 60 px, drifting left and right around the centre.
    double cx = 160.0 + 60.0 * std::sin(n * 0.1);
    double cy = 120.0;
    // The ball's centre sweeps x from 100 to 220 as n grows, at a fixed y of 120.
    double dx = x - cx, dy = y - cy;
    double r2 = dx * dx + dy * dy;
    // Inside the ball the distance bulges toward the camera: 1.0 m at its centre, rising to 1.4 m
    // at its rim.
    if (r2 < 60.0 * 60.0) d = 1.4 - 0.4 * std::sqrt(1.0 - r2 / 3600.0);
    return d;
}

void Camera::set_ti_scene() {
    // Each pixel is 4 little-endian bytes: gray in bits 0-11 and phase in bits 16-27. Phase is
    // distance scaled by the constant to 12 bits; gray falls as 1/d², with 3000 / (2.2 * 2.2)
    // giving 619 at the left wall, capped at 4095.
    set_frame_source([](uint32_t n, Frame &out) {
        out.format = 0;
        out.width = 320;
        out.height = 240;
        out.data.resize(320u * 240u * 4u);
        uint8_t *p = out.data.data();
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++) {
                double d = ti_scene_distance(n, x, y);
                uint32_t phase = uint32_t(std::lround(d / 3.122838020324707 * 4096.0)) & 0xFFFu;
                double g = 3000.0 / (d * d);
                uint32_t gray = uint32_t(g > 4095.0 ? 4095.0 : g) & 0xFFFu;
                uint32_t px = gray | (phase << 16);
                put32(p, px);
                p += 4;
            }
        return true;
    });
}

void Camera::set_stream_options(const StreamOptions &o) {
    std::lock_guard<std::mutex> g(d_->mu);
    // The new options apply from the next refill, including the pacing rate.
    d_->sopt = o;
}

StreamOptions Camera::stream_options() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->sopt;
}

void Camera::set_image(uint8_t type, const Image &img) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->store_image(type, img);
}

void Camera::set_data_up_source(FrameSource src) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->data_up_source = std::move(src);
}

Image Camera::image(uint8_t type) const {
    std::lock_guard<std::mutex> g(d_->mu);
    auto it = d_->images.find(type);
    return it == d_->images.end() ? Image() : it->second;
}

void Camera::set_erase_busy_reads(int n) {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->erase_busy_reads = n;
}

// The returned reference holds mu through its unique_lock, so other Camera calls wait until it is
// destroyed.
Camera::FaultsRef Camera::faults() { return FaultsRef{std::unique_lock<std::mutex>(d_->mu), d_->faults}; }

std::vector<Transfer> Camera::transcript() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->transcript;
}

void Camera::clear_transcript() {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->transcript.clear();
}

bool Camera::capturing() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->capturing;
}

uint32_t Camera::frames_sent() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->frames_sent;
}

// Returns the index of the last frame made when the next is due at least pause_us after it, else
// -1 (no capture, nothing made, unpaced, or next due sooner). At 30 fps a 20000 us pause passes,
// since 33333 >= 20000; frame_idx already counts past that frame, hence minus one, wrapping 0 to
// 65535.
int32_t Camera::last_frame_before_pause(uint64_t pause_us) const {
    std::lock_guard<std::mutex> g(d_->mu);
    const Impl &d = *d_;
    if (!d.capturing || d.frame_no == 0 || d.fps() <= 0) return -1;
    // Signed: a camera behind its rate has frames due before the last one made.
    if (int64_t(d.next_due_us - d.last_made_us) < int64_t(pause_us)) return -1;
    return uint16_t(d.frame_idx - 1u);
}

uint64_t Camera::stream_bytes_sent() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->bytes_sent;
}

uint32_t Camera::start_count() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->starts;
}

uint32_t Camera::stop_count() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->stops;
}

uint32_t Camera::reset_count(uint8_t target) const {
    std::lock_guard<std::mutex> g(d_->mu);
    auto it = d_->resets.find(target);
    return it == d_->resets.end() ? 0 : it->second;
}

uint32_t Camera::last_loop_flag() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->loop_flag;
}

// Class hang and stall faults come first, optionally limited to one bRequest, so the command is
// not run. Standard GET_DESCRIPTOR returns device, configuration or string descriptors; other
// standard OUT requests are accepted and other standard IN requests stall. Class IN requests go to
// status_reply or command_in and may be cut by the short-reply fault; class OUT requests are
// recorded, then run.
Camera::ControlResult Camera::control(const uint8_t setup[8], uint8_t *data) {
    std::lock_guard<std::mutex> g(d_->mu);
    Impl &d = *d_;
    Faults &f = d.faults;
    ControlResult r;
    uint8_t type = setup[0], req = setup[1];
    uint16_t val = get16(setup + 2), wlen = get16(setup + 6);
    // Bit 7 of bmRequestType is the direction and bits 5-6 the request type; 0x20 is class.
    bool in = (type & 0x80) != 0;
    bool is_class = (type & 0x60) == 0x20;

    if (is_class && f.control_hang > 0 && (f.control_hang_request == 0 || f.control_hang_request == req)) {
        --f.control_hang;
        r.kind = ControlResult::Hang;
        // A hang is recorded with -ENOENT, a stall with -EPIPE.
        d.record(setup, in ? nullptr : data, in ? 0 : wlen, -ENOENT);
        return r;
    }
    if (is_class && f.control_stall > 0 && (f.control_stall_request == 0 || f.control_stall_request == req)) {
        --f.control_stall;
        r.kind = ControlResult::Stall;
        d.record(setup, in ? nullptr : data, in ? 0 : wlen, -EPIPE);
        return r;
    }

    if (!is_class) {
        // Standard requests: only GET_DESCRIPTOR is needed by the host.
        if ((type & 0x60) == 0 && req == 6 && in) {
            uint8_t dtype = uint8_t(val >> 8), idx = uint8_t(val);
            std::vector<uint8_t> desc;
            if (dtype == 3) {
                desc = d.string_desc(idx, cfg_);
            } else if (dtype == 1 || dtype == 2) {
                // The device descriptor is the first 18 bytes of the built set, and the
                // configuration descriptor is the rest.
                auto all = build_descriptors(cfg_);
                if (dtype == 1)
                    desc.assign(all.begin(), all.begin() + 18);
                else
                    desc.assign(all.begin() + 18, all.end());
            }
            if (desc.empty()) {
                r.kind = ControlResult::Stall;
                d.record(setup, nullptr, 0, -EPIPE);
                return r;
            }
            // Cut to wLength.
            uint32_t n = desc.size() < wlen ? uint32_t(desc.size()) : wlen;
            memcpy(data, desc.data(), n);
            r.actual = n;
            d.record(setup, data, n, int(n));
            return r;
        }
        if (!in) { // SET_CONFIGURATION, CLEAR_FEATURE, ...: accept
            r.actual = wlen;
            d.record(setup, data, wlen, int(wlen));
            return r;
        }
        r.kind = ControlResult::Stall;
        d.record(setup, nullptr, 0, -EPIPE);
        return r;
    }

    if (in) {
        if (req == REQ_STATUS) {
            r.actual = d.status_reply(data, wlen, r.effect);
        } else {
            d.command_in(req, val, data, wlen);
            r.actual = wlen;
        }
        // Only ever shortens: it applies when short_reply_len is below the actual length.
        if (f.short_reply > 0 && (f.short_reply_request == 0 || f.short_reply_request == req) &&
            f.short_reply_len < r.actual) {
            --f.short_reply;
            r.actual = f.short_reply_len;
        }
        d.record(setup, data, r.actual, int(r.actual));
    } else {
        // Recorded before it runs.
        d.record(setup, data, wlen, int(wlen));
        d.command_out(req, val, data, wlen, r.effect);
        r.actual = wlen;
    }
    return r;
}

// A halted endpoint stalls until clear_halt. Normally refill needs one byte queued; a faulty
// transfer needs want = min(bulk_partial, cap) and returns no bytes until capture runs and that
// much is queued. Stall, then error, then time-out faults each take up to want bytes across queued
// transfers, and a stall also halts the endpoint. A normal read takes from the front transfer
// only.
Camera::BulkResult Camera::bulk_in(uint8_t *buf, uint32_t cap, uint64_t now_us) {
    std::lock_guard<std::mutex> g(d_->mu);
    Impl &d = *d_;
    Faults &f = d.faults;
    BulkResult r;
    if (d.halted) {
        r.kind = BulkResult::Stall;
        return r;
    }
    const uint32_t want = f.bulk_partial < cap ? f.bulk_partial : cap;
    const bool faulty = f.bulk_stall > 0 || f.bulk_error > 0 || f.bulk_timeout > 0;
    d.refill(now_us, faulty && want > 0 ? want : 1);
    // Runs after refill, so held bytes go out only when refill queued nothing new.
    d.flush_held(now_us);
    // A faulty transfer waits for the camera to stream all of its partial data.
    if (faulty && (!d.capturing || d.queued < want)) return r;
    auto partial = [&]() {
        uint32_t got = 0;
        while (got < want && !d.xfers.empty()) {
            uint32_t n = d.take_stream(buf + got, want - got);
            if (!n) break;
            got += n;
        }
        return got;
    };
    if (f.bulk_stall > 0) {
        --f.bulk_stall;
        r.actual = partial();
        r.kind = BulkResult::Stall;
        d.halted = true;
        return r;
    }
    if (f.bulk_error > 0) {
        --f.bulk_error;
        r.actual = partial();
        r.kind = BulkResult::Error;
        return r;
    }
    if (f.bulk_timeout > 0) {
        --f.bulk_timeout;
        r.actual = partial();
        r.kind = BulkResult::Hang;
        return r;
    }
    // Nothing to send: returns the default result with no bytes.
    if (d.xfers.empty()) return r;
    r.actual = d.take_stream(buf, cap);
    r.kind = BulkResult::Ok;
    return r;
}

// Every bulk OUT is recorded and acknowledged with its full length. With an upload active, a chunk
// of 16-bit CRC, 32-bit length and payload is accepted when the length matches the transfer, fits
// the chunk limit (0 means none) and the CRC-16/XMODEM matches; other chunks are not counted. Once
// the collected bytes reach the target size they are cut to it and stored as a valid image, so
// 10000 bytes in 4096-byte chunks completes on the third.
Camera::BulkResult Camera::bulk_out(const uint8_t *buf, uint32_t len) {
    std::lock_guard<std::mutex> g(d_->mu);
    Impl &d = *d_;
    BulkResult r;
    r.kind = BulkResult::Ok;
    r.actual = len;
    Transfer t;
    t.kind = Transfer::BulkOut;
    t.data.assign(buf, buf + len);
    t.result = int(len);
    d.transcript.push_back(std::move(t));
    auto &x = d.xfer;
    if (!x.active || len < 6) return r;
    uint16_t crc = get16(buf);
    uint32_t n = get32(buf + 2);
    bool ok = n == len - 6 && (x.chunk == 0 || n <= x.chunk) && crc16_xmodem(buf + 6, n) == crc;
    if (d.faults.chunk_crc_fail > 0) {
        --d.faults.chunk_crc_fail;
        ok = false;
    }
    if (!ok) return r;
    x.data.insert(x.data.end(), buf + 6, buf + 6 + n);
    ++x.num;
    if (x.data.size() >= x.size) {
        Image img;
        img.version = x.version;
        img.valid = true;
        img.data = x.data;
        img.data.resize(x.size);
        d.store_image(x.type, std::move(img));
    }
    return r;
}

bool Camera::halted() const {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->halted;
}

void Camera::clear_halt() {
    std::lock_guard<std::mutex> g(d_->mu);
    d_->halted = false;
}

bool Camera::claim_busy() {
    std::lock_guard<std::mutex> g(d_->mu);
    return d_->faults.claim_busy;
}

void Camera::on_disconnect() {
    // Stops capture, drops the stream together with its counters, and clears the halt and any
    // pending re-enumeration.
    std::lock_guard<std::mutex> g(d_->mu);
    d_->capturing = false;
    d_->reset_stream();
    d_->halted = false;
    d_->reset_after_status = false;
}

// Accepts the notification and changes nothing.
void Camera::note_discard(uint32_t) {}

void Camera::note_control_discard(const uint8_t *) {}

} // namespace zsim
