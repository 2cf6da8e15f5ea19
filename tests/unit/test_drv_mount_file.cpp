// A mount reads the parameter file it decided on. Whether a file may stand
// for a camera (a replayed recording's mark, for a camera that reports a
// package of its own) is decided on the file the mount then reads, never on
// whatever the name leads to a moment later. The mount hook runs between the
// decision and the read: there a replay publishes its marked file, or the
// user's file is swapped for one. The mounted record's model offset tells
// which file went in (the user's 11 mm, the recording's 22 mm).
#include "epc_test_util.h"
#include "imx_fixture.h"
#include "zq_calib_origin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr int32_t kNone = -1, kUsers = 11, kRecorded = 22;

// Writes `b` aside, marks it as a replayed recording's for `path` and moves
// it there, as the replay backend publishes what a recording carries.
void publish_marked(const std::string &path, const zqfix::Bytes &b) {
    const std::string copy = path + ".copy";
    ASSERT_TRUE(zqfix::write_file(copy, b));
    ASSERT_TRUE(zq::calib::mark_replayed(path.c_str(), copy.c_str()));
    ASSERT_EQ(rename(copy.c_str(), path.c_str()), 0);
    ASSERT_TRUE(zq::calib::is_replayed(path.c_str()));
}

// What the mount hook does, once: at the first mount after it is armed.
std::function<void()> g_between;
void run_between() {
    if (!g_between) return;
    std::function<void()> f;
    f.swap(g_between);
    f();
}

class BetweenHook {
public:
    explicit BetweenHook(void (*set)(void (*)())) : set_(set) { set_(run_between); }
    ~BetweenHook() {
        set_(nullptr);
        g_between = nullptr;
    }

private:
    void (*set_)(void (*)());
};

enum class Local { None, Users, Marked };
enum class Between { Nothing, PublishMarked, SwapForMarked };

struct Case {
    const char *what;
    Local local;     // the file under the camera's name at open
    bool own;        // the camera reports a package of its own
    Between between; // at the first mount after open, between its decision and its read
    int32_t first;   // the offset mounted by that mount (kNone: nothing mounted)
    int32_t second;  // and by the next
};

const Case kCases[] = {
    {"a replay publishes while the mount decides", Local::None, true, Between::PublishMarked, kNone, kNone},
    {"the user's file swapped for a marked one while the mount decides", Local::Users, true, Between::SwapForMarked,
     kUsers, kNone},
    {"the user's file", Local::Users, true, Between::Nothing, kUsers, kUsers},
    {"a marked file, the camera's package of its own", Local::Marked, true, Between::Nothing, kNone, kNone},
    {"a replay device's own recorded file", Local::Marked, false, Between::Nothing, kRecorded, kRecorded},
};

void set_u32(zelox_dev_t *dev, zelox_dev_param_e id, uint32_t v) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = id;
    it.param_val_len = 4;
    memcpy(it.param_val.raw, &v, 4);
    EXPECT_TRUE(zelox_param_batch_set(dev, &it, 1));
}

// Sets up the file, opens (by `open`), and changes the frequency twice
// (`change` k = 0, 1), the hook armed for the first; `mounted` gives the
// offset of the mounted record or kNone.
template <typename Open, typename Change, typename Mounted>
void run_case(const Case &c, const std::string &path, const zqfix::Bytes &users, const zqfix::Bytes &recorded,
              Open open, Change change, Mounted mounted, void (*set_hook)(void (*)())) {
    if (c.local == Local::Users) {
        ASSERT_TRUE(zqfix::write_file(path, users));
    }
    if (c.local == Local::Marked) publish_marked(path, recorded);
    ASSERT_TRUE(open());
    BetweenHook hook(set_hook);
    if (c.between == Between::PublishMarked) g_between = [&] { publish_marked(path, recorded); };
    if (c.between == Between::SwapForMarked)
        g_between = [&] {
            ASSERT_EQ(remove(path.c_str()), 0);
            publish_marked(path, recorded);
        };
    change(0);
    EXPECT_FALSE(g_between) << "no mount ran";
    EXPECT_EQ(mounted(), c.first) << "first mount";
    change(1);
    EXPECT_EQ(mounted(), c.second) << "second mount";
}

class EpcMountFile : public epct::EpcFixture {};

TEST_F(EpcMountFile, DecidesOnTheFileItReads) {
    using namespace epct;
    auto file = [&](int32_t offset_mm) {
        zqfix::Header fh;
        fh.blk_ts = fh.ts = 100;
        return zqfix::param_file(fh, {drnu3(file_header(), 12000000u, 320, 240, offset_mm),
                                      drnu3(file_header(), 20000000u, 320, 240, offset_mm)});
    };
    const zqfix::Bytes users = file(kUsers), recorded = file(kRecorded);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        set_cinfo(c.own ? 1 : 0, c.own ? 100 : 0);
        remove(param_path().c_str());
        zq::calib::unmark_replayed(param_path().c_str());
        run_case(
            c, param_path(), users, recorded,
            [&] {
                open();
                return opened;
            },
            [&](int k) { set_u32(&dev, PARAM_MOD_FREQ, k == 0 ? 20000000u : 12000000u); },
            [&] {
                zq::epc::EpcPriv *s = st();
                return s->mounted.load() && s->mount ? s->mount->drnu.model.offset_mm : kNone;
            },
            zq::epc::set_mount_hook_for_tests);
        if (opened) zelox_dev_close(&dev);
        opened = false;
        dev = zelox_dev_t{};
    }
}

TEST(ImxMountFile, DecidesOnTheFileItReads) {
    using namespace imxt;
    auto file = [](int32_t offset_mm) {
        zqfix::Header fh;
        fh.blk_ts = fh.ts = 100;
        zqfix::DrnuModel m;
        m.offset_mm = offset_mm;
        return zqfix::param_file(fh, {flat3(fh, k50, 0.0f, m), flat3(fh, k120, 0.0f, m)});
    };
    const zqfix::Bytes users = file(kUsers), recorded = file(kRecorded);
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Cam cam;
        if (!c.own) fake::cam().values[PARAM_INFO_CALIB] = std::vector<uint8_t>(18, 0);
        run_case(
            c, cam.param_path(), users, recorded, [&] { return cam.open(); },
            [&](int k) { set_u32(&cam.dev, PARAM_MOD_FREQ, k == 0 ? k120 : k50); },
            [&] {
                zq::imx::ImxPriv *s = cam.st();
                return zq::imx::imx_calc_is_mounted(cam.drv()) && s->mount ? s->mount->calc.simple_offset[0] : kNone;
            },
            zq::imx::set_mount_hook_for_tests);
    }
}

} // namespace
