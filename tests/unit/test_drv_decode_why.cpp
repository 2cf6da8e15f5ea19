// A frame the decode refuses gives -1 and one log line that says why, in
// words, for both sensor families.
#include "epc_test_util.h"
#include "imx_fixture.h"
#include "zq_drv_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts non-overlapping matches: each search resumes just past the previous match.
int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

using zq::DecodeWhy;

// Uses the shared EPC fixture unchanged; the fixture supplies open, frame4, info4 and drv.
class EpcDecodeWhy : public epct::EpcFixture {};

TEST_F(EpcDecodeWhy, OneLineWithTheReason) {
    using namespace epct;
    open();
    // The same four 16-bit samples go into every pixel, since only the reason a decode fails
    // matters here.
    const uint16_t s[4] = {2789, 2719, 1307, 1377};
    struct Case {
        const char *what;
        uint32_t w, h;
        uint16_t fmt;
        uint32_t dst_pixels; // 0: w x h
        // The text expected once in the log. For the first three cases it comes from the decode's
        // own reason table, so the test follows any wording change there.
        std::string line;
    } cases[] = {
        {"a format no layout reads", 320, 240, 3, 0, zq::decode_why_text(DecodeWhy::format)},
        {"odd height", 320, 239, 2, 0, zq::decode_why_text(DecodeWhy::odd_height)},
        {"short destination", 320, 240, 2, 320 * 239, zq::decode_why_text(DecodeWhy::size)},
        {"calibration data", 320, 240, 171, 0, "Calibration data frame,size:614400"},
    };
    for (const Case &c : cases) {
        // Labels every failure with the case's description.
        SCOPED_TRACE(c.what);
        // Natural row order: an odd height has no sensor order.
        const auto fr = frame4(
            c.w, c.h, [&s](uint32_t, uint32_t, uint16_t o[4]) { memcpy(o, s, 8); }, false);
        zelox_frame_info_t fi = info4(c.w, c.h, 1, c.fmt);
        // Sized from the frame description unless the case asks for a smaller destination.
        std::vector<uint16_t> out(c.dst_pixels ? c.dst_pixels : c.w * c.h);
        // Capture starts just before the decode, so each count sees only this case's lines.
        zqtest::LogCapture log("epcwhy");
        // Both lengths are in bytes: twice the number of 16-bit elements.
        EXPECT_EQ(drv()->ops->frame_decode(drv(), out.data(), static_cast<uint32_t>(2 * out.size()),
                                           ZQ_FRAME_FMT_DISTANCE, fr.data(), static_cast<uint32_t>(2 * fr.size()), &fi),
                  -1);
        EXPECT_EQ(occurrences(log.text(), c.line), 1) << log.text();
    }
}

TEST(ImxDecodeWhy, OneLineWithTheReason) {
    using namespace imxt;
    Cam cam;
    ASSERT_TRUE(cam.open()); // no calibration: 50 MHz
    struct Case {
        const char *what;
        uint32_t w, h;
        uint16_t fmt;
        size_t cut; // bytes taken off the frame
        std::string line;
    } cases[] = {
        {"one-plane layout", 640, 480, 10, 0, zq::decode_why_text(DecodeWhy::format)},
        {"pixels not in fours", 3, 3, 16, 0, zq::decode_why_text(DecodeWhy::size)},
        {"frame cut short", 640, 480, 16, 1, "wrong data len: src=921599, dst=614400"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The frame is always 640 x 480 at 3 bytes per pixel, 921600 bytes in all. Only the
        // description passed to info changes per case.
        const imxf::Frame f = imxf::packed2(640, 480, 0,
                                            std::vector<imxf::XY>(640 * 480, imxf::encode(1500, 1500, 50e6)));
        // The info gets the full frame size even when the case cuts bytes off the length passed to
        // the decode.
        zelox_frame_info_t fi = cam.info(c.fmt, static_cast<uint32_t>(f.bytes.size()), static_cast<uint16_t>(c.w),
                                         static_cast<uint16_t>(c.h));
        // The destination matches the described geometry: 640 * 480 * 2 = 614400 bytes, the dst in
        // the expected line.
        std::vector<uint16_t> out(c.w * c.h);
        zqtest::LogCapture log("imxwhy");
        EXPECT_EQ(cam.ops()->frame_decode(cam.drv(), out.data(), static_cast<uint32_t>(2 * out.size()),
                                          ZQ_FRAME_FMT_DISTANCE, f.bytes.data(),
                                          static_cast<uint32_t>(f.bytes.size() - c.cut), &fi),
                  -1);
        EXPECT_EQ(occurrences(log.text(), c.line), 1) << log.text();
    }
}

} // namespace
