// No exception leaves the library: every exported call of a table is run
// again and again, the k-th allocation its thread makes failing (k = 1, 2,
// ... until the call makes no more), and a std::bad_alloc (or anything else)
// that comes out of the call is a fault. The call may fail; it must answer.
//
// This program replaces the global operator new, so it is a program of its
// own: the failures are armed only on the calling thread and only inside
// one call.
#include "calib_writer.h"
#include "file_ll.h"
#include "replay_rec.h"
#include "zelox.h"
#include "zq_handle.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

// Allocations this thread may still make before one fails; -1: none fails.
thread_local long t_left = -1;
// Allocations this thread made while armed.
thread_local long t_made = 0;
void *g_bt[64];
int g_bt_n = 0;

bool allocation_allowed() {
    if (t_left < 0) return true;
    t_made++;
    if (t_left == 0) return false;
    t_left--;
    return true;
}

void *take(size_t n, size_t align) {
    if (!allocation_allowed()) {
        g_bt_n = backtrace(g_bt, 64);
        throw std::bad_alloc();
    }
    void *p = nullptr;
    if (align <= alignof(std::max_align_t)) {
        p = malloc(n ? n : 1);
    } else if (posix_memalign(&p, align, n ? n : 1) != 0) {
        p = nullptr;
    }
    if (!p) throw std::bad_alloc();
    return p;
}

} // namespace

// Every form is replaced, so that what one form allocates another frees
// (a sanitizer's runtime has forms of its own).
void *operator new(size_t n) { return take(n, 0); }
void *operator new[](size_t n) { return take(n, 0); }
void *operator new(size_t n, std::align_val_t a) { return take(n, static_cast<size_t>(a)); }
void *operator new[](size_t n, std::align_val_t a) { return take(n, static_cast<size_t>(a)); }
void *operator new(size_t n, const std::nothrow_t &) noexcept {
    try {
        return take(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    try {
        return take(n, static_cast<size_t>(a));
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &t) noexcept { return operator new(n, a, t); }
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { free(p); }

namespace {

namespace fs = std::filesystem;

// One exported call with what it needs around it; setup and teardown run
// unarmed, around every try.
struct Call {
    std::string name;
    std::function<void()> call;
    std::function<void()> setup = [] {};
    std::function<void()> teardown = [] {};
};

// What one try in its child process came to.
enum Outcome : int {
    kDone = 0,     // the call made fewer than k allocations: nothing failed
    kAnswered = 1, // allocation k failed and the call answered
    kEscaped = 2,  // an exception came out of the call
    kHung = 3,     // the call did not come back within a minute
};

// Runs `c` with the k-th allocation of its thread failing for k = 1, 2, ...;
// each try in a child process of its own, as a documented exit on a genuine
// allocation failure (zq_die_nomem) ends the process. Returns the faults
// ("name: what at allocation k").
std::vector<std::string> sweep(const Call &c) {
    std::vector<std::string> faults;
    constexpr long kMaxTries = 4000;
    for (long k = 0; k < kMaxTries; k++) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            faults.push_back(c.name + ": fork failed");
            break;
        }
        if (pid == 0) {
            alarm(60);
            signal(SIGALRM, [](int) { _exit(kHung); });
            c.setup();
            t_made = 0;
            t_left = k;
            int out = kAnswered;
            try {
                c.call();
            } catch (...) {
                out = kEscaped;
                if (getenv("ZQ_ALLOC_TRACE")) backtrace_symbols_fd(g_bt, g_bt_n, 2);
            }
            const long made = t_made;
            t_left = -1;
            c.teardown();
            _exit(out == kAnswered && made <= k ? kDone : out);
        }
        int st = 0;
        if (waitpid(pid, &st, 0) != pid) {
            faults.push_back(c.name + ": waitpid failed");
            break;
        }
        const std::string at = " at allocation " + std::to_string(k + 1);
        if (WIFSIGNALED(st)) {
            faults.push_back(c.name + ": killed by signal " + std::to_string(WTERMSIG(st)) + at);
            continue;
        }
        const int code = WEXITSTATUS(st);
        if (code == kDone) break;
        if (code == kEscaped) faults.push_back(c.name + ": an exception came out" + at);
        if (code == kHung) faults.push_back(c.name + ": hung" + at);
        // kAnswered, and the documented exits on allocation failure
        // (zq_die_nomem's -1 .. -3), go on to the next allocation.
    }
    return faults;
}

struct Dir {
    fs::path path;
    Dir() {
        std::string t = (fs::temp_directory_path() / "zq_allocXXXXXX").string();
        if (mkdtemp(t.data())) path = t;
    }
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const char *n) const { return (path / n).string(); }
};

void write_text(const std::string &p, const std::string &t) {
    FILE *f = fopen(p.c_str(), "wb");
    if (f) {
        fwrite(t.data(), 1, t.size(), f);
        fclose(f);
    }
}

class AllocFaults : public ::testing::Test {
protected:
    Dir dir;
    void SetUp() override {
        zq::handle_test_checks(true); // the handle table's own checks run too, as in every test
        zelox_init((dir / "log.txt").c_str());
        zelox_log_cfg(LOG_LEVEL_NONE, LOG_LEVEL_WARN, LOG_LEVEL_NONE);
        // The replay's waits in milliseconds, not seconds.
        static const file_ll_timing_t kFast = {1000, 1000, 10};
        file_ll_test_set_timing(&kFast);
    }
    void TearDown() override {
        file_ll_test_set_timing(nullptr);
        zelox_uninit();
    }

    void run(const std::vector<Call> &calls) {
        for (const Call &c : calls) {
            for (const std::string &f : sweep(c)) ADD_FAILURE() << f;
        }
    }
};

TEST_F(AllocFaults, FileFunctions) {
    const std::string out = dir / "out.bin";
    std::vector<float> f(64 * 48, 1.5f);
    std::vector<uint16_t> raw(64 * 48 * 2, 7);
    int fd = -1;
    auto open_out = [&] { fd = zelox_file_open(out.c_str(), "wb"); };
    auto close_fd = [&] { zelox_file_close(fd); };
    auto saved = [&](const std::function<bool(int)> &save) {
        return [&, save] {
            open_out();
            save(fd);
            close_fd();
        };
    };
    const std::string dist_file = dir / "dist.bin", gray_file = dir / "gray.bin", raw_file = dir / "raw.bin";
    {
        int w = zelox_file_open(dist_file.c_str(), "wb");
        zelox_frame_save_distance(w, ZELOX_FRAME_SAVE_UINT16, f.data(), 64 * 48, 64, 48);
        zelox_file_close(w);
        w = zelox_file_open(gray_file.c_str(), "wb");
        zelox_frame_save_gray(w, ZELOX_FRAME_SAVE_UINT8, f.data(), 64 * 48, 64, 48);
        zelox_file_close(w);
        w = zelox_file_open(raw_file.c_str(), "wb");
        zelox_frame_save_raw(w, ZELOX_FRAME_SAVE_UINT32, raw.data(), 64 * 48 * 2, 64, 48, 2, "dcs2");
        zelox_file_close(w);
    }
    auto loaded = [&](const std::string &p, const std::function<void(int)> &load) {
        return [&, p, load] {
            int r = zelox_file_open(p.c_str(), "rb");
            load(r);
            zelox_file_close(r);
        };
    };
    std::vector<float> back(64 * 48);
    std::vector<uint16_t> rback(64 * 48 * 2);
    const std::string calib = dir / "calib.bin";
    rrec::spit(calib, rrec::make_calib(7));
    const std::string lens_txt = dir / "lens.txt";
    write_text(lens_txt, "320.5 240.5 500 500 0.1 0.01 640 480\n");
    const std::string lens_bin = dir / "lens.bin";
    {
        zqfix::Lens l;
        l.width = 4;
        l.height = 2;
        l.grad = {1, 2, 3, 4, 5, 6, 7, 8};
        zqfix::write_file(lens_bin, zqfix::lens_record(l));
    }
    zelox_param_file_t pf;
    zq_calib_len_param_t lp;
    const std::string prefix = dir / "prefix/a/";
    std::vector<float> pcl(3 * 64 * 48, 0.25f);
    run({
        {"zelox_file_open", [&] { zelox_file_close(zelox_file_open(out.c_str(), "wb")); }},
        {"zelox_frame_save_raw U32", saved([&](int d) {
             return zelox_frame_save_raw(d, ZELOX_FRAME_SAVE_UINT32, raw.data(), 64 * 48 * 2, 64, 48, 2, "a");
         })},
        {"zelox_frame_save_distance U32", saved([&](int d) {
             return zelox_frame_save_distance(d, ZELOX_FRAME_SAVE_UINT32, f.data(), 64 * 48, 64, 48);
         })},
        {"zelox_frame_save_distance U16", saved([&](int d) {
             return zelox_frame_save_distance(d, ZELOX_FRAME_SAVE_UINT16, f.data(), 64 * 48, 64, 48);
         })},
        {"zelox_frame_save_gray U16",
         saved([&](int d) { return zelox_frame_save_gray(d, ZELOX_FRAME_SAVE_UINT16, f.data(), 64 * 48, 64, 48); })},
        {"zelox_frame_save_ply text", saved([&](int d) {
             return zelox_frame_save_ply(d, pcl.data(), static_cast<int>(pcl.size()), ZELOX_PCL_FORMAT_XYZ, false);
         })},
        {"zelox_frame_save_ply binary",
         saved([&](int d) { return zelox_frame_save_ply(d, pcl.data(), 4 * 64 * 36, ZELOX_PCL_FORMAT_XYZI, true); })},
        {"zelox_frame_load_distance",
         loaded(dist_file, [&](int d) { zelox_frame_load_distance(d, back.data(), 64 * 48, nullptr, nullptr); })},
        {"zelox_frame_load_gray",
         loaded(gray_file, [&](int d) { zelox_frame_load_gray(d, back.data(), 64 * 48, nullptr, nullptr); })},
        {"zelox_frame_load_raw", loaded(raw_file,
                                        [&](int d) {
                                            char name[8];
                                            zelox_frame_load_raw(d, rback.data(), 64 * 48 * 2, nullptr, nullptr,
                                                                 nullptr, name, 8);
                                        })},
        {"zelox_param_open_file",
         [&] {
             if (zelox_param_open_file(&pf, calib.c_str())) zelox_param_close(&pf);
         }},
        {"zelox_param_len_load_2d_file", [&] { zelox_param_len_load_2d_file(&lp, lens_txt.c_str()); }},
        {"zelox_param_len_load_bin_file",
         [&] { zelox_param_len_unload(zelox_param_len_load_bin_file(lens_bin.c_str())); }},
        {"zelox_path_set", [&] { zelox_path_set(prefix.c_str()); }},
    });
}

// A recording replayed by a real driver of each family: open, configure (with
// a recording of its own), start, fetch, decode, the driver's settings, stop,
// close. The fetch (its allocations are mostly the recording's) runs for one
// family, as a case of its own.
struct ReplayCase {
    const char *product;
    bool fetch; // only the fetch
};

void PrintTo(const ReplayCase &c, std::ostream *os) { *os << c.product << (c.fetch ? " fetch" : ""); }

class AllocFaultsReplay : public AllocFaults, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(AllocFaultsReplay, DeviceCalls) {
    const char *product = GetParam().product;
    rrec::Recipe sp;
    sp.product = product;
    sp.fps = 0;
    for (uint32_t i = 1; i <= 16; i++) sp.frames.push_back(rrec::pattern_frame(i, 16 * 8 * 2 * 4));
    sp.calib = true;
    sp.calib_data = rrec::make_calib(3);
    const std::string rec = dir / "rec.oni";
    ASSERT_TRUE(rrec::write(rec, sp));
    const std::string cal = dir / "cal/";
    zelox_path_set(cal.c_str());
    const std::string uri = "file://" + rec;
    const std::string again = dir / "again.oni";
    zelox_dev_t *dev = nullptr;
    std::vector<uint8_t> buf(1 << 16);
    zelox_frame_t fr{};
    std::vector<float> dist(16 * 8), xyz(3 * 16 * 8);
    std::vector<uint16_t> u16(16 * 8);
    zelox_dev_info_t info;
    zelox_len_param_t lens;
    zelox_use_case_info_t cases[4];
    zelox_filter_args_u args;
    memset(&args, 0, sizeof args);
    auto open = [&] { dev = zelox_dev_open_by_uri(uri.c_str()); };
    auto close = [&] {
        if (dev) zelox_dev_close(dev);
        dev = nullptr;
    };
    auto config = [&] {
        zelox_cap_cfg_t c;
        memset(&c, 0, sizeof c);
        c.cache_frames_cnt = 4;
        c.en_fdev_rewind = 1;
        c.en_save_replay = 1;
        c.en_save_dist_u16 = 1;
        c.fname_replay = const_cast<char *>(again.c_str());
        return dev && zelox_cap_config_set(dev, &c);
    };
    auto configured = [&] {
        open();
        config();
    };
    auto started = [&] {
        configured();
        if (dev) zelox_cap_start(dev);
    };
    auto fetched = [&] {
        started();
        if (dev) zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr);
    };
    std::vector<Call> calls = {
        {"zelox_dev_open_by_uri", open, [] {}, close},
        {"zelox_cap_config_set", [&] { config(); }, open, close},
        {"zelox_dev_get_info", [&] { zelox_dev_get_info(dev, &info); }, open, close},
        {"zelox_lens_param_get", [&] { zelox_lens_param_get(dev, &lens, 0); }, open, close},
        {"zelox_use_case_list", [&] { zelox_use_case_list(dev, cases, 4); }, open, close},
        {"zelox_filter_enable", [&] { zelox_filter_enable(dev, ZELOX_FILTER_ID_DEPTH_FILTER, &args, 0); }, open, close},
        {"zelox_cap_start", [&] { zelox_cap_start(dev); }, configured, close},
        {"zelox_frame_get_distance",
         [&] {
             zelox_frame_get_distance(dev, dist.data(), static_cast<int>(dist.size()), buf.data(),
                                      static_cast<int>(buf.size()), &fr.frame_info);
         },
         fetched, close},
        {"zelox_frame_get_gray_u16",
         [&] {
             zelox_frame_get_gray_u16(dev, u16.data(), static_cast<int>(u16.size()), buf.data(),
                                      static_cast<int>(buf.size()), &fr.frame_info);
         },
         fetched, close},
        {"zelox_frame_get_pcl",
         [&] {
             zelox_frame_get_pcl(dev, xyz.data(), static_cast<int>(xyz.size()), dist.data(),
                                 static_cast<int>(dist.size()), 16, 8, nullptr);
         },
         fetched, close},
        {"zelox_cap_stop", [&] { zelox_cap_stop(dev); }, fetched, close},
        {"zelox_dev_close", close, fetched, close},
        {"zelox_param_load_from_dev", [&] { zelox_param_load_from_dev(dev); }, open, close},
    };
    const Call fetch = {"zelox_cap_get_frames",
                        [&] { zelox_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &fr); },
                        started, close};
    run(GetParam().fetch ? std::vector<Call>{fetch} : calls);
}

INSTANTIATE_TEST_SUITE_P(Families, AllocFaultsReplay,
                         ::testing::Values(ReplayCase{"ZELOX-ZQE60-A", false}, ReplayCase{"ZELOX-ZQS30-A", false},
                                           ReplayCase{"ZELOX-ZQE60-A", true}),
                         [](const ::testing::TestParamInfo<ReplayCase> &i) {
                             return std::string(i.param.product).substr(6, 5) + (i.param.fetch ? "_fetch" : "");
                         });

} // namespace
