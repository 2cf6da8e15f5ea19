// Internal pieces of the frame assembler that tests and benchmarks reach:
// the payload word sum and the frame-node allocation hook.
#pragma once

#include <cstddef>
#include <cstdint>

struct zq_stream_t;
struct zq_frame_hdr_t;

// Wrapping sum of `nwords` little-endian 32-bit words starting at `p` (any
// alignment). The vector form and the plain loop give the same value.
uint32_t zq_stream_word_sum(const uint8_t *p, size_t nwords);
uint32_t zq_stream_word_sum_ref(const uint8_t *p, size_t nwords);

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZQ_STREAM_HAVE_AVX2 1
#else
#define ZQ_STREAM_HAVE_AVX2 0
#endif

// Copies `nwords` 32-bit words from src to dst and returns their wrapping sum
// as above. zq_stream_copy_sum uses the fastest form the CPU has;
// zq_stream_copy_sum_nt the same with stores that bypass the cache. The named
// forms are what they choose from; the plain one is the reference.
uint32_t zq_stream_copy_sum(uint8_t *dst, const uint8_t *src, size_t nwords);
uint32_t zq_stream_copy_sum_nt(uint8_t *dst, const uint8_t *src, size_t nwords);
uint32_t zq_stream_copy_sum_ref(uint8_t *dst, const uint8_t *src, size_t nwords);
#if defined(__SSE2__)
uint32_t zq_stream_copy_sum_sse2(uint8_t *dst, const uint8_t *src, size_t nwords);
uint32_t zq_stream_copy_sum_sse2_nt(uint8_t *dst, const uint8_t *src, size_t nwords);
#endif
#if ZQ_STREAM_HAVE_AVX2
uint32_t zq_stream_copy_sum_avx2(uint8_t *dst, const uint8_t *src, size_t nwords);
uint32_t zq_stream_copy_sum_avx2_nt(uint8_t *dst, const uint8_t *src, size_t nwords);
#endif

// Test hook: replaces the allocator of frame nodes (nullptr restores malloc).
// Memory it returns is released with free(). Not exported.
using zq_stream_alloc_fn = void *(*)(size_t size);
void zq_stream_test_set_alloc(zq_stream_alloc_fn fn);

// Stream bytes were lost between the block fed last and the next one (a
// transfer that failed after it received some). The segment whose payload
// was being collected cannot be trusted past this point: the frames it
// completed before are kept (unless its payload checksum was to vouch for
// them), the rest of it is counted as discarded, and assembly resumes at the
// next segment that begins a frame. Call it from the feeding thread.
void zq_stream_feed_gap(zq_stream_t *s);

// Test hook: how often the assembler recognised a lost block since the last
// reset (a header where payload was expected at the start of a block, or a
// segment whose end the bytes after it did not confirm), plus one while
// frames wait for the bytes after their segment. Only then may the outcome
// depend on where the blocks begin and end. Not exported.
uint32_t zq_stream_test_gaps(const zq_stream_t *s);

// A fetch waiting for frames offers the place the next frame it takes will
// go (dst, room bytes): a frame that begins while nothing is ahead of it
// (no frame in assembly, none ready) and fits is assembled right there, and
// handing it over then copies nothing. One frame per offer; an offer of
// room 0 or a null place clears it, and so does taking a frame with
// zq_stream_fetch_frames or zq_stream_take_frame (the place is then the
// taken frame's, or stale).
// zq_stream_withdraw clears the offer and
// gives a frame that went there memory of its own (copying what it holds),
// so that the place is free again; when that memory cannot be allocated the
// frame is dropped as discarded. An offer may come from any thread; the
// withdrawal from whoever feeds the stream, or with the feeding held off
// (the capture engine's feed lock). A reset clears the offer too. Not
// exported.
void zq_stream_offer(zq_stream_t *s, uint8_t *dst, uint32_t room);
void zq_stream_withdraw(zq_stream_t *s);
// Clears the offer from any thread, without holding off the feeding. True
// when a frame went to the offered place and may not have been taken: then
// zq_stream_withdraw must follow as above. False means the place is free:
// nothing went there, or the frame that did was taken, and no frame goes
// there any more.
bool zq_stream_offer_end(zq_stream_t *s);

// Takes the oldest ready frame, choosing its place once the frame is the
// caller's: place(arg, header, &lim) returns where its bytes go, at most lim
// of them (a longer frame is cut to lim; NULL: nowhere), and is called with
// no lock of the assembler held. A frame assembled in an offered place is
// copied from there, or left there when that is the place chosen. *hdr (may
// be NULL) gets the frame's header. False when no frame is ready. Not
// exported. With `accept`, it is first asked about the oldest ready frame
// (accept(arg, header), under the assembler's lock: it must be quick and
// call nothing back): false leaves that frame ready and takes nothing
// (false).
using zq_stream_place_f = uint8_t *(*)(void *arg, const zq_frame_hdr_t *hdr, uint32_t *lim);
using zq_stream_accept_f = bool (*)(void *arg, const zq_frame_hdr_t *hdr);
bool zq_stream_take_frame(zq_stream_t *s, zq_frame_hdr_t *hdr, zq_stream_place_f place, void *arg,
                          zq_stream_accept_f accept = nullptr);

// A segment that carries one whole frame (frame boundary, no payload
// checksum), handed over with its payload read straight into place, as a
// replay has it: zq_stream_whole_begin takes the 36-byte header the way
// zq_stream_feed_input would and returns where the frame's bytes go (the
// place a waiting fetch offered, or memory of the assembler's own); the
// caller writes them there and calls zq_stream_whole_end (ok false when they
// could not be had: the segment is abandoned). The outcome is that of
// feeding the header and the payload as bytes. NULL (nothing taken) when the
// header is not of that kind, the assembler is in the middle of a header or
// waiting for a payload, or there is no memory; the bytes then go through
// zq_stream_feed_input. Between the two calls nothing else touches the
// assembler. zq_stream_whole_end returns whether frames are ready. Not
// exported.
uint8_t *zq_stream_whole_begin(zq_stream_t *s, const uint8_t *hdr);
bool zq_stream_whole_end(zq_stream_t *s, bool ok);
