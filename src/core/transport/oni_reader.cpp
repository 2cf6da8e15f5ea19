// ONI recording reader: record parser, property delivery, frames, seeking.
//
// Every size taken from the file is checked in 64-bit arithmetic against what
// remains of the record (and of the file) before it is used.
#include "oni.h"
#include "oni_internal.h"
#include "zq_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

using namespace oni_detail;

namespace {

// Bytes of the file kept after the position (see oni_file_t).
constexpr uint32_t kWindow = 4096;

} // namespace

// The recording file, read with pread through a window of the bytes at the
// position: the records between two frames are parsed from the window, and
// moving the position costs nothing (a stdio stream seeks and refills for
// every record that passes a frame payload over, several system calls per
// frame). A payload read (read_at) fills the window with the bytes after
// the payload in the same call, so that reading the next frame's records
// needs no call of its own.
struct oni_file_t {
    int fd = -1;
    uint64_t pos = 0;     // where the next read begins
    uint64_t win_pos = 0; // file position of win[0]
    uint32_t win_len = 0; // bytes of win that hold the file
    bool eof = false;     // a read met the end of the file (cleared by a seek)
    bool error = false;   // a read failed
    uint8_t win[kWindow];
};

struct oni_istream_t {
    oni_reader_t *reader;
    uint32_t node_type;
    uint32_t codec;
    uint32_t nframes;
    uint64_t min_ts;
    uint64_t max_ts;
    uint64_t seek_pos;
    uint32_t node_id;
    std::string name;
    uint64_t pos;                // frames of this stream consumed so far
    uint64_t data_start;         // file position just after the node-added record
    std::vector<uint64_t> table; // recorded position of frames 1..nframes
    bool has_table;
    bool in_use;
};

struct oni_reader_t {
    oni_file_t f;
    std::string path;
    uint8_t hdr[ONI_FILE_HDR_SIZE];
    bool old_layout;
    bool unfinished; // header still says max node id 0
    uint32_t max_node_id;
    uint32_t rec_hdr_size;
    uint64_t file_size;
    // Record bodies and coded frame payloads; grown to the largest one met
    // (at most ONI_READER_BUF_SIZE), so a recording of small records never
    // takes the whole of it.
    uint8_t *buf;
    size_t buf_cap;

    // The record parsed last.
    uint32_t rec_type;
    uint32_t rec_node;
    uint64_t body_len;
    // Frame payload of a new-data record: it stays in the file (at data_pos)
    // until a caller reads it, straight into its destination.
    uint64_t data_pos;
    uint64_t data_len;
    uint64_t ts;
    uint32_t frame_no;

    oni_istream_t streams[ONI_MAX_STREAMS];
    uint32_t nregistered;
    uint64_t data_start;
    bool has_data_start;
    oni_prop_cb_t cb;
    void *user;
    bool opened;
    int in_callback;
};

namespace {

bool seek_to(oni_file_t &f, uint64_t pos) {
    if (pos > static_cast<uint64_t>(INT64_MAX)) return false;
    f.pos = pos;
    f.eof = false;
    return true;
}

// pread, again after an interruption. Bytes read, 0 at the end, -1 on an
// error (also for positions beyond what off_t holds).
ssize_t pread_once(int fd, void *dst, size_t n, uint64_t pos) {
    if (pos > static_cast<uint64_t>(INT64_MAX) - n) return -1;
    for (;;) {
        const ssize_t got = pread(fd, dst, n, static_cast<off_t>(pos));
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Reads up to n bytes at the position and moves it past them, as fread
// does: fewer only at the end of the file (eof set) or on an error (error
// set).
size_t read_file(oni_file_t &f, void *dst, size_t n) {
    auto *d = static_cast<uint8_t *>(dst);
    size_t done = 0;
    while (done < n) {
        if (f.pos >= f.win_pos && f.pos - f.win_pos < f.win_len) {
            const auto off = static_cast<size_t>(f.pos - f.win_pos);
            const size_t c = std::min<size_t>(n - done, f.win_len - off);
            memcpy(d + done, f.win + off, c);
            done += c;
            f.pos += c;
            continue;
        }
        // Large reads go straight to their destination, small ones through
        // the window.
        const bool direct = n - done >= kWindow;
        const ssize_t got = direct ? pread_once(f.fd, d + done, n - done, f.pos)
                                   : pread_once(f.fd, f.win, kWindow, f.pos);
        if (got <= 0) {
            if (got < 0) {
                f.error = true;
            } else {
                f.eof = true;
            }
            break;
        }
        if (direct) {
            done += static_cast<size_t>(got);
            f.pos += static_cast<uint64_t>(got);
        } else {
            f.win_pos = f.pos;
            f.win_len = static_cast<uint32_t>(got);
        }
    }
    return done;
}

// Reads n bytes at file position pos into dst; the position is left alone.
// The window takes the bytes after them in the same call. False on an error
// or a short file.
bool read_at(oni_reader_t *r, void *dst, size_t n, uint64_t pos) {
    oni_file_t &f = r->f;
    auto *d = static_cast<uint8_t *>(dst);
    while (n > 0) {
        if (pos > static_cast<uint64_t>(INT64_MAX) - n - kWindow) return false;
        struct iovec v[2] = {{d, n}, {f.win, kWindow}};
        const ssize_t got = preadv(f.fd, v, 2, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (static_cast<size_t>(got) >= n) {
            f.win_pos = pos + n;
            f.win_len = static_cast<uint32_t>(static_cast<size_t>(got) - n);
            return true;
        }
        d += got;
        n -= static_cast<size_t>(got);
        pos += static_cast<uint64_t>(got);
    }
    return true;
}

// Makes the record buffer hold n bytes (at most ONI_READER_BUF_SIZE); its
// contents are not kept. False when it cannot grow (logged).
bool reserve_buf(oni_reader_t *r, uint64_t n) {
    if (n <= r->buf_cap) return true;
    const size_t want = static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(n, 2u * r->buf_cap), ONI_READER_BUF_SIZE));
    zq_big_free(r->buf, r->buf_cap);
    r->buf_cap = 0;
    r->buf = static_cast<uint8_t *>(zq_big_alloc(want));
    if (!r->buf) {
        ZQ_LOGE("[%s]malloc failed\n");
        return false;
    }
    r->buf_cap = want;
    return true;
}

// Whether the file holds n bytes at pos, checked before they size the
// record buffer. Past the size it had at the open the file is measured
// again (a recording may still grow). When it does not hold them, the
// position goes to the end of the file, where reading them would have
// stopped.
bool file_holds(oni_reader_t *r, uint64_t pos, uint64_t n) {
    if (pos + n <= r->file_size) return true;
    struct stat st {};
    if (fstat(r->f.fd, &st) != 0 || st.st_size < 0) return true; // the read finds out
    const auto size = static_cast<uint64_t>(st.st_size);
    if (pos + n <= size) return true;
    seek_to(r->f, std::max(pos, size));
    return false;
}

// Finds the next record magic from the current position. The file is read in
// pieces of 128 bytes; consecutive pieces overlap by 3 bytes so a magic that
// straddles two pieces is found too. 1: positioned at a magic; 0: end of
// file; -1: read error.
int _reader_seek_magic(oni_reader_t *r) {
    constexpr size_t kPiece = 128;
    uint8_t piece[kPiece];
    const uint64_t start = r->f.pos;
    uint64_t pos = start;
    for (;;) {
        size_t n = read_file(r->f, piece, kPiece);
        if (n >= 4) {
            for (size_t off = 0; off + 4 <= n; ++off) {
                if (memcmp(piece + off, ONI_REC_MAGIC, 4) != 0) continue;
                uint64_t at = pos + off;
                if (at != start)
                    ZQ_LOGE("[%s]ONI: unknown %llu data before: fpos=0x%llx\n",
                            static_cast<unsigned long long>(at - start), static_cast<unsigned long long>(at));
                if (!seek_to(r->f, at)) return -1;
                return 1;
            }
        }
        if (n < kPiece) return r->f.error ? -1 : 0;
        pos += n - 3;
        if (!seek_to(r->f, pos)) return -1;
    }
}

// String field at *idx of the current body: u32 length (NUL included), text.
const char *_reader_get_string(oni_reader_t *r, uint64_t *idx) {
    const uint64_t rem = r->body_len - *idx;
    if (rem < 4) {
        ZQ_LOGE("[%s]wrong string (size outrange): nsize=%d\n", -1);
        return "";
    }
    const uint32_t len = zq::get_le32(r->buf + *idx);
    if (static_cast<uint64_t>(len) > rem - 4) {
        ZQ_LOGE("[%s]wrong string (size outrange): nsize=%d\n", static_cast<int>(len));
        return "";
    }
    const char *s = reinterpret_cast<const char *>(r->buf + *idx + 4);
    *idx += 4 + static_cast<uint64_t>(len);
    if (len == 0) return "";
    if (s[len - 1] != '\0') {
        ZQ_LOGE("[%s]wrong string (not terminated): nsize=%d\n", static_cast<int>(len));
        return "";
    }
    return s;
}

void deliver(oni_reader_t *r, int kind, const char *name, const void *value, uint32_t size) {
    if (!r->cb) return;
    ++r->in_callback;
    r->cb(r, kind, name, value, size, r->user);
    --r->in_callback;
}

void drop_table(oni_istream_t *s, bool log) {
    std::vector<uint64_t>().swap(s->table);
    s->has_table = false;
    // Reported under the parser's name, where the table is met.
    if (log)
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]Seektable corrupted: skip using seektable\n",
               "_reader_parse_record");
}

// Reads the stream's seek table straight into its table. The record must
// sit exactly at the recorded position, belong to this stream and hold an
// entry for every frame; its size is checked against the file before the
// table is allocated. Nothing here touches the shared record buffer or the
// parser state, so a crafted position cannot re-enter the parser.
void load_seek_table(oni_reader_t *r, oni_istream_t *s) {
    drop_table(s, false);
    uint8_t h[ONI_REC_HDR_SIZE];
    if (!seek_to(r->f, s->seek_pos) || read_file(r->f, h, sizeof h) != sizeof h || memcmp(h, ONI_REC_MAGIC, 4) != 0 ||
        zq::get_le32(h + 4) != ONI_REC_SEEK_TABLE || zq::get_le32(h + 8) != s->node_id) {
        drop_table(s, true);
        return;
    }
    const uint32_t fields = zq::get_le32(h + 12);
    const uint32_t payload = zq::get_le32(h + 16);
    if (fields < ONI_REC_HDR_SIZE || s->nframes == UINT32_MAX) {
        drop_table(s, true);
        return;
    }
    const uint64_t body = static_cast<uint64_t>(fields) - ONI_REC_HDR_SIZE + payload;
    const uint64_t need = (static_cast<uint64_t>(s->nframes) + 1) * ONI_SEEK_ENTRY_SIZE;
    if (body < need || s->seek_pos + ONI_REC_HDR_SIZE + body > r->file_size) {
        drop_table(s, true);
        return;
    }
    // The entries are the record's body; entry 0 is skipped.
    if (!seek_to(r->f, s->seek_pos + ONI_REC_HDR_SIZE + ONI_SEEK_ENTRY_SIZE)) {
        drop_table(s, true);
        return;
    }
    try {
        s->table.resize(s->nframes);
    } catch (const std::bad_alloc &) {
        drop_table(s, false);
        return;
    }
    constexpr size_t kChunk = 256;
    uint8_t chunk[kChunk * ONI_SEEK_ENTRY_SIZE];
    uint32_t done = 0;
    while (done < s->nframes) {
        size_t n = std::min<size_t>(kChunk, s->nframes - done);
        if (read_file(r->f, chunk, n * ONI_SEEK_ENTRY_SIZE) != n * ONI_SEEK_ENTRY_SIZE) {
            drop_table(s, true);
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            uint64_t pos = zq::get_le64(chunk + i * ONI_SEEK_ENTRY_SIZE + 12);
            if (pos >= r->file_size) {
                drop_table(s, true);
                return;
            }
            s->table[done + i] = pos;
        }
        done += static_cast<uint32_t>(n);
    }
    s->has_table = true;
}

void register_stream(oni_reader_t *r, uint32_t node_id, const char *name, const uint8_t *info) {
    if (node_id == 0 || node_id > r->max_node_id) {
        ZQ_LOGW("[%s]node id %u out of range, stream skipped\n", node_id);
        return;
    }
    oni_istream_t *s = &r->streams[node_id - 1];
    if (s->in_use) return;
    // Marked first: nothing below may register this node again.
    s->in_use = true;
    ++r->nregistered;
    s->reader = r;
    s->node_type = zq::get_le32(info);
    s->codec = zq::get_le32(info + 4);
    s->nframes = zq::get_le32(info + 8);
    s->min_ts = zq::get_le64(info + 12);
    s->max_ts = zq::get_le64(info + 20);
    s->seek_pos = r->old_layout ? 0 : zq::get_le64(info + 28);
    s->node_id = node_id;
    try {
        s->name = name;
    } catch (const std::bad_alloc &) {
        zq_die_nomem(__func__, -3);
    }
    s->pos = 0;
    s->data_start = r->f.pos;
    if (r->old_layout) return;
    load_seek_table(r, s);
    if (!seek_to(r->f, s->data_start)) drop_table(s, true);
}

// Parses one record. Returns its type, 0 at the end of the file, -1 on error.
int _reader_parse_record(oni_reader_t *r) {
    r->rec_type = 0;
    r->rec_node = 0;
    r->body_len = 0;
    r->data_pos = 0;
    r->data_len = 0;

    int m = _reader_seek_magic(r);
    if (m < 0) {
        ZQ_LOGE("[%s]cannot find record header: fpos=0x%x\n", static_cast<unsigned>(r->f.pos));
        return -1;
    }
    if (m == 0) return 0;
    uint64_t fpos = r->f.pos;
    uint8_t h[ONI_REC_HDR_SIZE];
    const uint32_t hsz = r->rec_hdr_size;
    size_t got = read_file(r->f, h, hsz);
    if (got != hsz) {
        if (r->f.eof && !r->f.error) return 0;
        ZQ_LOGE("[%s]read record header failed: fpos=0x%x, errno=%d\n", static_cast<unsigned>(fpos), errno);
        return -1;
    }
    if (memcmp(h, ONI_REC_MAGIC, 4) != 0) {
        ZQ_LOGE("[%s]wrong record magic: 0x%x, fpos=%u\n", zq::get_le32(h), static_cast<unsigned>(fpos));
        return -1;
    }
    const uint32_t type = zq::get_le32(h + 4);
    if (type > ONI_REC_SEEK_TABLE) {
        ZQ_LOGE("[%s]unsupported record type: 0x%x\n", type);
        return -1;
    }
    const uint32_t node = zq::get_le32(h + 8);
    const uint32_t fields = zq::get_le32(h + 12);
    const uint32_t payload = zq::get_le32(h + 16);
    if (fields < hsz) {
        ZQ_LOGE("[%s]wrong record size: fields=%u, payload=%u, fpos=%u\n", fields, payload,
                static_cast<unsigned>(fpos));
        return -1;
    }
    const uint64_t body = static_cast<uint64_t>(fields) - hsz + payload;
    const uint64_t body_start = fpos + hsz;
    if (type == ONI_REC_SEEK_TABLE) {
        // Seek tables are read only when a stream is registered; in file
        // order they are passed over, whatever their length.
        if (body > r->file_size || body_start + body > r->file_size || !seek_to(r->f, body_start + body)) {
            ZQ_LOGE("[%s]parse record failed: fpos=%u\n", static_cast<unsigned>(fpos));
            return -1;
        }
        r->rec_type = type;
        r->rec_node = node;
        r->body_len = body;
        return static_cast<int>(type);
    }
    if (body > ONI_READER_BUF_SIZE) {
        ZQ_LOGE("[%s]No more space in rdbuf : field size = %u, buf rem = %u\n",
                static_cast<unsigned>(std::min<uint64_t>(body, UINT32_MAX)),
                static_cast<unsigned>(ONI_READER_BUF_SIZE));
        return -1;
    }
    if (type == ONI_REC_NEW_DATA) {
        // Time stamp and frame number; the payload is passed over here and
        // read only by the caller that wants it.
        constexpr uint64_t kFrameHdr = 12;
        if (body_start + body > r->file_size) {
            ZQ_LOGE("[%s]parse record failed: fpos=%u\n", static_cast<unsigned>(fpos));
            return -1;
        }
        if (body < kFrameHdr) {
            ZQ_LOGE("[%s]parse record failed: type=0x%x, rd_idx/len=%d/%d\n", type, 0, static_cast<int>(body));
            return -1;
        }
        uint8_t fh[kFrameHdr];
        if (read_file(r->f, fh, sizeof fh) != sizeof fh || !seek_to(r->f, body_start + body)) {
            ZQ_LOGE("[%s]parse record failed: fpos=%u\n", static_cast<unsigned>(fpos));
            return -1;
        }
        r->rec_type = type;
        r->rec_node = node;
        r->body_len = body;
        r->ts = zq::get_le64(fh);
        r->frame_no = zq::get_le32(fh + 8);
        r->data_pos = body_start + kFrameHdr;
        r->data_len = body - kFrameHdr;
        return static_cast<int>(type);
    }
    if (!file_holds(r, body_start, body)) {
        ZQ_LOGE("[%s]parse record failed: fpos=%u\n", static_cast<unsigned>(fpos));
        return -1;
    }
    if (!reserve_buf(r, body)) return -1;
    if (body && read_file(r->f, r->buf, static_cast<size_t>(body)) != body) {
        ZQ_LOGE("[%s]parse record failed: fpos=%u\n", static_cast<unsigned>(fpos));
        return -1;
    }
    r->rec_type = type;
    r->rec_node = node;
    r->body_len = body;

    uint64_t idx = 0;
    const char *name = nullptr;
    int kind = -1;
    const void *value = nullptr;
    uint32_t value_size = 0;
    const uint8_t *node_info = nullptr;
    bool fits = true;
    auto take = [&](uint64_t n) -> const uint8_t * {
        if (!fits || body - idx < n) {
            fits = false;
            return nullptr;
        }
        const uint8_t *p = r->buf + idx;
        idx += n;
        return p;
    };

    switch (type) {
    case ONI_REC_INT_PROPERTY:
    case ONI_REC_REAL_PROPERTY: {
        name = _reader_get_string(r, &idx);
        const uint8_t *p = take(12);
        if (p) {
            kind = type == ONI_REC_INT_PROPERTY ? ONI_PROP_INT : ONI_PROP_REAL;
            value = p + 4;
            value_size = 8;
        }
        break;
    }
    case ONI_REC_STRING_PROPERTY: {
        name = _reader_get_string(r, &idx);
        const char *v = _reader_get_string(r, &idx);
        kind = ONI_PROP_STRING;
        value = v;
        value_size = static_cast<uint32_t>(strlen(v) + 1);
        break;
    }
    case ONI_REC_GENERAL_PROPERTY: {
        name = _reader_get_string(r, &idx);
        const uint8_t *p = take(4);
        if (p) {
            const uint32_t n = zq::get_le32(p);
            const uint8_t *d = take(n);
            if (d) {
                kind = ONI_PROP_GENERAL;
                value = d;
                value_size = n;
            }
        }
        break;
    }
    case ONI_REC_NODE_DATA_BEGIN: take(12); break;
    case ONI_REC_NODE_ADDED_1_0:
    case ONI_REC_NODE_ADDED:
        name = _reader_get_string(r, &idx);
        node_info = take(r->old_layout ? 28 : 36);
        break;
    case ONI_REC_NODE_REMOVED:
    case ONI_REC_NODE_STATE_READY:
    case ONI_REC_END: break;
    default: ZQ_LOGE("[%s]rec type not support: 0x%x\n", type); return -1;
    }
    if (!fits || idx != body) {
        ZQ_LOGE("[%s]parse record failed: type=0x%x, rd_idx/len=%d/%d\n", type,
                static_cast<int>(std::min<uint64_t>(idx, INT32_MAX)), static_cast<int>(body));
        return -1;
    }
    if (kind >= 0) deliver(r, kind, name, value, value_size);
    if (node_info) register_stream(r, node, name, node_info);
    return static_cast<int>(type);
}

// Parses forward to the stream's next frame record. 1: found (the record is
// current); 0: end of file; -1: error.
int next_frame(oni_istream_t *s) {
    oni_reader_t *r = s->reader;
    for (;;) {
        int t = _reader_parse_record(r);
        if (t <= 0) return t;
        if (t == ONI_REC_NEW_DATA && r->rec_node == s->node_id) {
            ++s->pos;
            return 1;
        }
    }
}

bool usable(const oni_istream_t *s) {
    return s && s->in_use && s->reader && s->reader->opened && !s->reader->in_callback;
}

bool stream_complete(const oni_reader_t *r) {
    if (r->unfinished) return r->nregistered > 0;
    return r->streams[r->max_node_id - 1].in_use;
}

void free_reader(oni_reader_t *r) {
    if (r->f.fd >= 0) close(r->f.fd);
    zq_big_free(r->buf, r->buf_cap);
    delete r;
}

} // namespace

oni_reader_t *oni_reader_open(const char *path, oni_prop_cb_t cb, void *user) {
    if (!path) {
        ZQ_LOGE("[%s]open file failed: %s\n", "(null)");
        return nullptr;
    }
    auto *r = new (std::nothrow) oni_reader_t{};
    if (!r) {
        ZQ_LOGE("[%s]malloc failed\n");
        return nullptr;
    }
    try {
        r->path = path;
    } catch (const std::bad_alloc &) {
        free_reader(r);
        return nullptr;
    }
    r->cb = cb;
    r->user = user;
    r->f.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (r->f.fd < 0) {
        ZQ_LOGE("[%s]open file failed: %s\n", path);
        free_reader(r);
        return nullptr;
    }
    struct stat st {};
    if (fstat(r->f.fd, &st) != 0 || st.st_size < 0) {
        ZQ_LOGE("[%s]open file failed: %s\n", path);
        free_reader(r);
        return nullptr;
    }
    r->file_size = static_cast<uint64_t>(st.st_size);
    size_t got = read_file(r->f, r->hdr, sizeof r->hdr);
    if (got != sizeof r->hdr) {
        ZQ_LOGE("[%s]parse file header failed: fpos=%u\n", static_cast<unsigned>(got));
        free_reader(r);
        return nullptr;
    }
    if (memcmp(r->hdr, ONI_FILE_MAGIC, 4) != 0) {
        ZQ_LOGE("[%s]wrong oni file: id=%u\n", zq::get_le32(r->hdr));
        free_reader(r);
        return nullptr;
    }
    r->old_layout = r->hdr[4] == 1 && r->hdr[5] == 0 && zq::get_le16(r->hdr + 6) == 0;
    r->rec_hdr_size = r->old_layout ? ONI_REC_HDR_SIZE_OLD : ONI_REC_HDR_SIZE;
    const uint32_t max_node = zq::get_le32(r->hdr + 20);
    if (max_node > ONI_MAX_STREAMS) {
        ZQ_LOGE("[%s]max node id too large: %d\n", static_cast<int>(max_node));
        free_reader(r);
        return nullptr;
    }
    if (max_node == 0) {
        // The writer never finished this file: take any node id, and the
        // open ends at the first frame data once a stream is known.
        ZQ_LOGW("[%s]recording was not finished: %s\n", path);
        r->unfinished = true;
        r->max_node_id = ONI_MAX_STREAMS;
    } else {
        r->max_node_id = max_node;
    }

    for (;;) {
        int t = _reader_parse_record(r);
        if (t < 0) {
            free_reader(r);
            return nullptr;
        }
        if (t == 0) break;
        if (t == ONI_REC_NODE_DATA_BEGIN) {
            if (!r->has_data_start) {
                r->data_start = r->f.pos;
                r->has_data_start = true;
            }
            if (stream_complete(r)) {
                r->opened = true;
                return r;
            }
        }
    }
    if (!stream_complete(r)) {
        ZQ_LOGE("[%s]Cannot find string with max node id %u in file %s\n", max_node, path);
        free_reader(r);
        return nullptr;
    }
    r->opened = true;
    return r;
}

oni_istream_t *oni_reader_cur_istream(oni_reader_t *r) {
    if (!r || r->body_len == 0 || r->rec_node == 0 || r->rec_node > r->max_node_id) return nullptr;
    oni_istream_t *s = &r->streams[r->rec_node - 1];
    return s->in_use ? s : nullptr;
}

oni_istream_t *oni_reader_istream(oni_reader_t *r, uint32_t node_id) {
    if (!r || node_id == 0 || node_id > r->max_node_id) return nullptr;
    oni_istream_t *s = &r->streams[node_id - 1];
    return s->in_use ? s : nullptr;
}

int oni_istream_get_frame(oni_istream_t *s, void *dst, uint32_t capacity, uint64_t *ts_ms, uint32_t *frame_no) {
    if (!usable(s) || !dst || capacity < 1) return -1;
    oni_reader_t *r = s->reader;
    int f = next_frame(s);
    if (f <= 0) return f;
    int result;
    if (r->data_len == 0) {
        ZQ_LOGE("[%s]empty frame record: node=%u, frame=%u\n", s->node_id, r->frame_no);
        result = -1;
    } else if (s->codec == ONI_CODEC_16ZT) {
        // The coded payload (at most the reader's buffer, checked when the
        // record was parsed) goes through the buffer to the decoder.
        int64_t n = -1;
        if (reserve_buf(r, r->data_len) && read_at(r, r->buf, static_cast<size_t>(r->data_len), r->data_pos)) {
            n = oni_16zt_decode(r->buf, static_cast<size_t>(r->data_len), static_cast<uint8_t *>(dst), capacity);
        } else {
            ZQ_LOGE("[%s]read frame failed: node=%u, frame=%u\n", s->node_id, r->frame_no);
        }
        if (n <= 0) {
            ZQ_LOGE("[%s]oni decompress data failed\n");
            result = -1;
        } else {
            result = static_cast<int>(n);
        }
    } else {
        // Raw payload: straight from the file into the destination.
        uint64_t n = std::min<uint64_t>(r->data_len, capacity);
        if (read_at(r, dst, static_cast<size_t>(n), r->data_pos)) {
            result = static_cast<int>(n);
        } else {
            ZQ_LOGE("[%s]read frame failed: node=%u, frame=%u\n", s->node_id, r->frame_no);
            result = -1;
        }
    }
    if (ts_ms) *ts_ms = r->ts / 1000;
    if (frame_no) *frame_no = r->frame_no;
    return result;
}

int oni_istream_next_frame(oni_istream_t *s, oni_frame_ref_t *ref) {
    if (!usable(s) || !ref || s->codec == ONI_CODEC_16ZT) return -1;
    oni_reader_t *r = s->reader;
    int f = next_frame(s);
    if (f <= 0) return f;
    if (r->data_len == 0) {
        ZQ_LOGE("[%s]empty frame record: node=%u, frame=%u\n", s->node_id, r->frame_no);
        return -1;
    }
    ref->pos = r->data_pos;
    ref->len = r->data_len;
    ref->ts_ms = r->ts / 1000;
    ref->frame_no = r->frame_no;
    return 1;
}

int oni_istream_skip_frame(oni_istream_t *s) {
    if (!usable(s)) return -1;
    return next_frame(s);
}

bool oni_reader_read_at(oni_reader_t *r, void *dst, size_t n, uint64_t pos) {
    return r && r->f.fd >= 0 && (n == 0 || dst) && read_at(r, dst, n, pos);
}

int64_t oni_istream_seek_frame(oni_istream_t *s, int64_t offset, int whence) {
    if (!usable(s)) return -1;
    oni_reader_t *r = s->reader;
    // Positions are at most 2^32; anything further out clamps the same way.
    constexpr int64_t kLimit = INT64_C(1) << 40;
    offset = std::clamp(offset, -kLimit, kLimit);
    int64_t target;
    switch (whence) {
    case 0: target = offset; break;
    case 1: target = static_cast<int64_t>(s->pos) + offset; break;
    case 2: target = static_cast<int64_t>(s->nframes) + offset; break;
    default: target = static_cast<int64_t>(s->pos); break;
    }
    target = std::clamp<int64_t>(target, 0, s->nframes);
    s->pos = static_cast<uint64_t>(target);
    if (target == 0) {
        if (!seek_to(r->f, s->data_start)) return -1;
        return 0;
    }
    if (s->has_table) {
        if (r->has_data_start && r->f.pos < r->data_start) {
            // Deliver the properties that precede the data first.
            int f = next_frame(s);
            if (f < 0) return -1;
            if (f > 0) --s->pos;
        }
        if (!seek_to(r->f, s->table[static_cast<size_t>(target - 1)])) return -1;
        s->pos = static_cast<uint64_t>(target - 1);
        if (next_frame(s) < 0) return -1;
        return static_cast<int64_t>(s->pos);
    }
    ZQ_LOGW("[%s]ONI stream not seekable: using slow way\n");
    if (!seek_to(r->f, s->data_start)) return -1;
    s->pos = 0;
    for (int64_t i = 0; i < target; ++i) {
        int f = next_frame(s);
        if (f < 0) return -1;
        if (f == 0) break;
    }
    return static_cast<int64_t>(s->pos);
}

void oni_reader_rewind(oni_reader_t *r) {
    if (!r || !r->opened || r->in_callback) return;
    oni_istream_t *first = nullptr;
    for (oni_istream_t &s : r->streams) {
        if (!s.in_use) continue;
        s.pos = 0;
        if (!first) first = &s;
    }
    if (first) seek_to(r->f, first->data_start);
}

void oni_reader_close(oni_reader_t *r) {
    if (!r) return;
    free_reader(r);
}

const char *oni_istream_name(const oni_istream_t *s) { return s ? s->name.c_str() : nullptr; }
uint32_t oni_istream_node_id(const oni_istream_t *s) { return s ? s->node_id : 0; }
uint32_t oni_istream_node_type(const oni_istream_t *s) { return s ? s->node_type : 0; }
uint32_t oni_istream_codec(const oni_istream_t *s) { return s ? s->codec : 0; }
uint32_t oni_istream_frame_count(const oni_istream_t *s) { return s ? s->nframes : 0; }
uint64_t oni_istream_position(const oni_istream_t *s) { return s ? s->pos : 0; }
bool oni_istream_seekable(const oni_istream_t *s) { return s && s->has_table; }
