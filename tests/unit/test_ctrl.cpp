// Device control against a fake transport: parameter batches and their
// mirrored fields, registers, reset, lens parameters, filters, use cases.
#include "zq_fake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// SetUp opens the device against the fake, and an ASSERT failure there aborts the test. Tests that
// need other fake driver settings close the device, change fake::drv(), and reopen it. TearDown
// then closes the reopened device.
class CtrlTest : public ::testing::Test {
protected:
    // Declared before dev so that it is constructed first and destroyed last.
    fake::Env env;
    zelox_dev_t dev{};
    void SetUp() override { ASSERT_EQ(zelox_dev_open(&dev), &dev); }
    void TearDown() override { zelox_dev_close(&dev); }
    zelox_dev_priv_t *p() { return fake::priv(&dev); }

    // Builds an item holding two 32-bit words in the first 8 bytes of the raw value, with length
    // 8. The memset leaves every other byte zero.
    static zelox_param_item_t u32_item(uint32_t id, uint32_t v, uint32_t v2 = 0) {
        zelox_param_item_t it;
        memset(&it, 0, sizeof(it));
        zq_item_set_id(it, id);
        it.param_val_len = 8;
        memcpy(it.param_val.raw, &v, 4);
        memcpy(it.param_val.raw + 4, &v2, 4);
        return it;
    }
    const std::vector<fake::SentParam> &last_set() { return fake::cam().param_sets.back(); }
};

} // namespace

// The eight items cover each mirrored parameter. The checks below compare the private record, the
// driver callbacks and the bytes sent to the camera.
TEST_F(CtrlTest, ParameterSetMirrorsIntoRecordAndDriver) {
    zelox_param_item_t it[] = {
        u32_item(PARAM_FRAME_RATE, 25),
        u32_item(PARAM_MOD_FREQ, 80000000u),
        u32_item(PARAM_FRAME_FORMAT, 14),
        u32_item(PARAM_INTG_TIME, 700),
        u32_item(PARAM_HDR_INTG_TIME, 90),
        u32_item(PARAM_DEV_MODE, 9),
        u32_item(PARAM_DEV_CAPTURE_CFG, 0x101, 3),
        u32_item(PARAM_DUAL_MOD_FREQ, 10, 20),
    };
    ASSERT_TRUE(zelox_param_batch_set(&dev, it, 8));
    EXPECT_EQ(zq_priv_get_fps(&dev), 25);
    EXPECT_EQ(p()->mod_freq.load(), 80000000u);
    EXPECT_EQ(zq_priv_get_fmt(&dev), 14u);
    EXPECT_EQ(p()->intg.load(), 700u);
    EXPECT_EQ(p()->intg_hdr.load(), 90u);
    EXPECT_EQ(p()->dev_mode.load(), 9u);
    EXPECT_EQ(p()->dev_cap_mode.load(), 1u);
    EXPECT_EQ(p()->dual_freq[0].load(), 10u);
    EXPECT_EQ(p()->dual_freq[1].load(), 20u);
    auto &d = fake::drv();
    // Integration-time updates are recorded as (value, flag), where 0 is the normal time and 1 the
    // HDR time. The two frequency updates follow item order, so the single frequency comes first
    // and the dual pair second.
    ASSERT_EQ(d.fps_updates.size(), 1u);
    EXPECT_EQ(d.fps_updates[0], 25);
    ASSERT_EQ(d.intg_updates.size(), 2u);
    EXPECT_EQ(d.intg_updates[0], (std::pair<uint32_t, int>(700, 0)));
    EXPECT_EQ(d.intg_updates[1], (std::pair<uint32_t, int>(90, 1)));
    ASSERT_EQ(d.freq_updates.size(), 2u);
    EXPECT_EQ(d.freq_updates[1], (std::pair<uint32_t, uint32_t>(10, 20)));
    // The values went to the camera unchanged, in order.
    ASSERT_EQ(last_set().size(), 8u);
    EXPECT_EQ(last_set()[0].id, PARAM_FRAME_RATE);
    EXPECT_EQ(last_set()[0].len, 8);
    uint32_t v;
    memcpy(&v, last_set()[1].value, 4);
    EXPECT_EQ(v, 80000000u);
}

TEST_F(CtrlTest, ParameterSetEdgeCases) {
    // A frame rate of 0 is sent but leaves the mirror alone.
    zelox_param_item_t fps0 = u32_item(PARAM_FRAME_RATE, 0);
    // The mirror value is recorded before the call, so that a rate of 0 can be shown to leave it
    // unchanged.
    const int32_t before = zq_priv_get_fps(&dev);
    ASSERT_TRUE(zelox_param_batch_set(&dev, &fps0, 1));
    EXPECT_EQ(zq_priv_get_fps(&dev), before);
    EXPECT_TRUE(fake::drv().fps_updates.empty());

    // Id 171 travels as 18 and mirrors nothing.
    zelox_param_item_t cal = u32_item(171, 5);
    ASSERT_TRUE(zelox_param_batch_set(&dev, &cal, 1));
    EXPECT_EQ(last_set()[0].id, 18);

    // A single frequency also becomes the first of the pair.
    zelox_param_item_t mf = u32_item(PARAM_MOD_FREQ, 12345);
    ASSERT_TRUE(zelox_param_batch_set(&dev, &mf, 1));
    EXPECT_EQ(p()->mod_freq.load(), 12345u);
    EXPECT_EQ(p()->dual_freq[0].load(), 12345u);

    // A transport failure changes nothing.
    fake::cam().fail_param_set = true;
    zelox_param_item_t fps = u32_item(PARAM_FRAME_RATE, 60);
    EXPECT_FALSE(zelox_param_batch_set(&dev, &fps, 1));
    EXPECT_EQ(zq_priv_get_fps(&dev), before);
    fake::cam().fail_param_set = false;

    // Count 0 still reaches the camera; bad arrays and counts do not.
    size_t sets = fake::cam().param_sets.size();
    EXPECT_TRUE(zelox_param_batch_set(&dev, nullptr, 0));
    EXPECT_EQ(fake::cam().param_sets.size(), sets + 1);
    EXPECT_FALSE(zelox_param_batch_set(&dev, nullptr, 2));
    EXPECT_FALSE(zelox_param_batch_set(&dev, &fps, -1));
    EXPECT_FALSE(zelox_param_batch_get(&dev, nullptr, 1));
    zelox_param_item_t big = u32_item(PARAM_FRAME_RATE, 1);
    big.param_val_len = 19;
    EXPECT_FALSE(zelox_param_batch_set(&dev, &big, 1));
    EXPECT_EQ(fake::cam().param_sets.size(), sets + 1);
}

// The device is reopened with the driver's frequency hook disabled. The dual pair is still sent to
// the camera, but the second frequency mirror stays 0.
TEST_F(CtrlTest, DualFrequencyNeedsTheDriverHook) {
    zelox_dev_close(&dev);
    fake::drv().with_mod_freq = false;
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    zelox_param_item_t it = u32_item(PARAM_DUAL_MOD_FREQ, 10, 20);
    ASSERT_TRUE(zelox_param_batch_set(&dev, &it, 1));
    EXPECT_EQ(last_set()[0].id, PARAM_DUAL_MOD_FREQ);
    EXPECT_EQ(p()->dual_freq[1].load(), 0u);
}

// The fake answers with 0xDEADBEEF and a length of 10. The test checks that both are copied into
// the caller's item.
TEST_F(CtrlTest, ParameterGetCopiesRepliesBack) {
    fake::set_u32(PARAM_TEMP, 0xDEADBEEF, 10);
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_TEMP;
    ASSERT_TRUE(zelox_param_batch_get(&dev, &it, 1));
    EXPECT_EQ(it.param_val_len, 10);
    uint32_t v;
    memcpy(&v, it.param_val.raw, 4);
    EXPECT_EQ(v, 0xDEADBEEFu);
    // A reply claiming more than 18 bytes is cut to the value.
    fake::cam().reply_len[PARAM_TEMP] = 200;
    // A claimed length of 200 is clamped to 18.
    ASSERT_TRUE(zelox_param_batch_get(&dev, &it, 1));
    EXPECT_EQ(it.param_val_len, 18);
}

// Register counts up to 0xFFFF are accepted, while 0x10000 and a null buffer are rejected. The
// recorded counts {4, 4, 0xFFFF} show that the rejected calls were never sent.
TEST_F(CtrlTest, RegistersAndReset) {
    uint32_t vals[4] = {1, 2, 3, 4};
    EXPECT_TRUE(zelox_reg_batch_write(&dev, DEV_REG_CAM0, 0x100, vals, 4));
    EXPECT_TRUE(zelox_reg_batch_read(&dev, DEV_REG_CAM0, 0x100, vals, 4));
    std::vector<uint32_t> many(0x10000);
    EXPECT_TRUE(zelox_reg_batch_read(&dev, DEV_REG_CAM0, 0, many.data(), 0xFFFF));
    EXPECT_FALSE(zelox_reg_batch_read(&dev, DEV_REG_CAM0, 0, many.data(), 0x10000));
    EXPECT_FALSE(zelox_reg_batch_write(&dev, DEV_REG_CAM0, 0, nullptr, 1));
    const std::vector<uint16_t> want = {4, 4, 0xFFFF};
    EXPECT_EQ(fake::cam().reg_counts, want);

    // Reset kind 9 is refused. Only the two valid resets are recorded, in call order.
    EXPECT_FALSE(zelox_dev_reset(&dev, static_cast<zelox_dev_rst_e>(9)));
    EXPECT_TRUE(zelox_dev_reset(&dev, DEV_RST_MCU));
    EXPECT_TRUE(zelox_dev_reset(&dev, DEV_RST_CAM0));
    const std::vector<int> resets = {DEV_RST_MCU, DEV_RST_CAM0};
    EXPECT_EQ(fake::cam().resets, resets);

    // A zero-initialised device that was never opened makes reset and register writes fail. A null
    // device makes the parameter set fail.
    zelox_dev_t closed{};
    EXPECT_FALSE(zelox_dev_reset(&closed, DEV_RST_DEV));
    EXPECT_FALSE(zelox_reg_batch_write(&closed, DEV_REG_CAM0, 0, vals, 1));
    EXPECT_FALSE(zelox_param_batch_set(nullptr, nullptr, 0));
}

// The name is lens_param, followed by an optional underscore and parameter id, with the extension
// bin or txt.
TEST_F(CtrlTest, LensFileNames) {
    const std::string id = std::to_string(zq_priv_get_param_id(&dev));
    char buf[128];
    EXPECT_EQ(std::string(zelox_lens_param_filename(&dev, buf, sizeof(buf), true, true)), "lens_param_" + id + ".bin");
    EXPECT_STREQ(zelox_lens_param_filename(&dev, buf, sizeof(buf), true, false), "lens_param.bin");
    EXPECT_EQ(std::string(zelox_lens_param_filename(&dev, buf, sizeof(buf), false, true)), "lens_param_" + id + ".txt");
    EXPECT_STREQ(zelox_lens_param_filename(&dev, buf, sizeof(buf), false, false), "lens_param.txt");
    // The buffer is 21 bytes prefilled with 'Z', but only 20 are passed. The result must fit in 19
    // characters plus the terminator, and byte 20 must stay 'Z'.
    char small[21];
    memset(small, 'Z', sizeof(small));
    ASSERT_NE(zelox_lens_param_filename(&dev, small, 20, true, true), nullptr);
    EXPECT_LE(strlen(small), 19u);
    EXPECT_EQ(small[20], 'Z');
    // A null buffer, a size of zero or a negative size returns null.
    EXPECT_EQ(zelox_lens_param_filename(&dev, nullptr, 20, true, true), nullptr);
    EXPECT_EQ(zelox_lens_param_filename(&dev, small, 0, true, true), nullptr);
    EXPECT_EQ(zelox_lens_param_filename(&dev, small, -5, true, true), nullptr);
}

// The driver records each width and height pair it receives, so indices 2 and 3 hold the second
// call's pair.
TEST_F(CtrlTest, LensParametersUseTheCurrentFrameSize) {
    zelox_len_param_t lp;
    memset(&lp, 0, sizeof(lp));
    fake::drv().lens_sizes.clear();
    ASSERT_TRUE(zelox_lens_param_get(&dev, &lp, 0));
    const std::vector<uint32_t> want = {320, 240};
    EXPECT_EQ(fake::drv().lens_sizes, want);
    EXPECT_FLOAT_EQ(lp.cx, 160.0f);
    EXPECT_FLOAT_EQ(lp.fy, 201.25f);
    EXPECT_FLOAT_EQ(lp.dcoef[4], 0.05f);
    EXPECT_EQ(lp.n_dcoef, 5);
    p()->width = 160;
    p()->height = 60;
    ASSERT_TRUE(zelox_lens_param_get(&dev, &lp, 0));
    EXPECT_EQ(fake::drv().lens_sizes[2], 160u);
    EXPECT_EQ(fake::drv().lens_sizes[3], 60u);
    EXPECT_FALSE(zelox_lens_param_get(&dev, nullptr, 0));
}

// After reopening with the identity set here, the get is refused before the driver hook is ever
// called.
TEST_F(CtrlTest, LensParametersWithoutAnySizeAreRefused) {
    zelox_dev_close(&dev);
    fake::set_identity("ZELOX", "ZELOX-ZQT41-A", 1, 2, 3, 4, 5, 6, 0, 0);
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    fake::drv().lens_sizes.clear();
    zelox_len_param_t lp;
    EXPECT_FALSE(zelox_lens_param_get(&dev, &lp, 0));
    EXPECT_TRUE(fake::drv().lens_sizes.empty());
}

// Three 16-byte items are sent: cx to fy, then coefficients 0 to 3, then 4 to 7. With n_dcoef set
// to 6, coefficients 6 and 7 are sent as zero even though dcoef[6] is set.
TEST_F(CtrlTest, LensParameterSetSendsEightCoefficients) {
    zelox_len_param_t lp;
    memset(&lp, 0, sizeof(lp));
    lp.cx = 1.5f;
    lp.cy = 2.5f;
    lp.fx = 3.5f;
    lp.fy = 4.5f;
    for (int i = 0; i < 16; i++) lp.dcoef[i] = 0.1f * static_cast<float>(i + 1);
    lp.n_dcoef = 6;
    ASSERT_TRUE(zelox_lens_param_set(&dev, &lp));
    const auto &s = last_set();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].id, PARAM_INFO_LENS);
    EXPECT_EQ(s[1].id, PARAM_INFO_LENS_DCOEF0);
    EXPECT_EQ(s[2].id, PARAM_INFO_LENS_DCOEF1);
    float f[4];
    memcpy(f, s[0].value, 16);
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[3], 4.5f);
    memcpy(f, s[1].value, 16);
    EXPECT_EQ(f[0], lp.dcoef[0]);
    EXPECT_EQ(f[3], lp.dcoef[3]);
    memcpy(f, s[2].value, 16);
    EXPECT_EQ(f[0], lp.dcoef[4]);
    EXPECT_EQ(f[1], lp.dcoef[5]);
    EXPECT_EQ(f[2], 0.0f); // beyond n_dcoef
    for (int i = 0; i < 3; i++) EXPECT_EQ(s[i].len, 16);
}

// The getter returns a pointer to the live configuration, so after the set, c shows the new
// values. The null set at the end only has to return.
TEST_F(CtrlTest, LensSwitches) {
    zelox_lens_calib_cfg_t *c = zelox_lens_calib_config_get(&dev);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->en_2d_calib, 1);
    EXPECT_EQ(c->en_3d_calib, 1);
    EXPECT_EQ(c->en_dist_direct_z, 0);
    zelox_lens_calib_cfg_t n = {0, 1, 1};
    zelox_lens_calib_config_set(&dev, &n);
    EXPECT_EQ(c->en_2d_calib, 0);
    EXPECT_EQ(c->en_dist_direct_z, 1);
    zelox_lens_calib_config_set(&dev, nullptr);
}

// Without filter support, enabling returns -1. After reopening with filters, the depth filter
// accepts both enable and disable, while AMP is still refused.
TEST_F(CtrlTest, FiltersDependOnTheDriver) {
    zelox_filter_args_u a;
    a.raw = 0;
    EXPECT_EQ(zelox_filter_enable(&dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 0), -1); // no operation
    zelox_dev_close(&dev);
    fake::drv().with_filters = true;
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    EXPECT_EQ(zelox_filter_enable(&dev, ZELOX_FILTER_ID_DEPTH_FILTER, &a, 7), 0);
    EXPECT_EQ(zelox_filter_enable(&dev, ZELOX_FILTER_ID_AMP, &a, 0), -1);
    EXPECT_EQ(zelox_filter_disable(&dev, ZELOX_FILTER_ID_DEPTH_FILTER), 0);
    zelox_dev_t closed{};
    EXPECT_EQ(zelox_filter_disable(&closed, ZELOX_FILTER_ID_DEPTH_FILTER), -1);
}

// The three use-case calls fail with -1, and the unchanged set count shows nothing was sent.
TEST_F(CtrlTest, UseCasesWithoutDriverSupportSendNothing) {
    size_t sets = fake::cam().param_sets.size();
    zelox_use_case_info_t l[4];
    EXPECT_EQ(zelox_use_case_list(&dev, l, 4), -1);
    EXPECT_EQ(zelox_get_cur_use_case(&dev, l), -1);
    EXPECT_EQ(zelox_use_case_set_uid(&dev, 0), -1);
    EXPECT_EQ(fake::cam().param_sets.size(), sets);
}

// Four use cases are listed, but only ids 0 to 2 are selectable. A successful selection returns
// 100 plus the id and sends a zero-length frequency item. Only two of the five selection calls
// reached the driver's set-uid hook.
TEST_F(CtrlTest, UseCaseSelection) {
    zelox_dev_close(&dev);
    fake::drv().with_use_cases = true;
    fake::drv().n_use_cases = 4;
    ASSERT_EQ(zelox_dev_open(&dev), &dev);
    zelox_use_case_info_t l[8];
    EXPECT_EQ(zelox_use_case_list(&dev, l, 8), 4);
    EXPECT_EQ(zelox_use_case_list(&dev, nullptr, 8), -1);
    EXPECT_EQ(zelox_use_case_list(&dev, l, 0), -1);
    size_t sets = fake::cam().param_sets.size();
    EXPECT_EQ(zelox_use_case_set_uid(&dev, 3), -1); // only the first three
    EXPECT_EQ(zelox_use_case_set_uid(&dev, -1), -1);
    EXPECT_EQ(fake::cam().param_sets.size(), sets);
    EXPECT_EQ(zelox_use_case_set_uid(&dev, 0), 100);
    EXPECT_EQ(last_set()[0].id, PARAM_MOD_FREQ);
    EXPECT_EQ(last_set()[0].len, 0);
    EXPECT_EQ(p()->mod_freq.load(), 60000000u);
    EXPECT_EQ(zelox_use_case_set_uid(&dev, 1), 101);
    EXPECT_EQ(last_set()[0].id, PARAM_DUAL_MOD_FREQ);
    EXPECT_EQ(p()->dual_freq[1].load(), 100000000u);
    fake::cam().fail_param_set = true;
    EXPECT_EQ(zelox_use_case_set_uid(&dev, 2), -1);
    EXPECT_EQ(fake::drv().set_uid_calls.load(), 2);
}
