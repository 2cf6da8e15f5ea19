// ONI recording writer: streams, property records, raw frames, seek tables.
#include "oni.h"
#include "oni_internal.h"
#include "zq_files.h"
#include "zq_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

using namespace oni_detail;

// One seek-table entry per saved frame: its timestamp and the file offset taken when
// oni_ostream_save_frame began writing that frame.
struct oni_seek_entry_t {
    uint64_t ts_us;
    uint64_t pos;
};

// Per-stream state. The stream keeps a pointer to its writer and shares that writer's FILE and
// scratch buffer with every other stream.
struct oni_ostream_t {
    oni_writer_t *writer; // null once the stream is closed
    oni_stream_info_t info;
    std::string name; // as written (cut to ONI_MAX_STRING - 1 characters)
    uint32_t node_id;
    uint32_t codec;
    // Frames written so far. oni_ostream_save_frame refuses once it reaches UINT32_MAX - 1, so a
    // frame number never equals UINT32_MAX.
    uint32_t nframes;
    // Set once the single NodeDataBegin record has gone out before the first frame.
    bool data_begun;
    // Offset of this stream's node-added record. Close rewrites that record in place with the real
    // frame count, last timestamp and seek-table offset.
    uint64_t node_added_pos;
    // Undo offset for the next NewData record: 0 before the first frame, then the previous frame's
    // offset, so frames form a backward chain.
    uint64_t prev_frame_pos;
    uint64_t last_ts;
    std::vector<oni_seek_entry_t> seek;
    // Property name (as written) -> file offset of the last record written
    // for it; the next record of that name takes it as its undo position.
    std::unordered_map<std::string, uint64_t> props;
};

// One output file and one scratch buffer of ONI_WRITER_BUF_SIZE bytes. Each record is assembled in
// the buffer and written before the next one is built. last_node_id counts the ids handed out, so
// the first stream gets 1.
struct oni_writer_t {
    FILE *fp;
    uint8_t *buf;
    uint32_t last_node_id;
    oni_ostream_t *streams[ONI_MAX_STREAMS];
};

namespace {

// Assembles one record (header and fields) in the writer buffer.
class RecordBuilder {
public:
    // Fields start after room for the header, which finish() fills last, once the size is known.
    RecordBuilder(uint8_t *buf, size_t cap) : buf_(buf), cap_(cap), n_(ONI_REC_HDR_SIZE) {}

    void bytes(const void *p, size_t len) {
        // The check is written as len > cap_ - n_ so that n_ + len cannot wrap. After one field
        // fails, ok_ stays false, later fields are dropped and finish() returns 0.
        if (!ok_ || len > cap_ - n_) {
            ok_ = false;
            return;
        }
        if (len) memcpy(buf_ + n_, p, len);
        n_ += len;
    }
    void u32(uint32_t v) {
        uint8_t b[4];
        zq::put_le32(b, v);
        bytes(b, 4);
    }
    void u64(uint64_t v) {
        uint8_t b[8];
        zq::put_le64(b, v);
        bytes(b, 8);
    }
    // String field: u32 length counting the NUL (at most ONI_MAX_STRING),
    // then the text cut to length - 1 characters and a NUL.
    void str(const std::string &s) {
        // The length counts the NUL, so "Depth" is written as 6, then five characters and a 0
        // byte. Callers pass strings already cut by cut_string, which keeps the length within
        // ONI_MAX_STRING.
        uint32_t len = static_cast<uint32_t>(s.size()) + 1;
        u32(len);
        bytes(s.data(), s.size());
        uint8_t nul = 0;
        bytes(&nul, 1);
    }
    // Finishes the header; returns the record's size in the buffer, 0 when
    // the fields did not fit.
    size_t finish(uint32_t type, uint32_t node_id, uint64_t payload, uint64_t undo) {
        // payload is the size of the data written after the record, not part of the buffer. A
        // payload above UINT32_MAX cannot be encoded, so the record is refused.
        if (!ok_ || payload > UINT32_MAX) return 0;
        memcpy(buf_, ONI_REC_MAGIC, 4);
        zq::put_le32(buf_ + 4, type);
        zq::put_le32(buf_ + 8, node_id);
        // This size covers the header as well as the fields.
        zq::put_le32(buf_ + 12, static_cast<uint32_t>(n_));
        zq::put_le32(buf_ + 16, static_cast<uint32_t>(payload));
        zq::put_le64(buf_ + 20, undo);
        return n_;
    }

private:
    uint8_t *buf_;
    size_t cap_;
    size_t n_;
    bool ok_ = true;
};

// A null pointer gives an empty string. strnlen stops the scan at ONI_MAX_STRING - 1, so longer
// text is cut to that many characters.
std::string cut_string(const char *s) {
    if (!s) return std::string();
    size_t n = strnlen(s, ONI_MAX_STRING - 1);
    return std::string(s, n);
}

bool tell(FILE *fp, uint64_t *pos) {
    off_t p = ftello(fp);
    if (p < 0) return false;
    *pos = static_cast<uint64_t>(p);
    return true;
}

// A zero-length write counts as success without calling fwrite.
bool write_all(FILE *fp, const void *p, size_t n) { return n == 0 || fwrite(p, 1, n, fp) == n; }

// Written with 0 as the node count when the file is opened, and rewritten at offset 0 with
// last_node_id by oni_writer_close.
bool write_header(oni_writer_t *w, uint32_t max_node_id) {
    uint8_t h[ONI_FILE_HDR_SIZE];
    memcpy(h, ONI_FILE_MAGIC, 4);
    h[4] = 1;
    h[5] = 0;
    zq::put_le16(h + 6, 1);
    zq::put_le32(h + 8, 0);
    zq::put_le64(h + 12, UINT64_MAX);
    zq::put_le32(h + 20, max_node_id);
    return write_all(w->fp, h, sizeof h);
}

// Fallback stream name used when the caller's info has no name.
const char *default_name(uint32_t node_type) {
    switch (node_type) {
    case ONI_NODE_DEVICE: return "Device";
    case ONI_NODE_DEPTH: return "Depth";
    case ONI_NODE_IMAGE: return "Image";
    case ONI_NODE_IR: return "IR";
    default: return "Invalid";
    }
}

// Node-added record with the stream's current bookkeeping.
size_t build_node_added(oni_ostream_t *s, uint32_t nframes, uint64_t max_ts, uint64_t seek_pos) {
    // Built twice: at stream creation with placeholder counts, and at close with the real ones.
    // Both builds hold the same name and fields, so they have the same size, which lets close
    // overwrite the first copy in place.
    RecordBuilder b(s->writer->buf, ONI_WRITER_BUF_SIZE);
    b.str(s->name);
    b.u32(s->info.node_type);
    b.u32(s->codec);
    b.u32(nframes);
    b.u64(0);
    b.u64(max_ts);
    b.u64(seek_pos);
    return b.finish(ONI_REC_NODE_ADDED, s->node_id, 0, 0);
}

// Records a property's offset under its name. The index only grows by one
// entry per new name; running out of memory there ends the process.
void index_store(oni_ostream_t *s, const std::string &name, uint64_t pos) {
    try {
        s->props[name] = pos;
    } catch (const std::bad_alloc &) {
        zq_die_nomem(__func__, -1);
    }
}

int write_prop(oni_ostream_t *s, int kind, const std::string &name, const void *value, uint32_t len) {
    oni_writer_t *w = s->writer;
    RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
    uint32_t type;
    b.str(name);
    switch (kind) {
    case ONI_PROP_INT:
    case ONI_PROP_REAL:
        type = kind == ONI_PROP_INT ? ONI_REC_INT_PROPERTY : ONI_REC_REAL_PROPERTY;
        // INT and REAL values are 8 raw bytes after a length field of 8, and len is ignored. value
        // must point at 8 readable bytes.
        b.u32(8);
        b.bytes(value, 8);
        break;
    case ONI_PROP_STRING:
        type = ONI_REC_STRING_PROPERTY;
        // value is read as a C string and cut like a name; len is ignored.
        b.str(cut_string(static_cast<const char *>(value)));
        break;
    case ONI_PROP_GENERAL:
        type = ONI_REC_GENERAL_PROPERTY;
        // A general value too large for the buffer makes finish() return 0, so write_prop returns
        // -1 and nothing is written.
        b.u32(len);
        b.bytes(value, len);
        break;
    // An unknown kind fails before anything reaches the file.
    default: return -1;
    }
    // The undo field links records of the same name. If "xnCropping" is written twice, the second
    // record's undo holds the first record's offset. The first record of a name gets 0.
    auto it = s->props.find(name);
    uint64_t undo = it == s->props.end() ? 0 : it->second;
    size_t n = b.finish(type, s->node_id, 0, undo);
    uint64_t pos;
    // pos is taken before the write, so the index stores the record's own offset. The index is
    // updated only after a full write, so a failed write leaves the earlier offset as the next
    // undo.
    if (n == 0 || !tell(w->fp, &pos)) return -1;
    if (!write_all(w->fp, w->buf, n)) return -1;
    index_store(s, name, pos);
    return 0;
}

int set_int(oni_ostream_t *s, const char *name, uint64_t v) {
    uint8_t b[8];
    zq::put_le64(b, v);
    return write_prop(s, ONI_PROP_INT, name, b, 8);
}

int set_general(oni_ostream_t *s, const char *name, const void *data, uint32_t len) {
    return write_prop(s, ONI_PROP_GENERAL, name, data, len);
}

// Standard OpenNI properties of an image-like stream.
int write_standard_props(oni_ostream_t *s) {
    const oni_stream_info_t &in = s->info;
    const uint32_t pf = in.pixel_format;
    // The product is computed in 64 bits so it cannot wrap; for example 640 × 480 × 2 = 614400.
    uint64_t frame_size = static_cast<uint64_t>(in.width) * in.height * in.bytes_per_pixel;
    uint8_t mode[12];
    zq::put_le32(mode, in.width);
    zq::put_le32(mode + 4, in.height);
    zq::put_le32(mode + 8, in.fps);
    uint32_t bits = 0, xn_fmt = 0;
    // Each recognised pixel format sets a bit count and a format code. Any other value leaves both
    // at 0.
    if ((pf >= 100 && pf <= 103) || pf == 203) {
        bits = 8;
        xn_fmt = 4;
    } else if (pf == 200) {
        bits = 1;
        xn_fmt = 1;
    } else if (pf == 201) {
        bits = 2;
        xn_fmt = 2;
    } else if (pf == 202) {
        bits = 4;
        xn_fmt = 3;
    } else if (pf == 204) {
        bits = 16;
        xn_fmt = 5;
    }
    uint8_t bits_le[4];
    zq::put_le32(bits_le, bits);
    const uint8_t zero12[12] = {};
    // Results are ORed together, so every property is still attempted after one fails, and any -1
    // makes the whole result -1.
    int r = 0;
    r |= set_int(s, "oniRequiredFrameSize", frame_size);
    r |= set_int(s, "xnIsGenerating", 1);
    // The maximum-depth property is written only for formats 100 and 101.
    if (pf == 100 || pf == 101) r |= set_int(s, "xnDeviceMaxDepth", in.max_depth);
    r |= set_int(s, "xnSupportedMapOutputModesCount", 1);
    r |= set_general(s, "xnSupportedMapOutputModes", mode, sizeof mode);
    r |= set_general(s, "xnMapOutputMode", mode, sizeof mode);
    // With format 0 the three pixel-format properties are skipped.
    if (pf != 0) {
        r |= set_general(s, "xnSupportedPixelFormats", bits_le, 4);
        r |= set_int(s, "xnPixelFormat", xn_fmt);
        r |= set_int(s, "oniPixelFormat", pf);
    }
    r |= set_general(s, "xnCropping", zero12, sizeof zero12);
    return r ? -1 : 0;
}

// Microseconds from zq_gettimeofday; a negative total is clamped to 0. Used when a frame is saved
// with timestamp 0.
uint64_t now_us() {
    zq_timeval_t tv{};
    zq_gettimeofday(&tv, nullptr);
    int64_t us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

// Writes the seek table record: the zero entry, then one entry per frame.
// The entries are streamed through the writer buffer, so the table has no
// length limit short of the record's u32 payload size; a stream too long
// even for that gets a table without entries, which readers treat as no
// seek table.
bool write_seek_table(oni_ostream_t *s) {
    oni_writer_t *w = s->writer;
    // The count includes the zero entry, so 3 frames give 4 entries and a payload of 4 ×
    // ONI_SEEK_ENTRY_SIZE bytes.
    const uint64_t entries = static_cast<uint64_t>(s->seek.size()) + 1;
    uint64_t payload = entries * ONI_SEEK_ENTRY_SIZE;
    const bool with_entries = payload <= UINT32_MAX;
    if (!with_entries) payload = 0;
    RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
    // The record has no fields, so only the header is written. The payload field tells readers how
    // many entry bytes follow.
    size_t n = b.finish(ONI_REC_SEEK_TABLE, s->node_id, payload, 0);
    if (!write_all(w->fp, w->buf, n)) return false;
    if (!with_entries) return true;
    // Entries are packed into the buffer and written whenever it holds per_chunk of them, then
    // once more at the end for the remainder.
    const size_t per_chunk = ONI_WRITER_BUF_SIZE / ONI_SEEK_ENTRY_SIZE;
    size_t fill = 0;
    auto flush = [&]() {
        bool ok = write_all(w->fp, w->buf, fill * ONI_SEEK_ENTRY_SIZE);
        fill = 0;
        return ok;
    };
    memset(w->buf, 0, ONI_SEEK_ENTRY_SIZE); // entry 0
    fill = 1;
    for (const oni_seek_entry_t &e : s->seek) {
        if (fill == per_chunk && !flush()) return false;
        uint8_t *p = w->buf + fill * ONI_SEEK_ENTRY_SIZE;
        zq::put_le64(p, e.ts_us);
        // Each entry holds the timestamp, a zero u32, then the offset, all little-endian.
        zq::put_le32(p + 8, 0);
        zq::put_le64(p + 12, e.pos);
        ++fill;
    }
    return flush();
}

} // namespace

// The header goes out at once, so the first stream's records start right after it.
oni_writer_t *oni_writer_open(const char *path) {
    if (!path) return nullptr;
    auto *w = new (std::nothrow) oni_writer_t{};
    if (!w) return nullptr;
    w->fp = zq_fopen_file(__func__, path, "wb");
    if (!w->fp) {
        delete w;
        return nullptr;
    }
    w->buf = static_cast<uint8_t *>(zq_big_alloc(ONI_WRITER_BUF_SIZE));
    if (!w->buf || !write_header(w, 0)) {
        fclose(w->fp);
        zq_big_free(w->buf, ONI_WRITER_BUF_SIZE);
        delete w;
        return nullptr;
    }
    return w;
}

// A stream takes the first free slot and the next node id. Ids are never reused, not even after a
// failed creation.
oni_ostream_t *oni_ostream_new(oni_writer_t *w, const oni_stream_info_t *info) {
    if (!w || !info) return nullptr;
    uint32_t slot = 0;
    while (slot < ONI_MAX_STREAMS && w->streams[slot]) ++slot;
    if (slot == ONI_MAX_STREAMS) return nullptr;
    auto *s = new (std::nothrow) oni_ostream_t{};
    if (!s) return nullptr;
    try {
        s->name = cut_string(info->name ? info->name : default_name(info->node_type));
    } catch (const std::bad_alloc &) {
        delete s;
        return nullptr;
    }
    s->writer = w;
    s->info = *info;
    s->info.name = nullptr; // the copy lives in s->name
    s->codec = ONI_CODEC_NONE;
    s->node_id = w->last_node_id + 1;
    w->last_node_id = s->node_id;
    w->streams[slot] = s;

    // The offset is kept for the in-place rewrite at close.
    bool ok = tell(w->fp, &s->node_added_pos);
    if (ok) {
        // Placeholder values for frame count, maximum timestamp and seek position, replaced at
        // close.
        size_t n = build_node_added(s, UINT32_MAX, UINT64_MAX, 0);
        ok = n && write_all(w->fp, w->buf, n);
    }
    // Device nodes get no standard image properties.
    if (ok && info->node_type != ONI_NODE_DEVICE) {
        try {
            ok = write_standard_props(s) == 0;
        } catch (const std::bad_alloc &) {
            zq_die_nomem(__func__, -1);
        }
    }
    if (ok) {
        RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
        // NodeStateReady follows the node-added record and any properties.
        size_t n = b.finish(ONI_REC_NODE_STATE_READY, s->node_id, 0, 0);
        ok = write_all(w->fp, w->buf, n);
    }
    if (!ok) {
        // The slot stays taken (its node id is in the file); the stream is
        // closed so nothing more is written for it.
        s->writer = nullptr;
        s->props.clear();
        return nullptr;
    }
    return s;
}

// value may be null only for a general property of length 0.
int oni_ostream_set_prop(oni_ostream_t *s, int kind, const char *name, const void *value, uint32_t len) {
    if (!s || !s->writer || !name) return -1;
    if (kind != ONI_PROP_GENERAL && kind != ONI_PROP_INT && kind != ONI_PROP_REAL && kind != ONI_PROP_STRING) return -1;
    if (!value && !(kind == ONI_PROP_GENERAL && len == 0)) return -1;
    try {
        // The name is cut before use, so the undo index is keyed by the name exactly as written.
        return write_prop(s, kind, cut_string(name), value, len);
    } catch (const std::bad_alloc &) {
        zq_die_nomem(__func__, -1);
    }
}

int oni_ostream_save_frame(oni_ostream_t *s, const void *data, uint32_t len, uint64_t ts_us) {
    if (!s || !s->writer || !data) return -1;
    if (len == 0 || len > ONI_MAX_FRAME_SIZE) return -1;
    // Frame numbers are u32 and all ones means "unknown count".
    if (s->nframes >= UINT32_MAX - 1) return -1;
    oni_writer_t *w = s->writer;
    uint64_t pos;
    if (!tell(w->fp, &pos)) return -1;
    // The first frame is preceded by one NodeDataBegin record with placeholder fields.
    if (!s->data_begun) {
        RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
        b.u32(UINT32_MAX);
        b.u64(UINT64_MAX);
        size_t n = b.finish(ONI_REC_NODE_DATA_BEGIN, s->node_id, 0, 0);
        if (!write_all(w->fp, w->buf, n)) return -1;
        s->data_begun = true;
    }
    if (ts_us == 0) ts_us = now_us();
    // Frame numbers start at 1.
    const uint32_t frame_no = s->nframes + 1;
    RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
    b.u64(ts_us);
    b.u32(frame_no);
    // The payload is the caller's frame, written straight from data after the record without a
    // copy into the buffer. The undo field points back to the previous frame.
    size_t n = b.finish(ONI_REC_NEW_DATA, s->node_id, len, s->prev_frame_pos);
    // If either write fails, the counters, undo chain and seek list stay as they were.
    if (!write_all(w->fp, w->buf, n) || !write_all(w->fp, data, len)) return -1;
    try {
        s->seek.push_back({ts_us, pos});
    } catch (const std::bad_alloc &) {
        zq_die_nomem(__func__, -1);
    }
    s->nframes = frame_no;
    s->prev_frame_pos = pos;
    s->last_ts = ts_us;
    // The file is flushed after every frame. A flush failure returns -1 even though the frame is
    // already counted.
    return fflush(w->fp) == 0 ? 0 : -1;
}

// All sizes are checked before anything is written, so an invalid size or a data_len shorter than
// the total writes nothing. Every frame is saved with the same ts_us, and 0 means each frame takes
// the time it is saved.
int oni_ostream_save_frames(oni_ostream_t *s, const void *data, uint64_t data_len, const uint32_t *sizes, uint32_t n,
                            uint64_t ts_us) {
    if (!s || !s->writer || !data || (n && !sizes)) return -1;
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (sizes[i] == 0 || sizes[i] > ONI_MAX_FRAME_SIZE) return -1;
        total += sizes[i];
    }
    if (total > data_len) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t done = 0;
    for (; done < n; ++done) {
        if (oni_ostream_save_frame(s, p, sizes[done], ts_us) != 0) break;
        p += sizes[done];
    }
    // Returns the number of frames saved. For example, if the second of 3 fails, the result is 1.
    // It returns -1 only when none of a nonzero count was saved, and 0 when n is 0.
    return done == 0 && n != 0 ? -1 : static_cast<int>(done);
}

// Writes NodeRemoved with its undo pointing at the node-added record, then the seek table. It then
// rewrites the node-added record with the real values and returns to the end of the file so later
// records append.
int oni_ostream_close(oni_ostream_t *s) {
    if (!s || !s->writer) return -1;
    oni_writer_t *w = s->writer;
    bool ok = true;
    RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
    size_t n = b.finish(ONI_REC_NODE_REMOVED, s->node_id, 0, s->node_added_pos);
    ok = write_all(w->fp, w->buf, n);
    uint64_t seek_pos = 0, end_pos = 0;
    ok = ok && tell(w->fp, &seek_pos) && write_seek_table(s) && tell(w->fp, &end_pos);
    if (ok) {
        n = build_node_added(s, s->nframes, s->nframes ? s->last_ts : 0, seek_pos);
        ok = n && fseeko(w->fp, static_cast<off_t>(s->node_added_pos), SEEK_SET) == 0 && write_all(w->fp, w->buf, n) &&
             fseeko(w->fp, static_cast<off_t>(end_pos), SEEK_SET) == 0;
    }
    // Swapping with empty containers releases their memory. writer is cleared even on failure, so
    // the stream can be neither written nor closed again.
    std::vector<oni_seek_entry_t>().swap(s->seek);
    std::unordered_map<std::string, uint64_t>().swap(s->props);
    s->writer = nullptr;
    return ok ? 0 : -1;
}

// Closes any still-open stream and deletes every stream object, so stream pointers the caller
// still holds no longer refer to anything. Errors are collected, but the End record, header
// rewrite, fclose and buffer release are all attempted.
int oni_writer_close(oni_writer_t *w) {
    if (!w) return 0;
    bool ok = true;
    for (oni_ostream_t *&s : w->streams) {
        if (!s) continue;
        if (s->writer && oni_ostream_close(s) != 0) ok = false;
        delete s;
        s = nullptr;
    }
    RecordBuilder b(w->buf, ONI_WRITER_BUF_SIZE);
    size_t n = b.finish(ONI_REC_END, 0, 0, 0);
    // write_all comes first in the expression, so the End record is written even after an earlier
    // failure.
    ok = write_all(w->fp, w->buf, n) && ok;
    ok = fseeko(w->fp, 0, SEEK_SET) == 0 && write_header(w, w->last_node_id) && ok;
    if (fclose(w->fp) != 0) ok = false;
    zq_big_free(w->buf, ONI_WRITER_BUF_SIZE);
    delete w;
    return ok ? 0 : -1;
}

// The caller's stream pointers are cleared first, because closing the writer deletes those
// streams. A null writer pointer returns 0.
int oni_writer_close_all(oni_writer_t **writer, std::initializer_list<oni_ostream_t **> streams) {
    for (oni_ostream_t **sp : streams)
        if (sp) *sp = nullptr;
    if (!writer) return 0;
    int r = oni_writer_close(*writer);
    *writer = nullptr;
    return r;
}

// Both accessors return 0 for a null stream.
uint32_t oni_ostream_node_id(const oni_ostream_t *s) { return s ? s->node_id : 0; }
uint32_t oni_ostream_frame_count(const oni_ostream_t *s) { return s ? s->nframes : 0; }
