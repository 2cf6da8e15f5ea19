// Recording container: OpenNI's ONI file format (version 1.0.1) with its
// seek tables, and the 16zT depth code on the reading side.
//
// The writer records streams (ONI nodes) of raw frames and their properties;
// the reader parses a recording in file order, hands every property to a
// callback, returns the frames of one stream and seeks within a stream.
// Neither side locks: each writer or reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// Record types.
enum {
    ONI_REC_INT_PROPERTY = 3,
    ONI_REC_REAL_PROPERTY = 4,
    ONI_REC_STRING_PROPERTY = 5,
    ONI_REC_GENERAL_PROPERTY = 6,
    ONI_REC_NODE_REMOVED = 7,
    ONI_REC_NODE_DATA_BEGIN = 8,
    ONI_REC_NODE_STATE_READY = 9,
    ONI_REC_NEW_DATA = 10,
    ONI_REC_END = 11,
    ONI_REC_NODE_ADDED_1_0 = 12,
    ONI_REC_NODE_ADDED = 13,
    ONI_REC_SEEK_TABLE = 14,
};

// Node types.
enum {
    ONI_NODE_DEVICE = 1,
    ONI_NODE_DEPTH = 2,
    ONI_NODE_IMAGE = 3,
    ONI_NODE_IR = 5,
};

// Property kinds, shared by the writer's setter and the reader's callback.
enum {
    ONI_PROP_GENERAL = 0,
    ONI_PROP_INT = 1,
    ONI_PROP_REAL = 2,
    ONI_PROP_STRING = 90,
};

// Streams per file (node ids 1..8).
#define ONI_MAX_STREAMS 8u
// The writer assembles every record but a frame's payload and a seek
// table's entries in one buffer of this size; a property must fit in it.
#define ONI_WRITER_BUF_SIZE 3146025u
// Largest frame payload the writer stores and the reader accepts. It holds
// the largest raw frame of any supported sensor format (640x480 with eight
// 16-bit planes, 4915200 bytes) with room to spare.
#define ONI_MAX_FRAME_SIZE (8u * 1024u * 1024u)
// Largest record body (everything after the record header) the reader takes
// in one piece: a frame record's 12 field bytes plus the largest frame.
// Seek tables may be longer; they are read straight into the stream's table.
#define ONI_READER_BUF_SIZE (ONI_MAX_FRAME_SIZE + 12u)
// Size of one seek table entry: u64 time stamp, u32 configuration id, u64
// file position. Seek tables of any length are written and read.
#define ONI_SEEK_ENTRY_SIZE 20u

// Codecs as the u32 read from the file (four ASCII characters in file order).
#define ONI_FOURCC(a, b, c, d)                                                                                         \
    (static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) | (static_cast<uint32_t>(c) << 16) |                   \
     (static_cast<uint32_t>(d) << 24))
#define ONI_CODEC_NONE ONI_FOURCC('N', 'O', 'N', 'E')
#define ONI_CODEC_16ZT ONI_FOURCC('1', '6', 'z', 'T')

// Description of a stream to add, filled by the caller of oni_ostream_new.
struct oni_stream_info_t {
    uint32_t node_type;    // ONI_NODE_*
    const char *name;      // null: "Device", "Depth", "Image", "IR" by type
    uint32_t pixel_format; // OpenNI pixel format (100 depth 1 mm, 101 depth
                           // 100 um, 203 gray 16, ...), 0 for none
    uint32_t max_depth;    // largest sample value
    uint32_t width;
    uint32_t height;
    uint32_t bytes_per_pixel;
    uint32_t fps;
};

struct oni_writer_t;
struct oni_ostream_t;
struct oni_reader_t;
struct oni_istream_t;

// Property callback: (reader, kind, name, value, size, user). Int and real
// values point to 8 little-endian bytes (size 8), a string to its text
// (size strlen + 1), a general property to its n bytes (size n). The
// pointers are valid during the call only. The callback must not call
// oni_istream_get_frame, oni_istream_seek_frame, oni_reader_rewind or
// oni_reader_close on the same reader (those calls are refused there).
typedef void (*oni_prop_cb_t)(oni_reader_t *reader, int kind, const char *name, const void *value, uint32_t size,
                              void *user);

// ---- writer -------------------------------------------------------------

// Creates or truncates the file at path; null on failure.
oni_writer_t *oni_writer_open(const char *path);
// Adds a stream (at most ONI_MAX_STREAMS per writer); null on failure.
oni_ostream_t *oni_ostream_new(oni_writer_t *writer, const oni_stream_info_t *info);
// Writes one property record. Int and real: 8 bytes at value; string: a
// NUL-terminated text (len ignored); general: len bytes. 0, or -1 when
// nothing was written (bad arguments, closed stream, unknown kind, a
// property that does not fit the writer buffer, a write error).
int oni_ostream_set_prop(oni_ostream_t *stream, int kind, const char *name, const void *value, uint32_t len);
// Appends one frame of len bytes (1 .. ONI_MAX_FRAME_SIZE); ts_us 0 means
// now. 0, or -1 when the frame was refused and nothing was written.
int oni_ostream_save_frame(oni_ostream_t *stream, const void *data, uint32_t len, uint64_t ts_us);
// Appends a batch of n frames that lie one after another in data: frame i
// has sizes[i] bytes and starts where frame i - 1 ended. The batch is
// checked against data_len before anything is written. Returns the number
// of frames written, or -1 when the batch does not fit data_len or a frame
// is refused before any was written.
int oni_ostream_save_frames(oni_ostream_t *stream, const void *data, uint64_t data_len, const uint32_t *sizes,
                            uint32_t n, uint64_t ts_us);
// Ends the stream (node-removed record, seek table, final node-added
// record). Later calls on it do nothing; its memory stays with the writer
// until oni_writer_close. 0, or -1 for a null/closed stream or a write error.
int oni_ostream_close(oni_ostream_t *stream);
// Ends every open stream, finishes and closes the file, frees the writer and
// all its streams. Null: nothing. 0, or -1 when the file could not be
// finished.
int oni_writer_close(oni_writer_t *writer);
// Closes *writer as oni_writer_close does and clears *writer and every given
// stream pointer, so no pointer to a freed stream survives the close.
int oni_writer_close_all(oni_writer_t **writer, std::initializer_list<oni_ostream_t **> streams);

// Accessors for the writer's bookkeeping (tests, diagnostics).
uint32_t oni_ostream_node_id(const oni_ostream_t *stream);
uint32_t oni_ostream_frame_count(const oni_ostream_t *stream);

// ---- reader -------------------------------------------------------------

// Opens a recording and parses it up to the data of its last stream,
// delivering the properties on the way; null on failure (logged).
oni_reader_t *oni_reader_open(const char *path, oni_prop_cb_t cb, void *user);
// The stream of the record parsed last, or null.
oni_istream_t *oni_reader_cur_istream(oni_reader_t *reader);
// Stream by node id (1-based), or null when not registered.
oni_istream_t *oni_reader_istream(oni_reader_t *reader, uint32_t node_id);
// Reads the stream's next frame into dst. Returns the bytes delivered, 0 at
// the end of the file, -1 on an error (bad arguments, a record that does not
// parse, a frame that does not decode). ts_ms and frame_no are optional.
// After a frame that fails to decode the stream has moved past it.
int oni_istream_get_frame(oni_istream_t *stream, void *dst, uint32_t capacity, uint64_t *ts_ms, uint32_t *frame_no);
// The stream's next frame without reading its payload: where the payload of
// an uncoded frame lies in the file and how long it is. 1 when found (the
// stream has moved past the frame), 0 at the end, -1 on an error or for a
// coded stream. The payload is then read with oni_reader_read_at, also
// after the stream moved on.
struct oni_frame_ref_t {
    uint64_t pos;
    uint64_t len;
    uint64_t ts_ms;
    uint32_t frame_no;
};
int oni_istream_next_frame(oni_istream_t *stream, oni_frame_ref_t *ref);
// Moves the stream past its next frame without reading the payload, for a
// stream of any codec, delivering the properties on the way. 1 passed, 0 at
// the end, -1 on an error.
int oni_istream_skip_frame(oni_istream_t *stream);
// Reads n bytes at file position pos into dst; false on an error or a file
// shorter than that. The stream's position stays; the bytes after the read
// are kept for the records that follow (a frame's payload read then also
// reads the next records), so like every use of the reader it is made by
// one thread at a time.
bool oni_reader_read_at(oni_reader_t *reader, void *dst, size_t n, uint64_t pos);
// Moves the stream: whence 0 from the start, 1 from the current position,
// 2 from the end; the target is clamped to 0 .. number of frames. The next
// read returns frame (position + 1). Returns the new position, or -1.
int64_t oni_istream_seek_frame(oni_istream_t *stream, int64_t offset, int whence);
// Every stream back to position 0; the properties are delivered again.
void oni_reader_rewind(oni_reader_t *reader);
// Closes the file and frees the reader with all its streams. Null: nothing.
void oni_reader_close(oni_reader_t *reader);

// Stream description as read from its node-added record.
const char *oni_istream_name(const oni_istream_t *stream);
uint32_t oni_istream_node_id(const oni_istream_t *stream);
uint32_t oni_istream_node_type(const oni_istream_t *stream);
uint32_t oni_istream_codec(const oni_istream_t *stream);
uint32_t oni_istream_frame_count(const oni_istream_t *stream);
uint64_t oni_istream_position(const oni_istream_t *stream);
// True when the stream has a usable seek table.
bool oni_istream_seekable(const oni_istream_t *stream);

// ---- 16zT ---------------------------------------------------------------

// Decodes one 16zT frame into at most capacity bytes of little-endian u16
// samples. Returns the decoded byte count, or -1 when the input is malformed
// (table size or an index out of range, a truncated escape) or the output
// would pass capacity.
int64_t oni_16zt_decode(const uint8_t *src, size_t src_len, uint8_t *dst, size_t capacity);
