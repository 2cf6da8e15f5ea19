// Recording container: writer and reader round trips, the file layout the
// writer produces, seeking against the frames' own numbers, the 16zT code,
// and malformed files built byte by byte.
#include "oni.h"
#include "zq_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the recording container's writer and reader through their C API, and checks the bytes
// on disk against a separate byte-level view. Test files come either from the writer or from
// Builder, which writes a 24-byte header and then appends records in call order; it returns
// offsets so that tests can fill seek tables and patch fields afterwards. walk parses such bytes
// back into Rec entries. The OniTest fixture gives each test its own temporary directory and log
// file, and many checks count exact log lines, so clear_log has to run before every case that
// counts them. The callback collect records each delivered property together with the stream that
// is current when it arrives, and the 16zT tests call the decoder directly through decode.
Bytes slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const fs::path &p, const Bytes &b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads four bytes in host order at offset o, through memcpy so the offset need not be aligned.
// There is no bounds check, so the caller must make sure o + 4 <= b.size(); walk does this with
// its 28-byte header test.
uint32_t rd32(const Bytes &b, size_t o) {
    uint32_t v;
    memcpy(&v, b.data() + o, 4);
    return v;
}
uint64_t rd64(const Bytes &b, size_t o) {
    uint64_t v;
    memcpy(&v, b.data() + o, 8);
    return v;
}

// ---- an independent byte-level view of a file ---------------------------

struct Rec {
    // Offset of the record's magic from the start of the file. The writer's undo fields and
    // seek-table entries hold these offsets, so tests compare against them directly.
    size_t off;
    // fields is the size of the record header plus the fields, as Builder writes it, so that off +
    // fields + payload is where the next record starts; payload is the size of the bytes that
    // follow the fields.
    uint32_t type, node, fields, payload;
    // Read as 64 bits at record offset 20, so it is only meaningful in the current layout. In
    // WriterFileLayout it is 0 on the first record of a kind and otherwise the offset of the
    // previous such record.
    uint64_t undo;
    std::string name; // string field at the start of the body, if any
};

// Walks a current-layout file record by record (no gaps expected).
std::vector<Rec> walk(const Bytes &d) {
    std::vector<Rec> out;
    // Records start right after the 24-byte header: 4 magic bytes, two single bytes, a 16-bit
    // field, a 32-bit field, a 64-bit field and the 32-bit max node id at offset 20.
    size_t p = 24;
    // Stops as soon as a full 28-byte header no longer fits, so any short tail is left to the
    // final size check.
    while (p + 28 <= d.size()) {
        // The magic spans four bytes, so this compares "NIR" together with its terminating NUL.
        EXPECT_EQ(0, memcmp(d.data() + p, "NIR", 4)) << "at " << p;
        Rec r{p, rd32(d, p + 4), rd32(d, p + 8), rd32(d, p + 12), rd32(d, p + 16), rd64(d, p + 20), {}};
        // These record types begin their fields with a length-prefixed name. The length counts the
        // NUL, so a stored length of 2 for "S" gives a one-character name, and a length of 0 gives
        // an empty name.
        if ((r.type >= 3 && r.type <= 6) || r.type == 12 || r.type == 13) {
            uint32_t len = rd32(d, p + 28);
            r.name.assign(reinterpret_cast<const char *>(d.data() + p + 32), len ? len - 1 : 0);
        }
        out.push_back(r);
        // fields already includes the 28-byte header. A frame record with 12 bytes of fields and a
        // 9-byte payload therefore moves p by 40 + 9 = 49.
        p += static_cast<size_t>(r.fields) + r.payload;
    }
    // Fails when the last record overruns the file or trailing bytes remain, which shows that
    // records lie back to back with no gaps.
    EXPECT_EQ(p, d.size());
    return out;
}

// ---- a byte-level builder for crafted files ------------------------------

void append(Bytes &d, const void *p, size_t n) {
    size_t o = d.size();
    d.resize(o + n);
    // An empty source vector may return a null data(), so the copy is skipped when the length is
    // zero.
    if (n) memcpy(d.data() + o, p, n);
}

// Assembles a file in memory record by record, in either the current layout (28-byte record
// header, 64-bit undo, 16-bit header field set to 1) or the old one (24-byte header, 32-bit undo,
// field set to 0). It can write sizes that disagree with the bytes it actually writes, so it also
// produces malformed files.
class Builder {
public:
    // max_node lands at header offset 20, the same place walk's callers read the max node id from;
    // the malformed-file cases overwrite that byte to test the reader's checks.
    explicit Builder(bool old_layout = false, uint32_t max_node = 1) : old_(old_layout) {
        put("NI10", 4);
        u8(1);
        u8(0);
        u16(old_layout ? 0 : 1);
        u32(0);
        u64(UINT64_MAX);
        u32(max_node);
    }
    size_t size() const { return d_.size(); }
    Bytes &bytes() { return d_; }

    // A length that counts the NUL, followed by the characters and the NUL. For example, "S"
    // becomes 02 00 00 00 'S' 00, six bytes in all.
    static Bytes str(const std::string &s) {
        Bytes b(4);
        uint32_t n = static_cast<uint32_t>(s.size() + 1);
        memcpy(b.data(), &n, 4);
        append(b, s.c_str(), s.size() + 1);
        return b;
    }
    // The value's four bytes in memory order, the same order that the rd32 and memcpy reads in
    // these tests expect.
    static Bytes le32(uint32_t v) {
        return Bytes{reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4};
    }
    static Bytes le64(uint64_t v) {
        return Bytes{reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 8};
    }
    // Concatenates the parts in order; the Builder methods use it to lay out field sequences.
    static Bytes cat(std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes &p : parts) append(b, p.data(), p.size());
        return b;
    }

    // A record with explicit sizes (defaults: the real ones).
    size_t rec(uint32_t type, uint32_t node, const Bytes &fields = {}, const Bytes &payload = {}, uint64_t undo = 0,
               int64_t fields_size = -1, int64_t payload_size = -1) {
        size_t off = d_.size();
        // The record header size depends on the layout, and the default fields size counts it, in
        // the same way the walk step counts it.
        uint32_t hsz = old_ ? 24 : 28;
        put("NIR", 4);
        u32(type);
        u32(node);
        // A non-negative fields_size or payload_size replaces the true size without changing the
        // bytes that are written, so a record can claim more or less than it holds.
        u32(fields_size >= 0 ? static_cast<uint32_t>(fields_size) : hsz + static_cast<uint32_t>(fields.size()));
        u32(payload_size >= 0 ? static_cast<uint32_t>(payload_size) : static_cast<uint32_t>(payload.size()));
        // The old layout stores only the low 32 bits of the undo position, which is why its header
        // is four bytes shorter.
        if (old_)
            u32(static_cast<uint32_t>(undo)); // 32-bit undo position
        else
            u64(undo);
        append(d_, fields.data(), fields.size());
        append(d_, payload.data(), payload.size());
        // Returns the offset of the record start, which tests use as seek-table entries and
        // expected positions.
        return off;
    }
    size_t int_prop(uint32_t node, const std::string &name, uint64_t v) {
        // A property of type 3: the name, a 4-byte size of 8, then the 8-byte value.
        return rec(3, node, cat({str(name), le32(8), le64(v)}));
    }
    size_t gen_prop(uint32_t node, const std::string &name, const Bytes &v) {
        // A property of type 6 whose size field is the length of v, so the value fills the rest of
        // the fields exactly.
        return rec(6, node, cat({str(name), le32(static_cast<uint32_t>(v.size())), v}));
    }
    // Node-added; returns the offset of its seek-table-position field (0 in
    // the old layout) so it can be patched later.
    size_t node_added(uint32_t node, const std::string &name, uint32_t type, uint32_t codec, uint32_t nframes,
                      uint64_t seek_pos = 0) {
        // After the name come the node type, codec and frame count (4 bytes each) and two 64-bit
        // fields that are left at zero; WriterFileLayout reads the writer's copies of these at the
        // same relative offsets.
        Bytes f = cat({str(name), le32(type), le32(codec), le32(nframes), le64(0), le64(0)});
        // Only the current layout carries the 64-bit seek-table position, and it is written last.
        if (!old_) f = cat({f, le64(seek_pos)});
        rec(old_ ? 12 : 13, node, f);
        // The seek position is the last 8 bytes written, so size() - 8 is where patch64 has to
        // write once the table's offset is known.
        return old_ ? 0 : d_.size() - 8;
    }
    // A type-8 record whose offset the writer uses as the first frame's position. Both here and in
    // the writer's output, the first seek entry points at this record and not at the frame record.
    size_t data_begin(uint32_t node) { return rec(8, node, cat({le32(UINT32_MAX), le64(UINT64_MAX)})); }
    size_t frame(uint32_t node, uint64_t ts, uint32_t no, const Bytes &payload) {
        // 12 bytes of fields (a 64-bit time stamp, then a 32-bit frame number) with the payload
        // after them, so the fields size is 28 + 12 = 40.
        return rec(10, node, cat({le64(ts), le32(no)}), payload);
    }
    size_t seek_table(uint32_t node, const std::vector<uint64_t> &pos) {
        // The table's payload opens with one all-zero 20-byte entry.
        Bytes p(20, 0);
        // Each frame adds a 20-byte entry: a time stamp of (i + 1) * 1000, a 32-bit zero, and the
        // position. Two positions therefore give a payload of 20 + 2 * 20 = 60 bytes.
        for (size_t i = 0; i < pos.size(); ++i) p = cat({p, le64((i + 1) * 1000), le32(0), le64(pos[i])});
        return rec(14, node, {}, p);
    }
    // Raw bytes with no record framing, used to test the reader's search for the next magic.
    void garbage(size_t n, uint8_t v = 0xAB) { d_.insert(d_.end(), n, v); }
    // Overwrites in place with no bounds check; the offset must already lie within the bytes
    // written.
    void patch64(size_t off, uint64_t v) { memcpy(d_.data() + off, &v, 8); }
    void patch32(size_t off, uint32_t v) { memcpy(d_.data() + off, &v, 4); }

    // One stream of frames whose payloads are given, with a correct seek
    // table (current layout) and an end record.
    static Bytes simple(const std::vector<Bytes> &frames, uint32_t codec = ONI_CODEC_NONE) {
        // Writes a single current-layout stream with node id 1 and a default max node id of 1, so
        // the header matches the one node.
        Builder b;
        // sp is the offset of the node's seek-table position, which gets patched once the table's
        // place is known.
        size_t sp = b.node_added(1, "S", ONI_NODE_DEPTH, codec, static_cast<uint32_t>(frames.size()));
        b.int_prop(1, "P", 7);
        b.rec(9, 1);
        std::vector<uint64_t> pos;
        for (size_t i = 0; i < frames.size(); ++i) {
            // The first frame's position is taken at the data-begin record, which is written
            // directly in front of it; later positions are the frame records' own offsets.
            size_t at = i == 0 ? b.data_begin(1) : b.size();
            pos.push_back(at);
            b.frame(1, (i + 1) * 1000, static_cast<uint32_t>(i + 1), frames[i]);
        }
        b.rec(7, 1);
        // The seek position has to be patched before seek_table appends, because size() at this
        // moment is exactly where the table record will start.
        b.patch64(sp, b.size());
        b.seek_table(1, pos);
        // A type-11 record with node 0 closes the file, just as the writer's output ends in
        // WriterFileLayout.
        b.rec(11, 0);
        return b.bytes();
    }

private:
    void put(const char *s, size_t n) { append(d_, s, n); }
    void u8(uint8_t v) { d_.push_back(v); }
    void u16(uint16_t v) { put(reinterpret_cast<const char *>(&v), 2); }
    void u32(uint32_t v) { put(reinterpret_cast<const char *>(&v), 4); }
    void u64(uint64_t v) { put(reinterpret_cast<const char *>(&v), 8); }
    // Chosen at construction; it fixes the record header size and undo width for every record, so
    // one builder never mixes layouts.
    bool old_;
    Bytes d_;
};

// ---- property collection ------------------------------------------------

struct Prop {
    // Node id of the stream that is current when the property is delivered, or 0 if there is none.
    uint32_t node;
    // The kind code passed to the callback, to be compared with the ONI_PROP_* values.
    int kind;
    std::string name;
    Bytes value;
};

struct Props {
    std::vector<Prop> all;
    // When a name is delivered more than once, the latest delivery replaces the earlier one, so
    // this map shows only the last stream seen for each name.
    std::map<std::string, std::string> stream_of; // property name -> stream name
};

// Property callback in the shape that oni_reader_open takes. user must point to a Props, and
// oni_reader_cur_istream attributes the property to a stream.
void collect(oni_reader_t *r, int kind, const char *name, const void *value, uint32_t size, void *user) {
    auto *p = static_cast<Props *>(user);
    oni_istream_t *s = oni_reader_cur_istream(r);
    const uint8_t *v = static_cast<const uint8_t *>(value);
    // Copies size bytes from value into the Prop, so later checks read the test's own copy.
    p->all.push_back({s ? oni_istream_node_id(s) : 0, kind, name, Bytes(v, v + size)});
    p->stream_of[name] = s ? oni_istream_name(s) : "";
}

// Copies at most 8 bytes, and any missing high bytes stay zero. A 4-byte value of 7 reads back as
// 7 on a little-endian host.
uint64_t as_u64(const Bytes &b) {
    uint64_t v = 0;
    memcpy(&v, b.data(), std::min<size_t>(8, b.size()));
    return v;
}

// Deterministic bytes from a xorshift generator, so the same n and seed always yield the same
// bytes. Tests rely on this to rebuild the expected payloads after reading.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    // The + 1 makes seed 0 start from state 1. A zero state stays zero under xorshift and would
    // produce all-zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<uint8_t>(x);
    }
    return b;
}

// Frames whose first 4 bytes hold their own index, for seek checks.
Bytes indexed_frame(uint32_t idx, size_t n = 16) {
    // n must be at least 4, because the index then overwrites the first four bytes of the pattern.
    Bytes b = pattern(n, idx);
    memcpy(b.data(), &idx, 4);
    return b;
}

// Sets up a private directory and a log file for each test. Log assertions read the whole file, so
// each test starts with an empty log.
class OniTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and test name make the directory unique, so parallel runs or test processes do
        // not share files.
        dir_ = fs::temp_directory_path() / ("zq_oni_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "log.txt";
        // Every later log_count depends on the log going to this file; if it cannot be opened the
        // test stops here.
        ASSERT_TRUE(zq_log_init(nullptr, log_.c_str(), "ZQ"));
        zq_log_cfg(nullptr, 0, 7, 0);
        zq_log_cfg(nullptr, 1, 0, 1);
    }
    void TearDown() override {
        // The log is closed before the directory is removed, so its file is no longer in use when
        // it is deleted.
        zq_log_uninit(nullptr);
        fs::remove_all(dir_);
    }
    fs::path file(const std::string &name) const { return dir_ / name; }
    std::string log_text() const {
        Bytes b = slurp(log_);
        return std::string(b.begin(), b.end());
    }
    // The search restarts one character after each hit, so overlapping occurrences are also
    // counted.
    size_t log_count(const std::string &needle) const {
        std::string s = log_text();
        size_t n = 0;
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
        return n;
    }
    // Closes the log, deletes it and reopens it with the same configuration as SetUp, so counts
    // inside a loop only see the current case.
    void clear_log() {
        zq_log_uninit(nullptr);
        fs::remove(log_);
        ASSERT_TRUE(zq_log_init(nullptr, log_.c_str(), "ZQ"));
        zq_log_cfg(nullptr, 0, 7, 0);
        zq_log_cfg(nullptr, 1, 0, 1);
    }

    fs::path dir_, log_;
};

oni_stream_info_t info(uint32_t type, const char *name, uint32_t pf, uint32_t w = 4, uint32_t h = 2) {
    // The fields are positional. StandardPropertiesFollowThePixelFormat shows their effect: the
    // fourth value comes out as xnDeviceMaxDepth, width * height * the seventh value as
    // oniRequiredFrameSize (6 * 5 * 2 = 60), and width, height and the last value as
    // xnMapOutputMode.
    return oni_stream_info_t{type, name, pf, 4096, w, h, 2, 30};
}

// Reads into a buffer of cap bytes and trims it to the returned length. The tests treat 0 as the
// end of the stream and -1 as an error, and in both cases out is left empty.
int read_frame(oni_istream_t *s, Bytes *out, uint32_t *no = nullptr, uint64_t *ts = nullptr, uint32_t cap = 1 << 16) {
    out->assign(cap, 0);
    int n = oni_istream_get_frame(s, out->data(), cap, ts, no);
    out->resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

} // namespace

// ---- writer and reader together -----------------------------------------

TEST_F(OniTest, RoundTripPropertiesFramesAndInterleavedStreams) {
    const std::string path = file("a.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_TRUE(w);
    // A device node with no name, no pixel format and zero size; its properties are reported under
    // the stream name "Device".
    oni_stream_info_t di = info(ONI_NODE_DEVICE, nullptr, 0, 0, 0);
    oni_ostream_t *dev = oni_ostream_new(w, &di);
    ASSERT_TRUE(dev);
    uint64_t iv = 0x1122334455667788ull;
    double rv = 1.0;
    Bytes gv = pattern(37, 1);
    std::string long_text(300, 'q');
    EXPECT_EQ(oni_ostream_set_prop(dev, ONI_PROP_INT, "I", &iv, 0), 0);
    EXPECT_EQ(oni_ostream_set_prop(dev, ONI_PROP_REAL, "R", &rv, 0), 0);
    EXPECT_EQ(oni_ostream_set_prop(dev, ONI_PROP_STRING, "S", "text", 123), 0);
    EXPECT_EQ(oni_ostream_set_prop(dev, ONI_PROP_GENERAL, "G", gv.data(), 37), 0);
    // A 300-character string is cut to 255 characters plus the NUL, as the 256-byte check below
    // shows.
    EXPECT_EQ(oni_ostream_set_prop(dev, ONI_PROP_STRING, "L", long_text.c_str(), 0), 0);
    EXPECT_EQ(oni_ostream_set_prop(dev, 7, "X", &iv, 8), -1); // unknown kind writes nothing
    // After the stream is closed, further property writes fail and a second close returns -1.
    EXPECT_EQ(oni_ostream_close(dev), 0);
    EXPECT_EQ(oni_ostream_set_prop(dev, ONI_PROP_INT, "late", &iv, 8), -1);
    EXPECT_EQ(oni_ostream_close(dev), -1);

    oni_stream_info_t dinfo = info(ONI_NODE_DEPTH, "ZQ_DEPTH", 100);
    oni_stream_info_t iinfo = info(ONI_NODE_IR, "ZQ_IR", 203);
    oni_ostream_t *sd = oni_ostream_new(w, &dinfo);
    oni_ostream_t *si = oni_ostream_new(w, &iinfo);
    ASSERT_TRUE(sd && si);
    // Node ids follow creation order starting at 1: the device is 1, depth is 2 and IR is 3.
    EXPECT_EQ(oni_ostream_node_id(sd), 2u);
    EXPECT_EQ(oni_ostream_node_id(si), 3u);
    std::vector<Bytes> dframes, iframes;
    for (uint32_t k = 0; k < 4; ++k) {
        dframes.push_back(pattern(10 + 7 * k, 100 + k)); // sizes differ frame by frame
        iframes.push_back(pattern(16, 200 + k));
        uint64_t mark = k;
        // One property record goes in front of each depth frame, so property and frame records
        // from two streams interleave in the file.
        EXPECT_EQ(oni_ostream_set_prop(sd, ONI_PROP_INT, "between", &mark, 8), 0);
        // The time stamp comes back divided by 1000 with the remainder dropped. For k = 0, 1000123
        // reads back as 1000, as the check on ts in the read loop expects.
        EXPECT_EQ(oni_ostream_save_frame(sd, dframes[k].data(), static_cast<uint32_t>(dframes[k].size()),
                                         1000000ull * (k + 1) + 123),
                  0);
        EXPECT_EQ(oni_ostream_save_frame(si, iframes[k].data(), 16, 2000000ull * (k + 1)), 0);
    }
    EXPECT_EQ(oni_ostream_frame_count(sd), 4u);
    EXPECT_EQ(oni_writer_close(w), 0);

    Props props;
    oni_reader_t *r = oni_reader_open(path.c_str(), collect, &props);
    ASSERT_TRUE(r);
    // Open stops after the first frame data: device properties and both
    // streams' standard properties have been delivered, with their stream.
    std::map<std::string, Prop> first;
    // emplace keeps the first delivery of each name, which for "between" is mark 0.
    for (const Prop &p : props.all) first.emplace(p.name, p);
    ASSERT_TRUE(first.count("I") && first.count("L") && first.count("between"));
    EXPECT_EQ(first["I"].kind, ONI_PROP_INT);
    EXPECT_EQ(as_u64(first["I"].value), iv);
    EXPECT_EQ(first["R"].kind, ONI_PROP_REAL);
    double got_r;
    memcpy(&got_r, first["R"].value.data(), 8);
    EXPECT_EQ(got_r, 1.0);
    EXPECT_EQ(first["S"].kind, ONI_PROP_STRING);
    EXPECT_EQ(first["S"].value, (Bytes{'t', 'e', 'x', 't', 0}));
    EXPECT_EQ(first["G"].kind, ONI_PROP_GENERAL);
    EXPECT_EQ(first["G"].value, gv);
    EXPECT_EQ(first["L"].value.size(), 256u); // 255 characters and the NUL
    EXPECT_EQ(props.stream_of["I"], "Device");
    EXPECT_EQ(first["oniPixelFormat"].node, 2u);
    EXPECT_FALSE(first.count("X") || first.count("late"));

    oni_istream_t *rd = oni_reader_istream(r, 2);
    oni_istream_t *ri = oni_reader_istream(r, 3);
    ASSERT_TRUE(rd && ri);
    EXPECT_STREQ(oni_istream_name(rd), "ZQ_DEPTH");
    EXPECT_EQ(oni_istream_node_type(ri), uint32_t(ONI_NODE_IR));
    EXPECT_EQ(oni_istream_codec(rd), ONI_CODEC_NONE);
    EXPECT_EQ(oni_istream_frame_count(rd), 4u);
    // Seekable because a file from the writer carries a seek table; the old-layout and
    // unfinished-file tests show files that lack one.
    EXPECT_TRUE(oni_istream_seekable(rd));

    // Depth frames in order, passing over the IR frames; the "between"
    // properties come on the way.
    props.all.clear();
    Bytes f;
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t no = 0;
        uint64_t ts = 0;
        // Reading depth frames passes over the IR frame records that lie between them and delivers
        // the property records found on the way.
        ASSERT_EQ(read_frame(rd, &f, &no, &ts), static_cast<int>(dframes[k].size()));
        EXPECT_EQ(f, dframes[k]);
        EXPECT_EQ(no, k + 1);
        EXPECT_EQ(ts, 1000ull * (k + 1));
    }
    EXPECT_EQ(read_frame(rd, &f), 0);
    size_t betweens = 0;
    for (const Prop &p : props.all) betweens += p.name == "between";
    // Only marks 1 to 3 are counted, because props was cleared after the open had already
    // delivered mark 0.
    EXPECT_EQ(betweens, 3u); // the first one preceded the data

    // The IR stream from its start.
    EXPECT_EQ(oni_istream_seek_frame(ri, 0, 0), 0);
    // Each stream keeps its own position, so after the seek to 0 the IR reads start at its first
    // frame even though depth reading has already reached the end.
    for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_EQ(read_frame(ri, &f), 16);
        EXPECT_EQ(f, iframes[k]);
    }
    EXPECT_EQ(read_frame(ri, &f), 0);

    // A capacity below the frame size yields exactly the capacity.
    EXPECT_EQ(oni_istream_seek_frame(ri, 0, 0), 0);
    // With a 5-byte capacity the first 5 bytes are returned and the rest of that frame is dropped.
    uint8_t small[5];
    EXPECT_EQ(oni_istream_get_frame(ri, small, 5, nullptr, nullptr), 5);
    EXPECT_EQ(0, memcmp(small, iframes[0].data(), 5));
    ASSERT_EQ(read_frame(ri, &f), 16); // the next frame whole, from its own start
    EXPECT_EQ(f, iframes[1]);
    // A zero capacity or a null buffer is an error (-1), not an end of stream.
    EXPECT_EQ(oni_istream_get_frame(ri, small, 0, nullptr, nullptr), -1);
    EXPECT_EQ(oni_istream_get_frame(ri, nullptr, 5, nullptr, nullptr), -1);

    // Rewind: positions back to 0, properties delivered again.
    props.all.clear();
    // Rewinding sets every stream's position back to 0. The next read walks the records from the
    // start again, so the standard properties such as xnMapOutputMode reach the callback a second
    // time.
    oni_reader_rewind(r);
    EXPECT_EQ(oni_istream_position(rd), 0u);
    uint32_t no = 0;
    ASSERT_EQ(read_frame(rd, &f, &no), static_cast<int>(dframes[0].size()));
    EXPECT_EQ(no, 1u);
    bool again = false;
    for (const Prop &p : props.all) again |= p.name == "xnMapOutputMode";
    EXPECT_TRUE(again);
    oni_reader_close(r);
    // Closing a null reader is accepted and does nothing.
    oni_reader_close(nullptr);
}

// Frames found without their payload and read where they lie, with
// payloads on both sides of the reader's read-ahead (4 KiB), other streams'
// frames and properties between them, and reads of other places in the
// file between two steps: every payload and every property comes as
// written, in order.
TEST_F(OniTest, FrameRefsAndPayloadReadsStayInStepWithTheRecords) {
    const std::string path = file("refs.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_TRUE(w);
    oni_stream_info_t dinfo = info(ONI_NODE_DEPTH, "ZQ_DEPTH", 100);
    oni_stream_info_t iinfo = info(ONI_NODE_IR, "ZQ_IR", 203);
    oni_ostream_t *sd = oni_ostream_new(w, &dinfo);
    oni_ostream_t *si = oni_ostream_new(w, &iinfo);
    ASSERT_TRUE(sd && si);
    const uint32_t dnode = oni_ostream_node_id(sd), inode = oni_ostream_node_id(si);
    // Sizes chosen to sit on both sides of the 4 KiB read-ahead and its multiples (4095, 4096,
    // 4097, 8191), plus tiny and very large frames.
    const size_t sizes[] = {1, 4095, 4096, 4097, 40000, 16, 8191, 3000};
    std::vector<Bytes> dframes, iframes;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        dframes.push_back(pattern(sizes[k], 50 + static_cast<uint32_t>(k)));
        // IR frames alternate between 24 and 6000 bytes, so the records passed over between depth
        // frames are sometimes larger than the read-ahead.
        iframes.push_back(pattern(k % 2 ? 6000 : 24, 90 + static_cast<uint32_t>(k)));
        uint64_t mark = k;
        ASSERT_EQ(oni_ostream_set_prop(sd, ONI_PROP_INT, "between", &mark, 8), 0);
        ASSERT_EQ(oni_ostream_save_frame(sd, dframes[k].data(), static_cast<uint32_t>(dframes[k].size()), k + 1), 0);
        ASSERT_EQ(oni_ostream_save_frame(si, iframes[k].data(), static_cast<uint32_t>(iframes[k].size()), k + 1), 0);
    }
    ASSERT_EQ(oni_writer_close(w), 0);

    Props props;
    oni_reader_t *r = oni_reader_open(path.c_str(), collect, &props);
    ASSERT_TRUE(r);
    oni_istream_t *rd = oni_reader_istream(r, dnode);
    oni_istream_t *ri = oni_reader_istream(r, inode);
    ASSERT_TRUE(rd && ri);
    // Cleared after the open, so the marks counted in pass 0 start after what the open delivered.
    props.all.clear();
    std::vector<oni_frame_ref_t> refs;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < std::size(sizes); ++k) {
            oni_frame_ref_t ref{};
            // next_frame returns 1 and fills ref with the frame number, the payload length and its
            // absolute file position, without copying the payload; it returns 0 at the end.
            ASSERT_EQ(oni_istream_next_frame(rd, &ref), 1) << pass << " " << k;
            EXPECT_EQ(ref.frame_no, k + 1);
            Bytes got(ref.len);
            // read_at reads by absolute file position and reports success as a bool, independently
            // of where the stream stands.
            ASSERT_TRUE(oni_reader_read_at(r, got.data(), got.size(), ref.pos));
            EXPECT_EQ(got, dframes[k]) << pass << " " << k;
            if (pass == 0) {
                refs.push_back(ref);
            } else {
                // Somewhere else in the file between two steps: the last
                // frame, and the first one.
                Bytes other(refs.back().len);
                // Reads at unrelated positions between two next_frame steps; the following step
                // must still find the right record, which shows the stream's walk does not depend
                // on these reads.
                ASSERT_TRUE(oni_reader_read_at(r, other.data(), other.size(), refs.back().pos));
                EXPECT_EQ(other, dframes.back());
                Bytes head(1);
                ASSERT_TRUE(oni_reader_read_at(r, head.data(), 1, refs.front().pos));
                EXPECT_EQ(head, dframes.front());
            }
        }
        oni_frame_ref_t end{};
        EXPECT_EQ(oni_istream_next_frame(rd, &end), 0);
        std::vector<uint64_t> marks;
        for (const Prop &p : props.all)
            if (p.name == "between") marks.push_back(as_u64(p.value));
        // Pass 1 comes after a seek to frame 0, which walks over the property records again, so
        // mark 0 is delivered this time as well.
        const std::vector<uint64_t> want = pass == 0 ? std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}
                                                     : std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7};
        EXPECT_EQ(marks, want) << pass; // the first one preceded the data at the open
        props.all.clear();
        EXPECT_EQ(oni_istream_seek_frame(rd, 0, 0), 0);
    }
    // The other stream read whole, then frame by frame with a payload read
    // past the end of the file in between.
    EXPECT_EQ(oni_istream_seek_frame(ri, 0, 0), 0);
    Bytes f;
    for (size_t k = 0; k < std::size(sizes); ++k) {
        ASSERT_EQ(read_frame(ri, &f), static_cast<int>(iframes[k].size()));
        EXPECT_EQ(f, iframes[k]);
        uint8_t past[8];
        // An 8-byte read starting 4 bytes before the end of the file fails as a whole, and the IR
        // reads that follow are not disturbed by it.
        EXPECT_FALSE(oni_reader_read_at(r, past, sizeof past, fs::file_size(path) - 4));
    }
    EXPECT_EQ(read_frame(ri, &f), 0);
    oni_reader_close(r);
}

TEST_F(OniTest, WriterFileLayout) {
    const std::string path = file("l.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_TRUE(w);
    oni_stream_info_t a = info(ONI_NODE_DEPTH, "A", 100);
    oni_stream_info_t e = info(ONI_NODE_IR, nullptr, 203);
    oni_ostream_t *sa = oni_ostream_new(w, &a);
    // Named by nullptr and closed without frames; it still gets a node-added record, standard
    // properties and a seek table.
    ASSERT_TRUE(oni_ostream_new(w, &e)); // closed without frames
    uint64_t v = 5;
    // Writing the same property twice gives two records, and the second one's undo points at the
    // first.
    oni_ostream_set_prop(sa, ONI_PROP_INT, "twice", &v, 8);
    oni_ostream_set_prop(sa, ONI_PROP_INT, "twice", &v, 8);
    Bytes fr = pattern(9, 3);
    for (uint64_t k = 1; k <= 3; ++k) ASSERT_EQ(oni_ostream_save_frame(sa, fr.data(), 9, k * 1000), 0);
    ASSERT_EQ(oni_writer_close(w), 0);

    Bytes d = slurp(path);
    ASSERT_GE(d.size(), 24u);
    EXPECT_EQ(0, memcmp(d.data(), "NI10", 4));
    EXPECT_EQ(d[4], 1);
    EXPECT_EQ(d[5], 0);
    // The 16-bit field at offset 6 is read little-endian; the writer sets it to 1 for the current
    // layout, as Builder does.
    EXPECT_EQ(d[6] | d[7] << 8, 1);
    EXPECT_EQ(rd64(d, 12), UINT64_MAX);
    // Two streams were created, and the max node id at offset 20 is 2.
    EXPECT_EQ(rd32(d, 20), 2u);

    std::vector<Rec> recs = walk(d);
    std::vector<const Rec *> twice, frames, tables;
    const Rec *added_a = nullptr, *added_e = nullptr, *begin_a = nullptr, *removed_a = nullptr;
    std::vector<std::string> e_props;
    for (const Rec &r : recs) {
        if (r.type == 13 && r.node == 1) added_a = &r;
        if (r.type == 13 && r.node == 2) added_e = &r;
        if (r.type == 3 && r.name == "twice") twice.push_back(&r);
        if (r.type == 8 && r.node == 1) begin_a = &r;
        if (r.type == 10) frames.push_back(&r);
        if (r.type == 7 && r.node == 1) removed_a = &r;
        if (r.type == 14) tables.push_back(&r);
        if (r.node == 2 && r.type >= 3 && r.type <= 6) e_props.push_back(r.name);
    }
    ASSERT_TRUE(added_a && added_e && begin_a && removed_a);
    // With a null name, the writer names the stream by its node type.
    EXPECT_EQ(added_e->name, "IR"); // default name by type
    // The IR stream at pixel format 203 gets these standard properties in this exact order,
    // without xnDeviceMaxDepth, matching the table in StandardPropertiesFollowThePixelFormat.
    EXPECT_EQ(e_props,
              (std::vector<std::string>{"oniRequiredFrameSize", "xnIsGenerating", "xnSupportedMapOutputModesCount",
                                        "xnSupportedMapOutputModes", "xnMapOutputMode", "xnSupportedPixelFormats",
                                        "xnPixelFormat", "oniPixelFormat", "xnCropping"}));
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_EQ(twice[0]->undo, 0u);
    EXPECT_EQ(twice[1]->undo, twice[0]->off);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0]->undo, 0u);
    // Frame 2's undo is the data-begin record and not frame 1's own record, because the writer
    // takes frame 1's position from the data-begin record.
    EXPECT_EQ(frames[1]->undo, begin_a->off); // frame 1's recorded position
    EXPECT_EQ(frames[2]->undo, frames[1]->off);
    // 28 bytes of header + 8 of time stamp + 4 of frame number = 40.
    EXPECT_EQ(frames[0]->fields, 40u);
    EXPECT_EQ(frames[0]->payload, 9u);
    // The type-7 record that ends stream A points its undo at that stream's node-added record.
    EXPECT_EQ(removed_a->undo, added_a->off);
    EXPECT_EQ(recs.back().type, 11u);
    EXPECT_EQ(recs.back().node, 0u);

    // Node-added records rewritten in place: frame count, time stamps, seek table.
    auto node_info = [&](const Rec *r) { return r->off + 28 + 4 + r->name.size() + 1; };
    size_t ia = node_info(added_a), ie = node_info(added_e);
    EXPECT_EQ(0, memcmp(d.data() + ia + 4, "NONE", 4));
    EXPECT_EQ(rd32(d, ia + 8), 3u);
    EXPECT_EQ(rd64(d, ia + 12), 0u);
    // The second 64-bit field holds 3000, the time stamp given to the last saved frame; the
    // frameless stream has 0 there.
    EXPECT_EQ(rd64(d, ia + 20), 3000u);
    EXPECT_EQ(rd32(d, ie + 8), 0u);
    EXPECT_EQ(rd64(d, ie + 20), 0u);
    ASSERT_EQ(tables.size(), 2u);
    for (const Rec *t : tables) {
        // Each node-added record was rewritten at close to point at the offset of its own stream's
        // seek table.
        size_t seek_pos = rd64(d, (t->node == 1 ? ia : ie) + 28);
        EXPECT_EQ(seek_pos, t->off);
        // The seek table has no fields, only the 28-byte header, and its entries are in the
        // payload.
        EXPECT_EQ(t->fields, 28u);
    }
    const Rec *ta = tables[0]->node == 1 ? tables[0] : tables[1];
    const Rec *te = tables[0]->node == 1 ? tables[1] : tables[0];
    EXPECT_EQ(te->payload, 20u); // only the zero entry
    // 20 bytes of zero entry + 3 frames * 20 bytes = 80.
    ASSERT_EQ(ta->payload, 80u);
    size_t t0 = ta->off + 28;
    EXPECT_EQ(Bytes(d.begin() + t0, d.begin() + t0 + 20), Bytes(20, 0));
    // Entry k starts at t0 + 20 * k: time stamp at +0, 32-bit zero at +8, position at +12. Entry 1
    // therefore has its position at t0 + 32, and entry 3 at t0 + 72.
    EXPECT_EQ(rd64(d, t0 + 20), 1000u);
    EXPECT_EQ(rd32(d, t0 + 28), 0u);
    // The first frame's position is the data-begin record, as the undo check above also shows.
    EXPECT_EQ(rd64(d, t0 + 32), begin_a->off);
    EXPECT_EQ(rd64(d, t0 + 52), frames[1]->off);
    EXPECT_EQ(rd64(d, t0 + 72), frames[2]->off);
}

TEST_F(OniTest, StandardPropertiesFollowThePixelFormat) {
    struct Case {
        uint32_t node_type, pf;
        bool max_depth, pixel_props;
        // bits and xn are the values expected for xnSupportedPixelFormats and xnPixelFormat at
        // each pixel format.
        uint32_t bits, xn;
    };
    // An unknown pixel format (999) still writes the pixel properties, with zeros, along with
    // oniPixelFormat = 999. A pixel format of 0 writes none of them, and only depth at 100 and 101
    // gets xnDeviceMaxDepth.
    const Case cases[] = {
        {ONI_NODE_DEPTH, 100, true, true, 8, 4},  {ONI_NODE_DEPTH, 101, true, true, 8, 4},
        {ONI_NODE_DEPTH, 102, false, true, 8, 4}, {ONI_NODE_IR, 203, false, true, 8, 4},
        {ONI_NODE_IMAGE, 200, false, true, 1, 1}, {ONI_NODE_IMAGE, 201, false, true, 2, 2},
        {ONI_NODE_IMAGE, 202, false, true, 4, 3}, {ONI_NODE_IMAGE, 204, false, true, 16, 5},
        {ONI_NODE_IMAGE, 999, false, true, 0, 0}, {ONI_NODE_IR, 0, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pf);
        const std::string path = file("p.oni");
        oni_writer_t *w = oni_writer_open(path.c_str());
        // Even with a pixel format set, the device node gets no property records, as dev_props = 0
        // confirms.
        oni_stream_info_t dev = info(ONI_NODE_DEVICE, nullptr, 100);
        // A 6 x 5 stream at 2 bytes per sample, so oniRequiredFrameSize is 6 * 5 * 2 = 60. 777
        // comes out as xnDeviceMaxDepth and 25 as the third value of the map output mode.
        oni_stream_info_t in{c.node_type, "s", c.pf, 777, 6, 5, 2, 25};
        ASSERT_TRUE(oni_ostream_new(w, &dev));
        ASSERT_TRUE(oni_ostream_new(w, &in));
        oni_writer_close(w);
        Bytes d = slurp(path);
        std::map<std::string, Bytes> p2;
        size_t dev_props = 0;
        for (const Rec &r : walk(d)) {
            if (r.node == 1 && r.type >= 3 && r.type <= 6) ++dev_props;
            if (r.node != 2 || r.type < 3 || r.type > 6) continue;
            // The value starts after the header, the name length, the name and its NUL, and its
            // own 4-byte size; it runs to the end of the fields.
            size_t v = r.off + 28 + 4 + r.name.size() + 1;
            p2[r.name] = Bytes(d.begin() + v + 4, d.begin() + r.off + r.fields);
        }
        EXPECT_EQ(dev_props, 0u);
        EXPECT_EQ(as_u64(p2["oniRequiredFrameSize"]), 60u);
        EXPECT_EQ(as_u64(p2["xnIsGenerating"]), 1u);
        EXPECT_EQ(p2.count("xnDeviceMaxDepth"), c.max_depth ? 1u : 0u);
        if (c.max_depth) {
            EXPECT_EQ(as_u64(p2["xnDeviceMaxDepth"]), 777u);
        }
        // Width, height and the last stream-info value, each stored as 32 bits.
        Bytes mode = Builder::cat({Builder::le32(6), Builder::le32(5), Builder::le32(25)});
        EXPECT_EQ(p2["xnMapOutputMode"], mode);
        EXPECT_EQ(p2["xnSupportedMapOutputModes"], mode);
        EXPECT_EQ(p2["xnCropping"], Bytes(12, 0));
        EXPECT_EQ(p2.count("oniPixelFormat"), c.pixel_props ? 1u : 0u);
        if (c.pixel_props) {
            EXPECT_EQ(as_u64(p2["xnSupportedPixelFormats"]), c.bits);
            EXPECT_EQ(as_u64(p2["xnPixelFormat"]), c.xn);
            EXPECT_EQ(as_u64(p2["oniPixelFormat"]), c.pf);
        }
    }
}

TEST_F(OniTest, WriterArgumentsAndLimits) {
    EXPECT_EQ(oni_writer_open(nullptr), nullptr);
    // Opening fails when the parent directory does not exist.
    EXPECT_EQ(oni_writer_open((dir_ / "no" / "such" / "x.oni").c_str()), nullptr);
    const std::string path = file("w.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    ASSERT_TRUE(w);
    EXPECT_EQ(oni_ostream_new(w, nullptr), nullptr);
    oni_stream_info_t in = info(ONI_NODE_DEPTH, "raw", 101, 640, 480);
    std::vector<oni_ostream_t *> s;
    // A writer accepts eight streams. The ninth request returns null, and node ids 1 to 8 stay
    // valid.
    for (int i = 0; i < 8; ++i) s.push_back(oni_ostream_new(w, &in));
    for (oni_ostream_t *p : s) ASSERT_TRUE(p);
    EXPECT_EQ(oni_ostream_new(w, &in), nullptr); // ninth

    // Frames up to the limit are stored whole; larger ones are refused and
    // nothing reaches the file.
    Bytes big = pattern(640 * 480 * 2 * 8, 9); // eight 16-bit planes
    // 640 * 480 * 2 * 8 = 4915200 bytes, stored whole in a single frame.
    ASSERT_EQ(big.size(), 4915200u);
    EXPECT_EQ(oni_ostream_save_frame(s[0], big.data(), static_cast<uint32_t>(big.size()), 1000), 0);
    Bytes max = pattern(ONI_MAX_FRAME_SIZE + 1, 10);
    EXPECT_EQ(oni_ostream_save_frame(s[1], max.data(), ONI_MAX_FRAME_SIZE, 1000), 0);
    auto size_now = [&]() { return fs::file_size(path); };
    // The file size is taken before the refused calls, to show that none of them writes any bytes.
    uintmax_t before = size_now();
    EXPECT_EQ(oni_ostream_save_frame(s[1], max.data(), ONI_MAX_FRAME_SIZE + 1, 2000), -1);
    EXPECT_EQ(oni_ostream_save_frame(s[1], max.data(), 0, 2000), -1);
    EXPECT_EQ(oni_ostream_save_frame(s[1], nullptr, 10, 2000), -1);
    EXPECT_EQ(oni_ostream_save_frame(nullptr, max.data(), 10, 2000), -1);
    // A general property as large as the whole record buffer does not fit together with its header
    // and name, so it is refused.
    EXPECT_EQ(oni_ostream_set_prop(s[1], ONI_PROP_GENERAL, "huge", max.data(), ONI_WRITER_BUF_SIZE), -1);
    EXPECT_EQ(oni_ostream_set_prop(s[1], ONI_PROP_INT, "nul", nullptr, 8), -1);
    EXPECT_EQ(oni_ostream_set_prop(s[1], ONI_PROP_INT, nullptr, &before, 8), -1);
    EXPECT_EQ(size_now(), before);
    // Only the frame saved at exactly ONI_MAX_FRAME_SIZE was counted.
    EXPECT_EQ(oni_ostream_frame_count(s[1]), 1u);
    // The largest general property that fits the record buffer.
    const uint32_t gmax = ONI_WRITER_BUF_SIZE - 28 - (4 + 2) - 4;
    EXPECT_EQ(oni_ostream_set_prop(s[2], ONI_PROP_GENERAL, "g", max.data(), gmax), 0);

    // Time stamp 0 means now.
    zq_timeval_t t0{}, t1{};
    zq_gettimeofday(&t0, nullptr);
    // A time stamp of 0 is replaced by the current time. The read-back value in milliseconds must
    // lie between the two clock readings taken around this call.
    EXPECT_EQ(oni_ostream_save_frame(s[3], big.data(), 4, 0), 0);
    zq_gettimeofday(&t1, nullptr);
    ASSERT_EQ(oni_writer_close(w), 0);

    Props props;
    oni_reader_t *r = oni_reader_open(path.c_str(), collect, &props);
    ASSERT_TRUE(r);
    Bytes f;
    EXPECT_EQ(read_frame(oni_reader_istream(r, 1), &f, nullptr, nullptr, ONI_MAX_FRAME_SIZE), 4915200);
    EXPECT_EQ(f, big);
    EXPECT_EQ(oni_istream_seek_frame(oni_reader_istream(r, 2), 0, 0), 0);
    EXPECT_EQ(read_frame(oni_reader_istream(r, 2), &f, nullptr, nullptr, ONI_MAX_FRAME_SIZE),
              static_cast<int>(ONI_MAX_FRAME_SIZE));
    EXPECT_EQ(0, memcmp(f.data(), max.data(), ONI_MAX_FRAME_SIZE));
    uint64_t ts = 0;
    EXPECT_EQ(oni_istream_seek_frame(oni_reader_istream(r, 4), 0, 0), 0);
    EXPECT_EQ(read_frame(oni_reader_istream(r, 4), &f, nullptr, &ts), 4);
    // The property "g" lies in the file before stream 4's frame, so seeking to that frame delivers
    // it through collect.
    bool seen = false; // passed on the way to stream 4's frame
    for (const Prop &p : props.all)
        if (p.name == "g") seen = p.value.size() == gmax && 0 == memcmp(p.value.data(), max.data(), gmax);
    EXPECT_TRUE(seen);
    // Converts the timeval readings to milliseconds, the unit in which the reader reports time
    // stamps.
    EXPECT_GE(ts, uint64_t(t0.tv_sec) * 1000 + uint64_t(t0.tv_usec) / 1000);
    EXPECT_LE(ts, uint64_t(t1.tv_sec) * 1000 + uint64_t(t1.tv_usec) / 1000);
    oni_reader_close(r);
}

TEST_F(OniTest, BatchesKeepEachFrameAtItsOwnOffsetAndCloseClearsPointers) {
    const std::string path = file("b.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t in = info(ONI_NODE_DEPTH, "ZQ_REPLAY", 101);
    oni_ostream_t *raw = oni_ostream_new(w, &in);
    oni_ostream_t *dist = oni_ostream_new(w, &in);
    oni_ostream_t *gray = nullptr;
    ASSERT_TRUE(raw && dist);
    const uint32_t sizes[3] = {10, 30, 20};
    // 60 bytes, exactly 10 + 30 + 20, cut into three frames in order.
    Bytes batch = pattern(60, 4);
    // A batch that does not fit its buffer is refused whole.
    EXPECT_EQ(oni_ostream_save_frames(raw, batch.data(), 59, sizes, 3, 1000), -1);
    EXPECT_EQ(oni_ostream_frame_count(raw), 0u);
    // Returns the number of frames saved.
    EXPECT_EQ(oni_ostream_save_frames(raw, batch.data(), batch.size(), sizes, 3, 1000), 3);
    // Closes the writer and every listed stream, and sets each pointer to null; a pointer that is
    // already null (gray) is accepted.
    EXPECT_EQ(oni_writer_close_all(&w, {&raw, &dist, &gray}), 0);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(dist, nullptr);
    // Everything on cleared pointers is a no-op.
    EXPECT_EQ(oni_ostream_save_frame(raw, batch.data(), 4, 0), -1);
    // A second close_all on pointers that are already null returns 0 without doing anything.
    EXPECT_EQ(oni_writer_close_all(&w, {&raw}), 0);

    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_istream(r, 1);
    Bytes f;
    size_t off = 0;
    for (uint32_t k = 0; k < 3; ++k) {
        ASSERT_EQ(read_frame(s, &f), static_cast<int>(sizes[k]));
        // Each frame is the next slice of the batch at its own offset; off adds up the sizes read
        // so far.
        EXPECT_EQ(f, Bytes(batch.begin() + off, batch.begin() + off + sizes[k]));
        off += sizes[k];
    }
    EXPECT_EQ(read_frame(s, &f), 0);
    oni_reader_close(r);
}

// ---- seeking ------------------------------------------------------------

TEST_F(OniTest, SeekAgainstFrameNumbers) {
    const std::string path = file("s.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t a = info(ONI_NODE_DEPTH, "A", 100), b = info(ONI_NODE_IR, "B", 203);
    oni_ostream_t *sa = oni_ostream_new(w, &a), *sb = oni_ostream_new(w, &b);
    const uint32_t n = 10;
    for (uint32_t k = 1; k <= n; ++k) {
        // B's frame k is 8 + k bytes long and holds 100 + k in its first four bytes, so the length
        // and the content each identify the frame.
        Bytes fa = indexed_frame(k), fb = indexed_frame(100 + k, 8 + k);
        ASSERT_EQ(oni_ostream_save_frame(sa, fa.data(), 16, k * 1000), 0);
        ASSERT_EQ(oni_ostream_save_frame(sb, fb.data(), 8 + k, k * 1000), 0);
    }
    oni_writer_close(w);

    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_istream(r, 2);
    ASSERT_TRUE(oni_istream_seekable(s));
    struct Case {
        int64_t offset;
        int whence;
        // Whence 0 counts from the start, 1 from the current position and 2 from the frame count n
        // = 10, and results are clamped to [0, n]. For example, {-1, 2} gives 10 - 1 = 9, {100, 1}
        // from 0 clamps to 10, and INT64_MAX or INT64_MIN relative to the edges clamps without
        // overflow.
        int64_t expect; // new position; the next read returns frame expect + 1
    };
    // Runs in sequence: whence 1 is relative to the previous case's result.
    const Case cases[] = {
        {5, 0, 5},    {1, 0, 1},          {0, 0, 0},         {2, 1, 2},  {3, 1, 5},
        {-2, 1, 3},   {100, 1, 10},       {-1, 2, 9},        {-3, 2, 7}, {0, 2, 10},
        {-100, 0, 0}, {INT64_MAX, 1, 10}, {INT64_MIN, 1, 0}, {4, 0, 4},  {7, 9, 4}, // unknown whence keeps the position
        {n, 0, 10},
    };
    // Each case first checks the returned position and then reads one frame. A position of n reads
    // as the end of the stream (0).
    Bytes f;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.whence));
        ASSERT_EQ(oni_istream_seek_frame(s, c.offset, c.whence), c.expect);
        EXPECT_EQ(oni_istream_position(s), uint64_t(c.expect));
        uint32_t no = 0;
        int got = read_frame(s, &f, &no);
        if (c.expect == n) {
            EXPECT_EQ(got, 0);
        } else {
            // At position p the next frame is number p + 1, which is 8 + p + 1 bytes long.
            ASSERT_EQ(got, static_cast<int>(8 + c.expect + 1));
            EXPECT_EQ(no, uint32_t(c.expect + 1));
            EXPECT_EQ(rd32(f, 0), uint32_t(100 + c.expect + 1));
        }
        // Leave the position where the case put it for the relative cases.
        oni_istream_seek_frame(s, c.expect, 0);
    }
    // Every seek here used the seek table; the slow path's log line never appears.
    EXPECT_EQ(log_count("not seekable"), 0u);
    EXPECT_EQ(oni_istream_seek_frame(nullptr, 0, 0), -1);
    oni_reader_close(r);
}

TEST_F(OniTest, SeekAfterRewindDeliversPropertiesBeforeData) {
    const std::string path = file("r.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t a = info(ONI_NODE_DEPTH, "A", 100);
    oni_ostream_t *sa = oni_ostream_new(w, &a);
    for (uint32_t k = 1; k <= 6; ++k) {
        Bytes fa = indexed_frame(k);
        oni_ostream_save_frame(sa, fa.data(), 16, k * 1000);
    }
    oni_writer_close(w);
    Props props;
    oni_reader_t *r = oni_reader_open(path.c_str(), collect, &props);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_istream(r, 1);
    // Rewinding puts the reader back in front of the property records. The seek that follows has
    // to walk through them and deliver them before it reaches frame 4.
    oni_reader_rewind(r);
    props.all.clear();
    EXPECT_EQ(oni_istream_seek_frame(s, 4, 0), 4);
    EXPECT_FALSE(props.all.empty()); // the properties before the data came first
    Bytes f;
    uint32_t no;
    ASSERT_EQ(read_frame(s, &f, &no), 16);
    EXPECT_EQ(no, 5u);
    oni_reader_close(r);
}

// More frames than one writer buffer's worth of seek entries (157298).
TEST_F(OniTest, LongRecordingKeepsItsSeekTable) {
    const std::string path = file("long.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t a = info(ONI_NODE_DEPTH, "A", 100);
    oni_ostream_t *sa = oni_ostream_new(w, &a);
    // 157300 frames, two more than the 157298 seek entries that fit in one writer buffer, so the
    // table has to carry on beyond that buffer.
    const uint32_t n = 157300;
    std::vector<uint32_t> sizes(n, 4);
    Bytes data(static_cast<size_t>(n) * 4);
    // Each 4-byte frame holds its own index, so a read after a seek shows exactly which frame it
    // landed on.
    for (uint32_t k = 0; k < n; ++k) memcpy(data.data() + 4 * k, &k, 4);
    ASSERT_EQ(oni_ostream_save_frames(sa, data.data(), data.size(), sizes.data(), n, 5000), int(n));
    ASSERT_EQ(oni_writer_close(w), 0);

    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_istream(r, 1);
    EXPECT_EQ(oni_istream_frame_count(s), n);
    EXPECT_TRUE(oni_istream_seekable(s));
    Bytes f;
    // Targets on both sides of the 157298 boundary, plus the last, first and a middle frame.
    for (uint32_t target : {n - 1, 157298u, 157297u, 1u, 80000u}) {
        ASSERT_EQ(oni_istream_seek_frame(s, target, 0), int64_t(target));
        uint32_t no = 0;
        ASSERT_EQ(read_frame(s, &f, &no), 4);
        EXPECT_EQ(no, target + 1);
        EXPECT_EQ(rd32(f, 0), target);
    }
    EXPECT_EQ(log_count("not seekable"), 0u);
    oni_reader_close(r);
}

// ---- files written elsewhere: old layout, garbage, unfinished -----------

TEST_F(OniTest, OldLayoutReadsAndSeeksTheSlowWay) {
    // Old layout with a max node id of 1. There is no seek table, because this layout's node-added
    // record has no seek position.
    Builder b(true, 1);
    b.node_added(1, "D", ONI_NODE_DEPTH, ONI_CODEC_NONE, 5);
    b.int_prop(1, "P", 1);
    b.rec(9, 1);
    b.data_begin(1);
    for (uint32_t k = 1; k <= 5; ++k) b.frame(1, k * 1000, k, indexed_frame(k));
    b.rec(11, 0);
    spit(file("old.oni"), b.bytes());
    oni_reader_t *r = oni_reader_open(file("old.oni").c_str(), nullptr, nullptr);
    ASSERT_TRUE(r) << log_text();
    oni_istream_t *s = oni_reader_istream(r, 1);
    ASSERT_TRUE(s);
    // Without a seek table the stream reports itself as not seekable, but seeking still works by
    // reading forward.
    EXPECT_FALSE(oni_istream_seekable(s));
    Bytes f;
    uint32_t no;
    ASSERT_EQ(read_frame(s, &f, &no), 16);
    EXPECT_EQ(no, 1u);
    EXPECT_EQ(oni_istream_seek_frame(s, 3, 0), 3);
    // The first slow seek logs this exact line once.
    EXPECT_EQ(log_count("[oni_istream_seek_frame]ONI stream not seekable: using slow way\n"), 1u);
    ASSERT_EQ(read_frame(s, &f, &no), 16);
    EXPECT_EQ(no, 4u);
    // From the end, 5 + 2 is clamped to 5, so the next read finds the end of the stream.
    EXPECT_EQ(oni_istream_seek_frame(s, 2, 2), 5);
    EXPECT_EQ(read_frame(s, &f), 0);
    oni_reader_close(r);
}

// A record magic after n foreign bytes is found wherever it falls relative to
// the 128-byte pieces of the search, with one log line.
TEST_F(OniTest, GarbageBeforeARecordIsPassedOver) {
    // Garbage lengths on both sides of the 128-byte pieces and their multiples, so the magic falls
    // at every boundary position.
    for (size_t g : {1, 60, 124, 125, 126, 127, 128, 129, 253, 300}) {
        SCOPED_TRACE(g);
        clear_log();
        Builder b;
        size_t sp = b.node_added(1, "S", ONI_NODE_DEPTH, ONI_CODEC_NONE, 2);
        b.rec(9, 1);
        size_t p1 = b.data_begin(1);
        b.frame(1, 1000, 1, indexed_frame(1));
        // The garbage is all 'N', the magic's first character, so every garbage byte could begin a
        // false match.
        b.garbage(g, static_cast<uint8_t>('N'));
        // p2 is where the second frame's record starts after the garbage; both the seek table and
        // the expected log line use it.
        size_t p2 = b.size() + 0;
        b.frame(1, 2000, 2, indexed_frame(2));
        b.rec(7, 1);
        b.patch64(sp, b.size());
        b.seek_table(1, {p1, p2});
        b.rec(11, 0);
        spit(file("g.oni"), b.bytes());
        oni_reader_t *r = oni_reader_open(file("g.oni").c_str(), nullptr, nullptr);
        ASSERT_TRUE(r);
        oni_istream_t *s = oni_reader_istream(r, 1);
        Bytes f;
        uint32_t no = 0;
        ASSERT_EQ(read_frame(s, &f, &no), 16);
        ASSERT_EQ(read_frame(s, &f, &no), 16);
        EXPECT_EQ(no, 2u);
        EXPECT_EQ(read_frame(s, &f), 0);
        std::ostringstream want;
        // The log line gives the garbage length in decimal and the record's position in hex.
        want << "ONI: unknown " << g << " data before: fpos=0x" << std::hex << p2 << "\n";
        EXPECT_EQ(log_count(want.str()), 1u) << log_text();
        oni_reader_close(r);
    }
}

TEST_F(OniTest, UnfinishedRecordingIsReadable) {
    const std::string path = file("u.oni");
    oni_writer_t *w = oni_writer_open(path.c_str());
    oni_stream_info_t a = info(ONI_NODE_DEPTH, "A", 100);
    oni_ostream_t *sa = oni_ostream_new(w, &a);
    for (uint32_t k = 1; k <= 3; ++k) {
        Bytes fa = indexed_frame(k);
        oni_ostream_save_frame(sa, fa.data(), 16, k * 1000);
    }
    // Copy the file as it stands while the writer is still open.
    Bytes partial = slurp(path);
    oni_writer_close(w);
    spit(path, partial);
    // The max node id at offset 20 is still 0 before close, which shows the writer fills it in at
    // close.
    EXPECT_EQ(rd32(partial, 20), 0u);
    oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_istream(r, 1);
    ASSERT_TRUE(s);
    // No seek table has been written yet, so the stream is not seekable, but every frame can still
    // be read in order.
    EXPECT_FALSE(oni_istream_seekable(s));
    Bytes f;
    uint32_t no;
    for (uint32_t k = 1; k <= 3; ++k) {
        ASSERT_EQ(read_frame(s, &f, &no), 16);
        EXPECT_EQ(no, k);
    }
    EXPECT_EQ(read_frame(s, &f), 0);
    // With no table, seeking back to frame 1 walks forward from the start.
    EXPECT_EQ(oni_istream_seek_frame(s, 1, 0), 1);
    ASSERT_EQ(read_frame(s, &f, &no), 16);
    EXPECT_EQ(no, 2u);
    oni_reader_close(r);
}

// ---- malformed files ----------------------------------------------------

TEST_F(OniTest, MalformedFilesFailCleanly) {
    struct Case {
        const char *what;
        std::function<void(Builder &)> build;
        const char *log; // expected log text
        // When true, opening succeeds and the failure shows up on the first frame read; otherwise
        // the open itself returns null.
        bool opens;      // open succeeds but the frame read fails
    };
    // A node-added record for stream 1 with no frames, placed in front of most bad records so the
    // reader gets past the stream setup.
    auto stream = [](Builder &b) { b.node_added(1, "S", ONI_NODE_DEPTH, ONI_CODEC_NONE, 0); };
    const Case cases[] = {
        {"fields below header",
         [&](Builder &b) {
             stream(b);
             // A fields size of 20, below the 28-byte record header.
             b.rec(9, 1, {}, {}, 0, 20);
         },
         "wrong record size", false},
        {"sizes that overflow 32 bits",
         [&](Builder &b) {
             stream(b);
             // Each size is representable, but 0xFFFFFFF0 + 0xFFFFFFF0 does not fit in 32 bits.
             b.rec(9, 1, {}, {}, 0, 0xFFFFFFF0, 0xFFFFFFF0);
         },
         "No more space in rdbuf", false},
        {"general property longer than its record",
         [&](Builder &b) {
             stream(b);
             // The value claims 1000 bytes while only 8 follow the size field.
             b.rec(6, 1, Builder::cat({Builder::str("g"), Builder::le32(1000), Bytes(8)}));
         },
         "parse record failed: type=0x6", false},
        {"general property length near 2^32",
         [&](Builder &b) {
             stream(b);
             // A length close to 2^32, so any 32-bit offset plus this length would wrap around.
             b.rec(6, 1, Builder::cat({Builder::str("g"), Builder::le32(0xFFFFFFFC), Bytes(8)}));
         },
         "parse record failed: type=0x6", false},
        {"name longer than its record",
         [&](Builder &b) {
             stream(b);
             // A name length of 500 with only 12 bytes of fields after it.
             b.rec(3, 1, Builder::cat({Builder::le32(500), Bytes(12)}));
         },
         "wrong string (size outrange): nsize=500", false},
        {"node info cut short",
         [&](Builder &b) {
             // The node info is 20 zero bytes, shorter than the type, codec, count and 64-bit
             // fields that follow the name.
             b.rec(13, 1, Builder::cat({Builder::str("S"), Bytes(20)}));
         },
         "parse record failed: type=0xd", false},
        {"record type 15",
         [&](Builder &b) {
             stream(b);
             // Types 15 and 1 are rejected with two different log texts, so both paths are
             // covered.
             b.rec(15, 1);
         },
         "unsupported record type: 0xf", false},
        {"record type 1",
         [&](Builder &b) {
             stream(b);
             b.rec(1, 1);
         },
         "rec type not support: 0x1", false},
        {"body past the end of the file",
         [&](Builder &b) {
             stream(b);
             // The header claims a 64-byte payload, but the file ends right after the header.
             b.rec(9, 1, {}, {}, 0, 28, 64);
         },
         "parse record failed: fpos=", false},
        {"seek table past the end of the file",
         [&](Builder &b) {
             stream(b);
             b.rec(14, 1, {}, {}, 0, 28, 0x7FFFFFFF);
         },
         "parse record failed: fpos=", false},
        {"frame payload past the end of the file",
         [&](Builder &b) {
             stream(b);
             b.rec(9, 1);
             b.data_begin(1);
             // The frame claims a 4096-byte payload while only 40 bytes follow. Opening stops at
             // the data and succeeds; only the read of the frame fails.
             b.rec(10, 1, Bytes(12), Bytes(40), 0, -1, 4096);
         },
         "parse record failed: fpos=", true},
        {"frame record without its fields",
         [&](Builder &b) {
             stream(b);
             b.rec(9, 1);
             b.data_begin(1);
             // A frame record with 4 bytes of fields, fewer than the 12 it needs.
             b.rec(10, 1, Bytes(4));
         },
         "parse record failed: type=0xa", true},
        {"missing stream",
         [&](Builder &b) {
             // The header claims two streams, but only node 1 is ever added before the end record.
             b.bytes()[20] = 2;
             stream(b);
             b.rec(11, 0);
         },
         "Cannot find string with max node id 2", false},
        {"max node id too large", [&](Builder &b) { b.bytes()[20] = 9; }, "max node id too large: 9", false},
        {"wrong magic", [&](Builder &b) { b.bytes()[0] = 'X'; }, "wrong oni file", false},
        {"short header", [&](Builder &b) { b.bytes().resize(10); }, "parse file header failed", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        Builder b;
        c.build(b);
        spit(file("m.oni"), b.bytes());
        oni_reader_t *r = oni_reader_open(file("m.oni").c_str(), nullptr, nullptr);
        if (c.opens) {
            ASSERT_TRUE(r);
            uint8_t buf[64];
            EXPECT_EQ(oni_istream_get_frame(oni_reader_istream(r, 1), buf, sizeof buf, nullptr, nullptr), -1);
            oni_reader_close(r);
        } else {
            EXPECT_EQ(r, nullptr);
            // A null reader is passed to close deliberately, which also covers that call.
            oni_reader_close(r);
        }
        EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    }
    // A file that does not exist fails to open and logs its own message.
    EXPECT_EQ(oni_reader_open(file("none.oni").c_str(), nullptr, nullptr), nullptr);
    EXPECT_NE(log_text().find("open file failed"), std::string::npos);
}

// Strings that do not fit or are not terminated read as empty text.
TEST_F(OniTest, BadStringsReadAsEmpty) {
    Builder b;
    b.node_added(1, "S", ONI_NODE_DEPTH, ONI_CODEC_NONE, 0);
    // A length of 3 covers "abc" only and leaves no room for the NUL.
    Bytes unterminated = Builder::cat({Builder::le32(3), Bytes{'a', 'b', 'c'}});
    b.rec(5, 1, Builder::cat({Builder::str("k"), unterminated}));
    b.rec(9, 1);
    b.data_begin(1);
    spit(file("s.oni"), b.bytes());
    Props props;
    oni_reader_t *r = oni_reader_open(file("s.oni").c_str(), collect, &props);
    ASSERT_TRUE(r);
    ASSERT_EQ(props.all.size(), 1u);
    EXPECT_EQ(props.all[0].name, "k");
    // The bad string is delivered as empty text, a single NUL byte, under its name.
    EXPECT_EQ(props.all[0].value, Bytes{0});
    EXPECT_EQ(log_count("wrong string (not terminated): nsize=3"), 1u);
    oni_reader_close(r);
}

// A seek table that cannot serve the stream is dropped and seeking falls
// back to reading forward; nothing is sized from the frame count alone.
TEST_F(OniTest, UnusableSeekTablesAreDropped) {
    struct Case {
        const char *what;
        uint32_t nframes;    // claimed in the node-added record
        // -1 is meant to stand for no table; all cases below list 3 or 4 entries.
        int table_entries;   // frames listed in the seek table (-1: none written)
        int point_at;        // 0: the table; 1: the node-added record; 2: past the end
        uint32_t table_node; // node id on the seek table record
        uint64_t bad_entry;  // nonzero: this position replaces entry 2
    };
    const Case cases[] = {
        {"fewer entries than frames", 4, 3, 0, 1, 0},         {"huge frame count", 0xFFFFFFF0u, 4, 0, 1, 0},
        {"position at the node-added record", 4, 4, 1, 1, 0}, {"position past the end", 4, 4, 2, 1, 0},
        {"table of another stream", 4, 4, 0, 2, 0},           {"entry beyond the file", 4, 4, 0, 1, 1ull << 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        Builder b;
        // The offset of the first record, right after the header, where the node-added record is
        // about to be written; point_at 1 aims the seek position there.
        size_t na = b.size();
        size_t sp = b.node_added(1, "S", ONI_NODE_DEPTH, ONI_CODEC_NONE, c.nframes);
        b.rec(9, 1);
        std::vector<uint64_t> pos;
        for (uint32_t k = 1; k <= 4; ++k) {
            pos.push_back(k == 1 ? b.data_begin(1) : b.size());
            b.frame(1, k * 1000, k, indexed_frame(k));
        }
        // Entry 2 (pos[1]) gets a position far beyond the file.
        if (c.bad_entry) pos[1] = c.bad_entry;
        pos.resize(static_cast<size_t>(c.table_entries));
        size_t table = b.seek_table(c.table_node, pos);
        b.rec(11, 0);
        // The seek position points at the real table, at the node-added record, or at 2^62, well
        // past any file.
        b.patch64(sp, c.point_at == 0 ? table : c.point_at == 1 ? na : (1ull << 62));
        spit(file("t.oni"), b.bytes());
        oni_reader_t *r = oni_reader_open(file("t.oni").c_str(), nullptr, nullptr);
        ASSERT_TRUE(r);
        oni_istream_t *s = oni_reader_istream(r, 1);
        ASSERT_TRUE(s);
        // In each case the table is rejected once with the same log line, and seeking to frame 2
        // still reaches frame 3's data by reading forward.
        EXPECT_FALSE(oni_istream_seekable(s));
        EXPECT_EQ(log_count("Seektable corrupted: skip using seektable"), 1u);
        EXPECT_EQ(oni_istream_seek_frame(s, 2, 0), 2);
        Bytes f;
        uint32_t no;
        ASSERT_EQ(read_frame(s, &f, &no), 16);
        EXPECT_EQ(no, 3u);
        oni_reader_close(r);
    }
}

// ---- 16zT ---------------------------------------------------------------

namespace {

// Builds 16zT input: a 16-bit table count, the table values, the first index, then the code bytes,
// with every 16-bit value written low byte first.
Bytes zt(std::initializer_list<uint16_t> table, uint16_t first, std::initializer_list<uint8_t> code) {
    Bytes b;
    auto u16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    u16(static_cast<uint16_t>(table.size()));
    for (uint16_t v : table) u16(v);
    u16(first);
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

// rc is the decoder's return, the number of output bytes or -1. out pairs the bytes little-endian;
// any final odd byte is ignored.
std::vector<uint16_t> decode(const Bytes &in, size_t cap, int64_t *rc) {
    // Exact-size heap copies, so any over-read or over-write is caught.
    Bytes src(in);
    std::vector<uint8_t> dst(cap);
    *rc = oni_16zt_decode(src.data(), src.size(), dst.data(), dst.size());
    std::vector<uint16_t> out;
    // Stops at rc - 1, so a negative rc gives an empty vector.
    for (int64_t i = 0; i + 1 < *rc; i += 2) out.push_back(static_cast<uint16_t>(dst[i] | dst[i + 1] << 8));
    return out;
}

} // namespace

TEST(Oni16zT, DecodesEveryByteClass) {
    // Table values are index * 10 + 1000, so indexes are easy to read back.
    auto T = [](int n) {
        std::vector<uint16_t> t;
        for (int i = 0; i < n; ++i) t.push_back(static_cast<uint16_t>(1000 + 10 * i));
        return t;
    };
    struct Case {
        const char *what;
        Bytes in;
        std::vector<int> idx; // expected table indexes
    };
    // The same layout as zt, with the table taken from T(n).
    auto with = [&](int n, uint16_t first, std::initializer_list<uint8_t> code) {
        Bytes b;
        auto t = T(n);
        b.push_back(static_cast<uint8_t>(n));
        b.push_back(static_cast<uint8_t>(n >> 8));
        for (uint16_t v : t) {
            b.push_back(static_cast<uint8_t>(v));
            b.push_back(static_cast<uint8_t>(v >> 8));
        }
        b.push_back(static_cast<uint8_t>(first));
        b.push_back(static_cast<uint8_t>(first >> 8));
        b.insert(b.end(), code.begin(), code.end());
        return b;
    };
    // The expectations show the rules: the first index is output first; nibble n changes the index
    // by 6 - n (0x57 goes 3 -> 4 -> 3); a low nibble D adds nothing, while a high D moves by -7;
    // 0xE0 + k repeats the sample 2k times (0xF0 gives 32); 0xFF followed by b >= 0x80 moves by
    // 0xC0 - b, and b < 0x80 forms an absolute index with the next byte (0x01 0x2A gives 298).
    const Case cases[] = {
        {"first sample only", with(3, 2, {}), {2}},
        {"two nibbles: +1 then -1", with(8, 3, {0x57}), {3, 4, 3}},
        {"low nibble D gives nothing", with(8, 3, {0x6D}), {3, 3}},
        {"high nibble D and low E", with(16, 15, {0xDE}), {15, 8, 0}},
        {"nibble 0 adds 6", with(16, 0, {0x00}), {0, 6, 12}},
        {"escape relative, b >= 0x80", with(200, 100, {0xFF, 0x80}), {100, 164}},
        {"escape relative, b = 0xFF", with(200, 100, {0xFF, 0xFF}), {100, 37}},
        {"escape absolute, b < 0x80", with(300, 0, {0xFF, 0x01, 0x2A}), {0, 298}},
        {"low nibble F starts an escape", with(300, 5, {0x6F, 0x00, 0x07}), {5, 5, 7}},
        {"0xE0 gives nothing", with(3, 1, {0xE0}), {1}},
        {"0xE1 repeats twice", with(3, 1, {0xE1}), {1, 1, 1}},
        {"0xE3 repeats six times", with(3, 2, {0xE3}), {2, 2, 2, 2, 2, 2, 2}},
        {"0xF0 repeats 32 times", with(3, 0, {0xF0}), std::vector<int>(33, 0)},
        {"0xFE repeats 60 times", with(3, 0, {0xFE}), std::vector<int>(61, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t rc;
        // A capacity of 4096 is larger than any case's output, so capacity never ends a case
        // early.
        std::vector<uint16_t> out = decode(c.in, 4096, &rc);
        // Two bytes per sample, with the first sample included: a code byte 0xE1 gives 3 samples,
        // so rc = 6.
        ASSERT_EQ(rc, static_cast<int64_t>(c.idx.size() * 2));
        for (size_t i = 0; i < c.idx.size(); ++i) EXPECT_EQ(out[i], 1000 + 10 * c.idx[i]) << i;
    }
}

TEST(Oni16zT, RejectsMalformedInputWithoutOverreading) {
    struct Case {
        const char *what;
        Bytes in;
        size_t cap;
    };
    // Examples: 0x66 0x66 outputs 5 samples (10 bytes) into 8 bytes; 0xE4 repeats 8 times, giving
    // 9 samples (18 bytes) into 16; 0x7D from index 0 moves to -1; 0x0F moves from 0 to index 6
    // and then starts an escape with no byte left.
    const Case cases[] = {
        {"empty", Bytes{}, 64},
        {"one byte", Bytes{1}, 64},
        {"table larger than the input", Bytes{0xFF, 0xFF, 1, 0, 0, 0}, 64},
        {"no first index", Bytes{2, 0, 5, 0, 6, 0}, 64},
        {"empty table", zt({}, 0, {}), 64},
        {"first index outside the table", zt({5, 6}, 2, {}), 64},
        {"nibble below index 0", zt({5, 6}, 0, {0x7D}), 64},
        {"nibble past the table", zt({5, 6}, 1, {0x5D}), 64},
        {"escape as the last byte", zt({5, 6}, 0, {0xFF}), 64},
        {"absolute escape missing its second byte", zt({5, 6}, 0, {0xFF, 0x00}), 64},
        {"low-nibble escape as the last byte", zt({5, 6, 7, 8, 9, 10, 11}, 0, {0x0F}), 64},
        {"escape out of the table", zt({5, 6}, 0, {0xFF, 0x7F, 0x00}), 64},
        {"output past the capacity", zt({5, 6}, 0, {0x66, 0x66}), 8},
        {"run past the capacity", zt({5, 6}, 0, {0xE4}), 16},
        {"odd capacity", zt({5}, 0, {}), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int64_t rc;
        decode(c.in, c.cap, &rc);
        EXPECT_EQ(rc, -1);
    }
    // Null buffers are rejected without being read.
    EXPECT_EQ(oni_16zt_decode(nullptr, 4, nullptr, 4), -1);
}

// A frame that fails to decode is an error, not the end of the file, and the
// next read goes on with the following frame.
TEST_F(OniTest, DecodeFailureIsAnErrorNotEndOfFile) {
    // 0x57 moves from index 0 to 1 and back to 0, and 0xE1 repeats the 7 twice: 5 samples, 10
    // bytes.
    Bytes good = zt({7, 9}, 0, {0x57, 0xE1}); // 7, 9, 7, 7, 7
    Bytes bad = zt({7, 9}, 0, {0xFF});        // truncated escape
    spit(file("z.oni"), Builder::simple({good, bad, good}, ONI_CODEC_16ZT));
    oni_reader_t *r = oni_reader_open(file("z.oni").c_str(), nullptr, nullptr);
    ASSERT_TRUE(r);
    oni_istream_t *s = oni_reader_istream(r, 1);
    EXPECT_EQ(oni_istream_codec(s), ONI_CODEC_16ZT);
    Bytes f;
    uint32_t no;
    ASSERT_EQ(read_frame(s, &f, &no), 10);
    std::vector<uint16_t> v(5);
    memcpy(v.data(), f.data(), 10);
    EXPECT_EQ(v, (std::vector<uint16_t>{7, 9, 7, 7, 7}));
    // The failed frame still reports its number, 2, and the stream moves past it instead of
    // ending.
    EXPECT_EQ(read_frame(s, &f, &no), -1);
    EXPECT_EQ(no, 2u);
    EXPECT_EQ(log_count("[oni_istream_get_frame]oni decompress data failed\n"), 1u);
    // After the error, the following read returns frame 3 normally.
    ASSERT_EQ(read_frame(s, &f, &no), 10);
    EXPECT_EQ(no, 3u);
    EXPECT_EQ(read_frame(s, &f), 0);
    // Seeking does not decode, so the bad frame does not stop it.
    EXPECT_EQ(oni_istream_seek_frame(s, 2, 0), 2);
    ASSERT_EQ(read_frame(s, &f, &no), 10);
    EXPECT_EQ(no, 3u);
    oni_reader_close(r);
}

// ---- the property callback ----------------------------------------------

namespace {
// Counts callback calls and keeps the results of the reader calls made from inside the callback.
struct Reentry {
    int calls = 0;
    int frame_rc = 0;
    int64_t seek_rc = 0;
};
// Tries a frame read, a seek and a rewind while the reader is delivering a property. The tests
// expect the read and the seek to return -1.
void reenter(oni_reader_t *r, int, const char *, const void *, uint32_t, void *user) {
    auto *e = static_cast<Reentry *>(user);
    oni_istream_t *s = oni_reader_istream(r, 1);
    uint8_t buf[16];
    if (s) {
        e->frame_rc = oni_istream_get_frame(s, buf, sizeof buf, nullptr, nullptr);
        e->seek_rc = oni_istream_seek_frame(s, 0, 0);
        oni_reader_rewind(r);
    }
    ++e->calls;
}
} // namespace

TEST_F(OniTest, CallbackCannotReenterTheReader) {
    spit(file("c.oni"), Builder::simple({indexed_frame(1), indexed_frame(2)}));
    Reentry e;
    oni_reader_t *r = oni_reader_open(file("c.oni").c_str(), reenter, &e);
    ASSERT_TRUE(r);
    // Builder::simple writes one property, "P", before the data, so the open delivers exactly one
    // call.
    EXPECT_EQ(e.calls, 1);
    EXPECT_EQ(e.frame_rc, -1);
    EXPECT_EQ(e.seek_rc, -1);
    // The outer rewind delivers "P" again when the next read walks the records. The count of 2
    // afterwards shows the rewind made inside the callback added no delivery of its own.
    oni_reader_rewind(r); // property delivered again, the reads inside refused
    Bytes f;
    uint32_t no;
    // The read from outside the callback works and starts at frame 1.
    ASSERT_EQ(read_frame(oni_reader_istream(r, 1), &f, &no), 16);
    EXPECT_EQ(no, 1u);
    EXPECT_EQ(e.calls, 2);
    EXPECT_EQ(e.frame_rc, -1);
    oni_reader_close(r);
}
