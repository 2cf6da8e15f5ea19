// Fuzzes the replay backend: a recording opened as a device, every parameter
// answered from it, its calibration file extracted, and its raw frames pumped
// out one hand-off at a time (sync pacing), with a seek and a rewind on the
// way. The input is served as a file through a memfd; extracted calibration
// files land in a private folder that is emptied after each input that could
// have made one.
//
// Most hand-offs are made from the capture callback, on the pump's own
// thread, as soon as a frame arrives: the pump then reads frame after frame
// without waiting for another thread to be scheduled each time. In one input
// of four (by its size) one hand-off is left to the fuzzing thread, so the
// pump also waits for a hand-off to come; the others spare the two thread
// switches that costs.
//
// Every open starts a pump thread. Its stack is kept small (the default
// attributes, set once): under AddressSanitizer a thread's start and end
// clear the shadow of its whole stack, which for the usual 8 MiB made that
// the largest cost of an input.
//
// Seeds (fuzz/corpus/replay/): recordings laid out like a capture, with an
// embedded calibration file, with the older 16-byte region of interest,
// without frame information, and one whose frame outgrows its recorded size.
#include "file_ll.h"
#include "fuzz_util.h"
#include "zelox.h"
#include "zq_ll_backends.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace {

// Hand-offs per input (each event makes one, about two a frame), the one
// that this thread makes (in the inputs that leave it one), and those before
// which the capture seeks and rewinds.
constexpr uint32_t kHandoffs = 12;
constexpr uint32_t kMainTurn = 1;
constexpr uint32_t kSeekAt = 5;
constexpr uint32_t kRewindAt = 9;

struct Sink {
    zelox_ll_dev_t *ll = nullptr;
    int seek_pos = 0;
    int seek_origin = 0;
    uint64_t sum = 0; // pump thread only
    std::mutex m;
    std::condition_variable cv;
    uint32_t handoffs = 0;   // under m: hand-offs taken
    bool main_takes = false; // hand-off kMainTurn is the fuzzing thread's
    bool main_turn = false;  // under m: the next hand-off is this thread's
    bool done = false;       // under m: the capture ended or took its last hand-off
};

// Hand-off number k: the seek and the rewind come before theirs.
void hand_off(Sink *s, uint32_t k) {
    if (k == kSeekAt) file_ll_ops.cap_seek(s->ll, s->seek_pos, s->seek_origin);
    if (k == kRewindAt) file_ll_ops.dev_reset(s->ll, 0);
    file_ll_ops.cap_wait(s->ll, 0);
}

// On the pump's thread. The hand-offs are made here, as soon as a frame
// arrives, but for kMainTurn when the fuzzing thread takes it.
void on_event(zelox_ll_dev_t *, int event, const uint8_t *data, uint32_t len, void *arg) {
    auto *s = static_cast<Sink *>(arg);
    for (uint32_t i = 0; i < len; i++) s->sum += data[i];
    uint32_t k;
    {
        std::lock_guard<std::mutex> g(s->m);
        if (event != 0 || s->handoffs >= kHandoffs) {
            s->done = true;
            s->cv.notify_all();
            return;
        }
        if (s->main_turn) return;
        k = s->handoffs++;
        if (k == kMainTurn && s->main_takes) {
            s->main_turn = true;
            s->cv.notify_all();
            return;
        }
    }
    hand_off(s, k);
}

// The folder lives in a plain buffer: the exit handler that removes it runs
// after static objects are gone. It is made in memory (/dev/shm) where it
// can be: nearly every input creates, writes and removes a calibration file
// there, which on a disk file system goes through its journal.
char g_dir[64];

const char *scratch_dir() {
    if (!g_dir[0]) {
        char shm[] = "/dev/shm/fuzz_replay_XXXXXX";
        char tmp[] = "/tmp/fuzz_replay_XXXXXX";
        const char *d = mkdtemp(shm);
        if (!d) d = mkdtemp(tmp);
        if (!d) return nullptr; // nowhere of our own to extract to
        snprintf(g_dir, sizeof g_dir, "%s/", d);
        zelox_path_set(g_dir);
        zq_log_cfg(nullptr, 0, LOG_LEVEL_NONE, 0);
        pthread_attr_t a;
        if (pthread_attr_init(&a) == 0) {
            pthread_attr_setstacksize(&a, 256 * 1024);
            pthread_setattr_default_np(&a);
            pthread_attr_destroy(&a);
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        });
    }
    return g_dir;
}

// Removes what the folder holds. Its entries are listed with getdents64
// into a buffer on the stack: a directory stream allocates 32 KiB at every
// opening, a cost of its own under AddressSanitizer.
void empty_dir(const char *dir) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    alignas(8) char buf[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dfd, buf, sizeof buf)) > 0) {
        for (long off = 0; off < n;) {
            const auto *e = reinterpret_cast<const struct dirent64 *>(buf + off);
            off += e->d_reclen;
            const char *nm = e->d_name;
            if (strcmp(nm, ".") == 0 || strcmp(nm, "..") == 0) continue;
            if (unlinkat(dfd, nm, 0) != 0 && errno == EISDIR) {
                std::error_code ec;
                std::filesystem::remove_all(std::string(dir) + nm, ec);
            }
        }
    }
    close(dfd);
}

} // namespace

// Every input starts and ends a pump thread and frees a frame buffer of
// hundreds of KiB. AddressSanitizer by default zeroes the shadow of a region
// above 64 KiB by mapping fresh pages over it, and every such remap makes
// each CPU the process ran on flush its TLB (an interrupt to each, waited
// for): with the pump thread's stack and frame buffer that was the largest
// cost of an input. Writing the zeroes gives the same shadow. ASAN_OPTIONS
// still overrides this.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    return "clear_shadow_mmap_threshold=16777216";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *dir = scratch_dir();
    if (!dir) return 0;
    int fd = fuzz_memfd("fuzz_replay", data, size);
    if (fd < 0) return 0;
    std::string path = fuzz_fd_path(fd);

    zelox_ll_dev_t ll{};
    ll.if_info.type = DEV_IF_FILE;
    ll.if_info.info.fil.fname = path.data();
    if (file_ll_ops.dev_open(&ll)) {
        zelox_ll_param_item_t items[32];
        memset(items, 0, sizeof items);
        for (int i = 0; i < 32; i++) items[i].id = static_cast<uint8_t>(i);
        file_ll_ops.param_get(&ll, items, 32);
        zelox_ll_param_item_t sync{};
        sync.id = PARAM_FRAME_RATE;
        file_ll_ops.param_set(&ll, &sync, 1); // one frame per hand-off
        Sink sink;
        sink.ll = &ll;
        sink.seek_pos = static_cast<int>(size % 7) - 2;
        sink.seek_origin = static_cast<int>(size % 3);
        sink.main_takes = size % 4 == 0;
        sink.handoffs = 1; // the first is made below
        if (file_ll_ops.cap_start(&ll, size % 3 == 0 ? 1 : 0, on_event, &sink)) {
            hand_off(&sink, 0);
            std::unique_lock<std::mutex> lk(sink.m);
            while (sink.cv.wait_for(lk, std::chrono::seconds(1), [&] { return sink.done || sink.main_turn; }) &&
                   !sink.done) {
                sink.main_turn = false;
                lk.unlock();
                hand_off(&sink, kMainTurn);
                lk.lock();
            }
            lk.unlock();
            file_ll_ops.cap_stop(&ll);
        }
        file_ll_ops.param_get(&ll, items, 32);
        file_ll_ops.dev_close(&ll);
    }
    close(fd);
    // Only a recording that names a calibration file extracts one.
    static const char kCalibKey[] = "ZQ_FILENAME_CALIB";
    if (!memmem(data, size, kCalibKey, sizeof kCalibKey - 1)) return 0;
    empty_dir(dir);
    return 0;
}
