// Fuzzes the replay backend: a recording opened as a device, every parameter
// answered from it, its calibration file extracted, and its raw frames pumped
// out one hand-off at a time (sync pacing), with a seek and a rewind on the
// way. The input is served as a file through a memfd; extracted calibration
// files land in a private folder that is emptied after each input.
//
// Seeds (fuzz/corpus/replay/): recordings laid out like a capture, with an
// embedded calibration file, with the older 16-byte region of interest,
// without frame information, and one whose frame outgrows its recorded size.
#include "file_ll.h"
#include "fuzz_util.h"
#include "zelox.h"
#include "zq_ll_backends.h"

#include <unistd.h>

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

struct Sink {
    std::mutex m;
    std::condition_variable cv;
    uint64_t sum = 0;
    uint32_t events = 0;
    bool ended = false;
};

void on_event(zelox_ll_dev_t *, int event, const uint8_t *data, uint32_t len, void *arg) {
    auto *s = static_cast<Sink *>(arg);
    std::lock_guard<std::mutex> g(s->m);
    for (uint32_t i = 0; i < len; i++) s->sum += data[i];
    s->events++;
    if (event != 0) s->ended = true;
    s->cv.notify_all();
}

// The folder lives in a plain buffer: the exit handler that removes it runs
// after static objects are gone.
char g_dir[64];

const char *scratch_dir() {
    if (!g_dir[0]) {
        char t[] = "/tmp/fuzz_replay_XXXXXX";
        const char *d = mkdtemp(t);
        if (!d) return nullptr; // nowhere of our own to extract to
        snprintf(g_dir, sizeof g_dir, "%s/", d);
        zelox_path_set(g_dir);
        zq_log_cfg(nullptr, 0, LOG_LEVEL_NONE, 0);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        });
    }
    return g_dir;
}

} // namespace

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
        if (file_ll_ops.cap_start(&ll, size % 3 == 0 ? 1 : 0, on_event, &sink)) {
            for (int k = 0; k < 12; k++) {
                if (k == 5) file_ll_ops.cap_seek(&ll, static_cast<int>(size % 7) - 2, static_cast<int>(size % 3));
                if (k == 9) file_ll_ops.dev_reset(&ll, 0);
                uint32_t before;
                {
                    std::lock_guard<std::mutex> g(sink.m);
                    before = sink.events;
                    if (sink.ended) break;
                }
                file_ll_ops.cap_wait(&ll, 0);
                std::unique_lock<std::mutex> lk(sink.m);
                sink.cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return sink.events != before; });
            }
            file_ll_ops.cap_stop(&ll);
        }
        file_ll_ops.param_get(&ll, items, 32);
        file_ll_ops.dev_close(&ll);
    }
    close(fd);
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
    return 0;
}
