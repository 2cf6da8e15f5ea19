// Fuzzes what a camera's calibration package brings in. The first byte
// picks the path, the rest is the file: even, the zip archive extraction
// (names, sizes, damaged streams); odd, the unpacking of a captured package
// (its 18-byte header, then a raw or zipped payload) into a parameter file. Everything is written below a private
// folder eight levels down, which is emptied after each input; anything
// that appears beside it (a name that climbs) aborts the run.
//
// Seeds (fuzz/corpus/calib_pkg/): archives made with Python's zipfile, and
// packages (raw and zipped) around a small parameter file.
#include "drivers/common/zq_calib_pkg.h"
#include "drivers/common/zq_zip.h"
#include "fuzz_util.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Work {
    fs::path root; // <tmp>/zq_fuzz_pkgXXXXXX
    fs::path out;  // root/1/2/.../8/out
    Work() {
        std::string tmpl = (fs::temp_directory_path() / "zq_fuzz_pkgXXXXXX").string();
        if (!mkdtemp(tmpl.data())) abort();
        root = tmpl;
        out = root / "1/2/3/4/5/6/7/8/out";
    }
    ~Work() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Work &work() {
    static Work w;
    return w;
}

int on_entry(const char *, void *user) {
    auto *n = static_cast<int *>(user);
    return ++*n > 64 ? -1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t sel = data[0];
    data++;
    size--;
    int fd = fuzz_memfd("fuzz_calib_pkg", data, size);
    if (fd < 0) return 0;
    const std::string in_path = fuzz_fd_path(fd);

    Work &w = work();
    const fs::path &out = w.out;
    std::error_code ec;
    fs::create_directories(out, ec);
    if ((sel & 1) == 0) {
        zq::ZipExtractLimits lim = zq::zip_extract_default_limits();
        lim.max_total = 1 << 20;
        int n = 0;
        zq::zip_archive_extract_limited(in_path.c_str(), out.c_str(), on_entry, &n, lim);
    } else {
        fs::path param = out / "zelox_param_1.bin";
        fs::path work = out / "work";
        fs::create_directory(work, ec);
        zq::pkg::unpack(in_path.c_str(), param.c_str(), work.c_str());
    }
    close(fd);

    // Nothing beside the folders on the way to "out".
    fs::remove_all(out, ec);
    for (auto &e : fs::recursive_directory_iterator(w.root, ec))
        if (!e.is_directory() || e.path().filename().string().size() != 1) abort();
    return 0;
}
