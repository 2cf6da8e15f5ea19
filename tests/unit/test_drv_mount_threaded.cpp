// The mounted calibration is built aside: while a frequency or region hook
// reads and bins the parameter file on one thread, frames decode, gray
// images come and the lens is read on another, without waiting for it.
// The mount is held inside its file read by a test hook that lets it go
// only once the other thread has done its work.
#include "epc_test_util.h"
#include "imx_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Holds every mount at its start until the test lets that mount go: the
// n-th mount (from 1) waits for open(n). A mount the test never lets go
// goes on after a long wait, so that a driver that makes the getters wait
// for it fails the test instead of hanging it.
class Gate {
public:
    static Gate &get() {
        static Gate g;
        return g;
    }
    static void hook() { get().enter(); }

    void reset() {
        std::lock_guard<std::mutex> lk(m_);
        entered_ = 0;
        allowed_ = 0;
        left_ = 0;
    }
    // Waits until n mounts have started.
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::minutes(2), [&] { return entered_ >= n; });
    }
    // Lets the first n mounts go on.
    void open(int n) {
        {
            std::lock_guard<std::mutex> lk(m_);
            allowed_ = n;
        }
        cv_.notify_all();
    }
    // True while mount n is still held.
    bool holding(int n) {
        std::lock_guard<std::mutex> lk(m_);
        return entered_ >= n && left_ < n;
    }

private:
    void enter() {
        std::unique_lock<std::mutex> lk(m_);
        const int me = ++entered_;
        cv_.notify_all();
        cv_.wait_for(lk, std::chrono::minutes(2), [&] { return allowed_ >= me; });
        left_++;
    }
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    int allowed_ = 0;
    int left_ = 0;
};

void set_param(zelox_dev_t *dev, zelox_dev_param_e id, const void *v, uint8_t len) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = id;
    it.param_val_len = len;
    memcpy(it.param_val.raw, v, len);
    EXPECT_TRUE(zelox_param_batch_set(dev, &it, 1));
}

zelox_param_roi_t roi_of(uint8_t binning, uint16_t erow, uint16_t ecol) {
    zelox_param_roi_t r{};
    r.erow = erow;
    r.ecol = ecol;
    r.binning = binning;
    return r;
}

// Runs `changes` (a frequency change, then a region change) on a thread of
// its own with each mount held, and `work` on this thread while mount 1 and
// then mount 2 is held. `work` returns true when every getter answered.
template <typename Changes, typename Work>
void while_mounting(Changes changes, Work work) {
    Gate &g = Gate::get();
    g.reset();
    std::thread t(changes);
    for (int n = 1; n <= 2; n++) {
        ASSERT_TRUE(g.wait_entered(n)) << "mount " << n << " never started";
        EXPECT_TRUE(work(n)) << "mount " << n;
        EXPECT_TRUE(g.holding(n)) << "the getters waited for mount " << n;
        g.open(n);
    }
    t.join();
}

class MountHook {
public:
    explicit MountHook(void (*set)(void (*)())) : set_(set) { set_(Gate::hook); }
    ~MountHook() {
        Gate::get().open(1000);
        set_(nullptr);
    }

private:
    void (*set_)(void (*)());
};

class EpcMountThreaded : public epct::EpcFixture {};

TEST_F(EpcMountThreaded, GettersDoNotWaitForAMount) {
    using namespace epct;
    write_calib({drnu3(file_header(), 12000000u, 320, 240, 37), temp_zero(12000000u),
                 drnu3(file_header(), 20000000u, 320, 240, 0), temp_zero(20000000u)});
    open();
    ASSERT_EQ(st()->mounted.load(), 1);
    const uint16_t wall[4] = {2789, 2719, 1307, 1377}; // 1463 mm at 12 MHz
    const auto fr = flat4(320, 240, wall);
    std::vector<uint16_t> d, gr, rw;
    ASSERT_EQ(dist(d, fr, info4(320, 240, 1)), 320 * 240);
    const uint16_t calibrated = d[321];
    EXPECT_EQ(calibrated, 1500);

    MountHook hook(zq::epc::set_mount_hook_for_tests);
    uint16_t idx = 2;
    while_mounting(
        [&] {
            const uint32_t f = 20000000u;
            set_param(&dev, PARAM_MOD_FREQ, &f, 4);
            const zelox_param_roi_t r = roi_of(1, 239, 319);
            set_param(&dev, PARAM_ROI, &r, sizeof(r));
        },
        [&](int) {
            bool ok = true;
            for (int i = 0; i < 3; i++, idx++) {
                const zelox_frame_info_t fi = info4(320, 240, idx);
                ok = ok && dist(d, fr, fi) == 320 * 240 && gray(gr, fr, fi) == 320 * 240 &&
                     raw(rw, fr, fi) == 320 * 240;
            }
            zelox_len_param_t lens;
            (void)zelox_lens_param_get(&dev, &lens, 0);
            uint32_t list[4], cnt = 4;
            ok = ok && drv()->ops->calib_freq_list_get(drv(), list, &cnt) == 2;
            return ok;
        });
    // Both mounts went in: 20 MHz, binned to 160 x 120.
    EXPECT_EQ(st()->mod_freq, 20000000u);
    EXPECT_EQ(st()->mounted.load(), 1);
    EXPECT_EQ(st()->mount->drnu.lut_plane, 160u * 120u);
}

TEST(ImxMountThreaded, GettersDoNotWaitForAMount) {
    using namespace imxt;
    Cam cam;
    zqfix::Header fh;
    fh.blk_ts = 100;
    fh.ts = 100;
    cam.write_calib(fh, {flat3(fh, k50, 20.0f), flat3(fh, k120, 10.0f)});
    ASSERT_TRUE(cam.open());
    ASSERT_TRUE(zq::imx::imx_calc_is_mounted(cam.drv()));
    const imxf::Frame f = imxf::packed2(640, 480, 0, std::vector<imxf::XY>(640 * 480, imxf::encode(1500, 1500, 50e6)));

    MountHook hook(zq::imx::set_mount_hook_for_tests);
    while_mounting(
        [&] {
            const uint32_t f120 = k120;
            set_param(&cam.dev, PARAM_MOD_FREQ, &f120, 4);
            const zelox_param_roi_t r = roi_of(1, 479, 639);
            set_param(&cam.dev, PARAM_ROI, &r, sizeof(r));
        },
        [&](int) {
            bool ok = true;
            std::vector<uint16_t> out(640 * 480);
            for (int i = 0; i < 3; i++) {
                const zelox_frame_info_t fi = cam.info(16, static_cast<uint32_t>(f.bytes.size()), 640, 480);
                for (auto get : {zelox_frame_get_dist_u16, zelox_frame_get_gray_u16, zelox_frame_get_dist_raw})
                    ok = ok && get(&cam.dev, out.data(), static_cast<int>(out.size()), f.bytes.data(),
                                   static_cast<int>(f.bytes.size()), &fi) == 640 * 480;
            }
            zelox_len_param_t lens;
            (void)zelox_lens_param_get(&cam.dev, &lens, 0);
            return ok;
        });
    EXPECT_EQ(cam.st()->mod_freq[0], k120);
    EXPECT_TRUE(zq::imx::imx_calc_is_mounted(cam.drv()));
    EXPECT_EQ(cam.st()->mount->calc.lut_pixels[0], 320u * 240u);
}

} // namespace
