// Writes and dumps recordings with the library's own container code, for the
// OpenNI2 cross-checks in test_oni.py.
//
//   oni_zelox_tool write OUT W H N FPS DEPTH.bin IR.bin RAW.bin RAWSIZE
//       a recording laid out like a capture: a closed "Device" node with
//       identity properties, then "ZQ_DEPTH" (depth, 1 mm), "ZQ_IR" (gray 16)
//       and "ZQ_REPLAY" (raw frames of RAWSIZE bytes, "ZQ_FRAME_INFO" before
//       each); frame i gets time stamp (i + 1) * 33333 us.
//   oni_zelox_tool dump FILE OUTDIR
//       reads every stream from its start; writes OUTDIR/<node id>.bin (the
//       frames back to back) and prints one line per stream.
#include "oni.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Reads the whole file as raw bytes; a path that cannot be opened yields an empty vector, which
// the size check in cmd_write then rejects unless the expected size is zero.
std::vector<uint8_t> slurp(const char *path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Prints the message and returns 2, so callers end with return die(...) and the process exits with
// status 2 on any usage or I/O error.
int die(const char *msg) {
    fprintf(stderr, "oni_zelox_tool: %s\n", msg);
    return 2;
}

// Stores an integer property as 8 bytes; 32-bit callers such as width or fps are widened to 64
// bits first.
void set_int(oni_ostream_t *s, const char *name, uint64_t v) { oni_ostream_set_prop(s, ONI_PROP_INT, name, &v, 8); }

int cmd_write(int argc, char **argv) {
    // Eleven arguments: the program name, "write" and the nine operands of the usage line.
    if (argc != 11) return die("write OUT W H N FPS DEPTH IR RAW RAWSIZE");
    const char *out = argv[2];
    uint32_t w = static_cast<uint32_t>(atoi(argv[3])), h = static_cast<uint32_t>(atoi(argv[4]));
    uint32_t n = static_cast<uint32_t>(atoi(argv[5])), fps = static_cast<uint32_t>(atoi(argv[6]));
    std::vector<uint8_t> depth = slurp(argv[7]), ir = slurp(argv[8]), raw = slurp(argv[9]);
    uint32_t raw_size = static_cast<uint32_t>(atoi(argv[10]));
    // Two bytes per pixel: for 320x240 each depth or IR frame is 153600 bytes, so with N = 3 each
    // of DEPTH.bin and IR.bin must hold exactly 460800 bytes, and RAW.bin must hold N * RAWSIZE.
    const size_t fsz = static_cast<size_t>(w) * h * 2;
    if (depth.size() != fsz * n || ir.size() != fsz * n || raw.size() != static_cast<size_t>(raw_size) * n)
        return die("input sizes do not match");

    oni_writer_t *wr = oni_writer_open(out);
    if (!wr) return die("cannot open output");
    oni_stream_info_t dev_info{ONI_NODE_DEVICE, nullptr, 0, 0, 0, 0, 0, 0};
    oni_ostream_t *dev = oni_ostream_new(wr, &dev_info);
    double ver = 1.0;
    oni_ostream_set_prop(dev, ONI_PROP_REAL, "ZQ_REP_VER", &ver, 8);
    oni_ostream_set_prop(dev, ONI_PROP_STRING, "ZQ_VENDOR", "zelox", 0);
    oni_ostream_set_prop(dev, ONI_PROP_STRING, "ZQ_PRODUCT", "ZQ-TEST", 0);
    set_int(dev, "ZQ_DEV_ID", 0x0102030405060708ull);
    // Closed before any stream is added, so the device node carries only these identity properties
    // and no frames.
    oni_ostream_close(dev);

    oni_stream_info_t di{ONI_NODE_DEPTH, "ZQ_DEPTH", 100, 4096, w, h, 2, fps};
    oni_stream_info_t ii{ONI_NODE_IR, "ZQ_IR", 203, 16384, w, h, 2, fps};
    oni_stream_info_t ri{ONI_NODE_DEPTH, "ZQ_REPLAY", 101, 4096, w, h, 2, fps};
    oni_ostream_t *sd = oni_ostream_new(wr, &di);
    oni_ostream_t *si = oni_ostream_new(wr, &ii);
    oni_ostream_t *sr = oni_ostream_new(wr, &ri);
    if (!sd || !si || !sr) return die("cannot add streams");
    // Depth and IR get the same three size and rate properties; the replay stream gets them too,
    // plus ZQ_FRAME_FMT, below.
    for (oni_ostream_t *s : {sd, si}) {
        set_int(s, "ZQ_FRAME_IMGW", w);
        set_int(s, "ZQ_FRAME_IMGH", h);
        set_int(s, "ZQ_FRAME_FPS", fps);
    }
    set_int(sr, "ZQ_FRAME_IMGW", w);
    set_int(sr, "ZQ_FRAME_IMGH", h);
    set_int(sr, "ZQ_FRAME_FMT", 2);
    set_int(sr, "ZQ_FRAME_FPS", fps);
    for (uint32_t i = 0; i < n; ++i) {
        // Time stamps start at one period, not zero: frame 0 gets 33333 and frame 2 gets 99999,
        // and all three streams share the stamp of their frame i.
        const uint64_t ts = (i + 1) * 33333ull;
        // A zeroed 100-byte record whose first four bytes hold the raw frame size in host byte
        // order.
        uint8_t finfo[100] = {};
        memcpy(finfo, &raw_size, 4);
        // The frame info property goes in just before each replay frame; the calls short-circuit,
        // so the first nonzero return stops the write.
        if (oni_ostream_set_prop(sr, ONI_PROP_GENERAL, "ZQ_FRAME_INFO", finfo, sizeof finfo) ||
            oni_ostream_save_frame(sr, raw.data() + static_cast<size_t>(i) * raw_size, raw_size, ts) ||
            oni_ostream_save_frame(sd, depth.data() + i * fsz, static_cast<uint32_t>(fsz), ts) ||
            oni_ostream_save_frame(si, ir.data() + i * fsz, static_cast<uint32_t>(fsz), ts))
            return die("write failed");
    }
    // The writer's close result alone decides the exit status.
    return oni_writer_close(wr) == 0 ? 0 : die("close failed");
}

struct Props {
    std::map<uint32_t, std::map<std::string, std::vector<uint8_t>>> by_node;
};

// Files each property under the node id of the reader's current input stream, or 0 when there is
// none; only the first value seen for a name is kept, so later repeats of it are ignored.
void on_prop(oni_reader_t *r, int, const char *name, const void *value, uint32_t size, void *user) {
    auto *p = static_cast<Props *>(user);
    oni_istream_t *s = oni_reader_cur_istream(r);
    uint32_t node = s ? oni_istream_node_id(s) : 0;
    auto &m = p->by_node[node];
    if (!m.count(name)) {
        const uint8_t *b = static_cast<const uint8_t *>(value);
        m[name] = std::vector<uint8_t>(b, b + size);
    }
}

// Copies up to 8 bytes from offset off in host byte order; a missing node, a missing name, or
// fewer than 4 bytes past off gives 0. For an 8-byte xnMapOutputMode, off 0 reads all 8 (the
// caller masks the low word) and off 4 reads the last 4.
uint64_t prop_u64(const Props &p, uint32_t node, const char *name, size_t off = 0) {
    auto it = p.by_node.find(node);
    if (it == p.by_node.end()) return 0;
    auto jt = it->second.find(name);
    if (jt == it->second.end() || jt->second.size() < off + 4) return 0;
    uint64_t v = 0;
    memcpy(&v, jt->second.data() + off, std::min<size_t>(8, jt->second.size() - off));
    return v;
}

int cmd_dump(int argc, char **argv) {
    if (argc != 4) return die("dump FILE OUTDIR");
    Props props;
    oni_reader_t *r = oni_reader_open(argv[2], on_prop, &props);
    if (!r) return die("cannot open recording");
    // One buffer of the largest frame size, reused for every frame of every stream.
    std::vector<uint8_t> buf(ONI_MAX_FRAME_SIZE);
    // Probes every node id from 1 to ONI_MAX_STREAMS; ids without an input stream are skipped.
    for (uint32_t node = 1; node <= ONI_MAX_STREAMS; ++node) {
        oni_istream_t *s = oni_reader_istream(r, node);
        if (!s) continue;
        // Rewinds to frame 0 so each stream is dumped from its first frame.
        if (oni_istream_seek_frame(s, 0, 0) != 0) return die("seek failed");
        std::string path = std::string(argv[3]) + "/" + std::to_string(node) + ".bin";
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) return die("cannot write dump");
        uint32_t nread = 0;
        uint64_t bytes = 0;
        std::string sizes, numbers;
        for (;;) {
            uint32_t no = 0;
            // A negative return is an error, zero is the end of the stream, and anything else is
            // the frame's byte count; the frame number comes back in no.
            int got = oni_istream_get_frame(s, buf.data(), static_cast<uint32_t>(buf.size()), nullptr, &no);
            if (got < 0) return die("frame read failed");
            if (got == 0) break;
            fwrite(buf.data(), 1, static_cast<size_t>(got), f);
            ++nread;
            bytes += static_cast<uint64_t>(got);
            // Comma-separated lists in read order, for example sizes=153600,153600 for two frames.
            sizes += (sizes.empty() ? "" : ",") + std::to_string(got);
            numbers += (numbers.empty() ? "" : ",") + std::to_string(no);
        }
        fclose(f);
        // The codec word's four bytes are printed as text; the fifth byte stays zero to end the
        // string.
        uint32_t codec = oni_istream_codec(s);
        char cc[5] = {};
        memcpy(cc, &codec, 4);
        printf("stream node=%u name=%s type=%u codec=%s nframes=%u read=%u bytes=%" PRIu64 " fmt=%" PRIu64 " w=%" PRIu64
               " h=%" PRIu64 " sizes=%s numbers=%s\n",
               node, oni_istream_name(s), oni_istream_node_type(s), cc, oni_istream_frame_count(s), nread, bytes,
               prop_u64(props, node, "oniPixelFormat"), prop_u64(props, node, "xnMapOutputMode", 0) & 0xFFFFFFFFu,
               prop_u64(props, node, "xnMapOutputMode", 4) & 0xFFFFFFFFu, sizes.c_str(), numbers.c_str());
    }
    oni_reader_close(r);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && !strcmp(argv[1], "write")) return cmd_write(argc, argv);
    if (argc >= 2 && !strcmp(argv[1], "dump")) return cmd_dump(argc, argv);
    return die("usage: write ... | dump FILE OUTDIR");
}
