// The library's large buffers that live for one call or one open (the
// delivery scratch, the recording writer's and reader's record buffers)
// leave the process's malloc as they found it. glibc raises its mapping
// threshold to the size of every mapped block that is freed, and its trim
// threshold to twice that: a library that freed an 8 MiB block through
// malloc would make every later block below 8 MiB come from the heaps, and
// each thread's heap keep up to 16 MiB that malloc_trim does not return.
// Each case runs in a fresh process (a re-executed test program), whose
// malloc still maps blocks of a few MiB; after the case it must still do so.
#include "oni.h"
#include "zq_fake.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZQ_TEST_SANITIZED 1
#endif
#endif
// glibc's own allocator, whose thresholds the test watches.
#if defined(__GLIBC__) && !defined(ZQ_TEST_SANITIZED)
#define ZQ_TEST_GLIBC_MALLOC 1
#endif

#ifdef ZQ_TEST_GLIBC_MALLOC
namespace {

// Below the library's buffers (3, 4 and 8 MiB), above anything else the
// cases free (frames of a few KiB, the fake transport's records).
constexpr size_t kProbe = 2u << 20;

// Whether malloc maps a block of n bytes of its own (mapped bytes grow by n).
bool malloc_maps(size_t n) {
    const size_t before = mallinfo2().hblkhd;
    void *volatile p = malloc(n);
    const bool mapped = p && mallinfo2().hblkhd >= before + n;
    free(p);
    return mapped;
}

std::string temp_file(const char *stem) {
    return (std::filesystem::temp_directory_path() / (std::string(stem) + std::to_string(getpid()))).string();
}

// A frame fetched without a buffer goes through the scratch buffer to the
// frame-ready callback.
void fetch_to_callback() {
    fake::Env env;
    zelox_dev_t *dev = zelox_dev_open_by_uri("usb://1:2");
    if (!dev) exit(3);
    zelox_cap_cfg_t c;
    memset(&c, 0, sizeof c);
    c.cache_frames_cnt = 4;
    c.on_frame_ready = [](zelox_dev_t *, zelox_frame_t *) {};
    if (!zelox_cap_config_set(dev, &c) || !zelox_cap_start(dev)) exit(3);
    std::vector<uint8_t> b = fake::frame_bytes(1, 4096, 0xB16B0001u);
    fake::cam().emit(0, b.data(), static_cast<uint32_t>(b.size()));
    if (zelox_cap_get_frames(dev, 1, nullptr, 0, nullptr) != 1) exit(3);
    zelox_dev_close(dev);
}

void write_recording() {
    const std::string path = temp_file("zq_big_w");
    oni_writer_t *w = oni_writer_open(path.c_str());
    if (!w || oni_writer_close(w) != 0) exit(3);
    remove(path.c_str());
}

// The reader's buffer is taken before the file is looked at: a file that is
// no recording is enough.
void read_recording() {
    const std::string path = temp_file("zq_big_r");
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) exit(3);
    fputs("not a recording", f);
    fclose(f);
    if (oni_reader_t *r = oni_reader_open(path.c_str(), nullptr, nullptr)) oni_reader_close(r);
    remove(path.c_str());
}

} // namespace
#endif

TEST(BigBuffersDeathTest, LeaveMallocsThresholdsAlone) {
#ifndef ZQ_TEST_GLIBC_MALLOC
    GTEST_SKIP() << "glibc's own allocator only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        std::function<void()> run;
    } cases[] = {
        {"delivery scratch", fetch_to_callback},
        {"recording writer", write_recording},
        {"recording reader", read_recording},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                c.run();
                exit(malloc_maps(kProbe) ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
#endif
}
