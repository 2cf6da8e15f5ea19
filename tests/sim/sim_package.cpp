// The camera's side of the calibration package: a stored package streamed
// as frames in data-upload mode.
#include "zsim.h"

#include <algorithm>

namespace zsim {

bool package_frame(const std::vector<uint8_t> &pkg, uint32_t n, Frame &out) {
    const uint64_t off = uint64_t(n) * PKG_FRAME_BYTES;
    if (off >= pkg.size()) return false;
    const size_t len = size_t(std::min<uint64_t>(PKG_FRAME_BYTES, pkg.size() - off));
    out.format = PKG_FRAME_FORMAT;
    out.width = 0;
    out.height = 0;
    out.index = int32_t(n);
    out.data.assign(PKG_FRAME_BYTES, 0x01);
    std::copy(pkg.begin() + long(off), pkg.begin() + long(off + len), out.data.begin());
    return true;
}

std::vector<Frame> package_frames(const std::vector<uint8_t> &pkg) {
    std::vector<Frame> frames;
    Frame f;
    for (uint32_t n = 0; package_frame(pkg, n, f); n++) frames.push_back(f);
    return frames;
}

} // namespace zsim
