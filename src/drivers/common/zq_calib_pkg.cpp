// The calibration package: see zq_calib_pkg.h.
//
// Every byte of a package comes from the camera: the header's sizes are
// checked against the bytes that really arrived before they size anything,
// a zipped payload is extracted with the zip layer's checks into a private
// folder, and the result must be a valid parameter file before it replaces
// the device's file. Working files never live at fixed names in shared
// folders: each operation makes its own private folder beside its output
// and removes it when done.
#include "zq_calib_pkg.h"

#include "zq_bytes.h"
#include "zq_calib_file.h"
#include "zq_calib_origin.h"
#include "zq_drv.h"
#include "zq_drv_log.h"
#include "zq_files.h"
#include "zq_zip.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zq::pkg {

namespace {

constexpr const char *kTagLoad = "zelox_param_load_from_dev";
constexpr const char *kTagParse = "_calib_pk_parse";
constexpr const char *kTagEntry = "_on_zip_extract_to_folder_entry";
constexpr const char *kTagConstruct = "_zelox_param_encode_construct";
constexpr const char *kTagSize = "_file_size";
constexpr const char *kTagZip = "_file_zip";
constexpr const char *kTagDownload = "zelox_calib_bin_data_pk_and_download_ex";

constexpr uint32_t kCacheFrames = 4;
constexpr char kCapturedName[] = "calibration.bin";
constexpr char kZipName[] = "tmp.zip";
constexpr char kNewName[] = "param.new"; // the unpacked file before it is renamed into place
constexpr char kPkgNameFmt[] = "vrk_ex_encode_rel_W%03i_C%03i.bin";

// Log lines (ZQ_DRV_LOG) start with "[%s]", filled with the tag of the step that logs.

// A size that is logged with "%d": exact up to INT_MAX, clamped beyond.
int log_int(uint64_t v) { return v > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    bool reset() {
        bool ok = true;
        if (fd >= 0) ok = close(fd) == 0;
        fd = -1;
        return ok;
    }
};

// Reads up to n bytes (fewer only at the end of the file or on an error).
size_t read_full(int fd, void *dst, size_t n) {
    auto *p = static_cast<uint8_t *>(dst);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

bool write_all(int fd, const void *src, size_t n) {
    const auto *p = static_cast<const uint8_t *>(src);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A new file that must not exist yet (inside a private folder).
int create_new(const std::string &path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// The folder part of a path ("." when it has none), and the file name.
std::string dir_of(const std::string &path) {
    size_t s = path.find_last_of('/');
    if (s == std::string::npos) return ".";
    if (s == 0) return "/";
    return path.substr(0, s);
}
std::string base_of(const std::string &path) {
    size_t s = path.find_last_of("/\\");
    return s == std::string::npos ? path : path.substr(s + 1);
}

// Removes a folder and everything below it without following links. The
// walk keeps only a few folders open at a time, however deep the tree (a
// recursive iterator would hold one descriptor per level and give up with
// the tree left behind).
int remove_entry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP) {
        rmdir(path);
    } else {
        unlink(path);
    }
    return 0;
}
void remove_tree(const std::string &path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// A private working folder ".zelox_pkg_XXXXXX" (mode 0700) in `parent`,
// removed with everything in it when the object goes.
class WorkDir {
public:
    explicit WorkDir(const std::string &parent) {
        std::string tmpl = parent + "/.zelox_pkg_XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~WorkDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string operator/(const char *name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::atomic<int> g_extracted{0};
std::atomic<void (*)(zelox_dev_t *)> g_before_fetch{nullptr};
std::atomic<void (*)(zelox_dev_t *, Step)> g_step{nullptr};

void step_hook(zelox_dev_t *dev, Step step) {
    if (auto fn = g_step.load()) fn(dev, step);
}

// ---- unpacking --------------------------------------------------------------

// Copies `n` bytes from `in` (the captured file, for the log) to `out`.
Reason copy_payload(int in, const std::string &in_name, int out, const std::string &out_name, uint64_t n) {
    uint8_t buf[ZQ_COPY_PIECE];
    uint64_t rem = n;
    while (rem > 0) {
        size_t want = rem < ZQ_COPY_PIECE ? static_cast<size_t>(rem) : ZQ_COPY_PIECE;
        if (read_full(in, buf, want) != want) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]read %s failed: rem_size = %d\n", in_name.c_str(),
                       log_int(rem));
            return Reason::read_failed;
        }
        if (!write_all(out, buf, want)) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]write %s failed: rem_size = %d\n", out_name.c_str(),
                       log_int(rem));
            return Reason::write_failed;
        }
        rem -= want;
    }
    return Reason::ok;
}

// The one file of a zipped payload, decided from the archive's central
// directory before anything is written, extracted alone to a fixed name in
// the working folder (its folders in the archive are not made).
Reason unzip_payload(const std::string &zip, const std::string &workdir, std::string *file) {
    const std::string target = workdir + "/unzipped";
    zip_single_e why = zip_single_e::ok;
    if (zip_archive_extract_single(zip.c_str(), target.c_str(), payload_limits(), &why) != 0) {
        if (why != zip_single_e::ok)
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]%s is not one file in at most %u folders %u deep (%d)\n",
                       zip.c_str(), payload_limits().max_dirs, payload_limits().max_depth, static_cast<int>(why));
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]unzip %s failed\n", zip.c_str());
        return Reason::unzip_failed;
    }
    on_zip_extract_to_folder_entry(target.c_str(), reinterpret_cast<void *>(static_cast<intptr_t>(1)));
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTagParse, "[%s]unzip %s OK\n", zip.c_str());
    *file = target;
    return Reason::ok;
}

Reason unpack_impl(const char *captured, const char *param_path, const char *workdir) {
    Fd in(open(captured, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]Open %s failed\n", captured);
        return Reason::open_failed;
    }
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    uint8_t hb[ZQ_HDR_SIZE];
    if (read_full(in.fd, hb, ZQ_HDR_SIZE) != ZQ_HDR_SIZE) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]Read header of %s falied\n", captured);
        return Reason::short_header;
    }
    const Header h = decode_header(hb);
    ZQ_DRV_LOG(LOG_LEVEL_TRACE, kTagParse, "[%s]CALIB HDR(compressed): valid=%d, fsize=%d, dsize=%d, ver=%d, ts=%d\n",
               h.valid, log_int(h.fsize), log_int(h.dsize), static_cast<int>(h.version), static_cast<int>(h.ts));
    if (!header_fits(h, file_size)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse,
                   "[%s]%s header verify failed: valid=%d, ts=%u, fsize=%d (expect=%d), dsize=%d)\n", captured, h.valid,
                   h.ts, log_int(h.fsize), log_int(file_size), log_int(h.dsize));
        return Reason::header;
    }

    const std::string wd = workdir;
    const bool zipped = h.compressed == 1;
    const std::string out_name = wd + "/" + (zipped ? kZipName : kNewName);
    {
        Fd out(create_new(out_name));
        if (out.fd < 0) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]Open %s failed\n", out_name.c_str());
            return Reason::create_failed;
        }
        Reason r = copy_payload(in.fd, captured, out.fd, out_name, h.dsize);
        if (r != Reason::ok) return r;
        if (!out.reset()) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]write %s failed: rem_size = %d\n", out_name.c_str(), 0);
            return Reason::write_failed;
        }
    }

    std::string payload = out_name;
    if (zipped) {
        Reason r = unzip_payload(out_name, wd, &payload);
        if (r != Reason::ok) return r;
    }
    zelox_param_file_t pf;
    if (calib::open_file(&pf, payload.c_str()) != calib::Reason::ok) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]%s is no valid calibration parameter file, %s kept\n",
                   payload.c_str(), param_path);
        return Reason::not_param;
    }
    const uint32_t blk_ts = calib::decode_header(pf.hdr).blk_ts;
    zelox_param_close(&pf);
    // The package carries its file's blk_ts, which no sum of the file covers:
    // a file whose blk_ts was damaged would decide every later freshness test.
    if (blk_ts != h.ts) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]%s has blk_ts=%u, its package ts=%u: %s kept\n", payload.c_str(),
                   blk_ts, h.ts, param_path);
        return Reason::file_ts;
    }
    if (rename(payload.c_str(), param_path) != 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]rename %s to %s failed: %s\n", payload.c_str(), param_path,
                   strerror(errno));
        return Reason::publish;
    }
    return Reason::ok;
}

// ---- pulling ------------------------------------------------------------------

bool set_dev_mode(zelox_dev_t *dev, uint32_t mode) {
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_DEV_MODE;
    it.param_val_len = 1;
    it.param_val.dev_mode.dev_mode = mode;
    return zelox_param_batch_set(dev, &it, 1);
}

// Capture configuration with only a frame cache of `frames`.
bool set_cache(zelox_dev_t *dev, uint32_t frames) {
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = frames;
    return zelox_cap_config_set(dev, &cfg);
}

// Captures the package frames into `fd`. False when a package frame
// arrived out of its place: frame i of the package carries index i, and a
// frame lost, repeated or reordered in transit would put bytes where they do
// not belong (a raw old-form file has no sum over its blocks to notice).
// Any other end of the stream is judged by the package's size.
bool capture_frames(zelox_dev_t *dev, int fd, const std::string &name, uint32_t n, uint8_t *buf) {
    uint32_t written = 0;
    int foreign = 0;
    for (;;) {
        zelox_frame_t fr;
        memset(&fr, 0, sizeof(fr));
        int r = zelox_cap_get_frames(dev, 1, buf, ZQ_FRAME_BYTES, &fr);
        if (r != 1) {
            ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTagLoad, "[%s]get calib frames failed: ret=%d\n", r);
            return true;
        }
        const zelox_frame_info_t &fi = fr.frame_info;
        if (fi.frame_format == ZQ_FRAME_FORMAT && fi.frame_size != 0) {
            // A frame larger than the buffer was cut to it.
            if (fi.frame_size > ZQ_FRAME_BYTES) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]calib frame of %u bytes exceeds %u bytes\n", fi.frame_size,
                           ZQ_FRAME_BYTES);
                return true;
            }
            if (fi.frame_idx != written) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]calib frame #%u arrived with index %u: package dropped\n",
                           written, static_cast<unsigned>(fi.frame_idx));
                return false;
            }
            if (!write_all(fd, buf, fi.frame_size)) {
                ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]write calib frames to %s failed\n", name.c_str());
                return true;
            }
            written++;
            if (fi.frame_idx == n - 1 || written == n) return true;
            continue;
        }
        foreign++;
        ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTagLoad, "[%s]Get non-calib frames: fmt=%d, size=%u, fr_num = %d, inv=%d\n",
                   static_cast<int>(fi.frame_format), fi.frame_size, static_cast<int>(fi.frame_idx), foreign);
        // One stray frame ahead of the package is skipped.
        if (written == 0 && foreign == 1) continue;
        return true;
    }
}

// Whether the header of the captured package is the one the camera reported
// as PARAM_INFO_CALIB (the same 18 bytes). A header cut short is left to the
// unpacking, which reports it.
bool header_as_reported(const std::string &captured, const zelox_param_val_u_cinfo &ci) {
    uint8_t hb[ZQ_HDR_SIZE];
    Fd in(open(captured.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0 || read_full(in.fd, hb, ZQ_HDR_SIZE) != ZQ_HDR_SIZE) return true;
    if (memcmp(hb, &ci, ZQ_HDR_SIZE) == 0) return true;
    const Header got = decode_header(hb), want = from_cinfo(ci);
    ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad,
               "[%s]package header differs from the camera's calib info: valid=%d/%d, compressed=%d/%d, ver=%u/%u, "
               "ts=%u/%u, fsize=%u/%u, dsize=%u/%u\n",
               got.valid, want.valid, got.compressed, want.compressed, got.version, want.version, got.ts, want.ts,
               got.fsize, want.fsize, got.dsize, want.dsize);
    return false;
}

// How steps 2 to 7 of a pull ended.
struct PullEnd {
    bool published = false; // the camera's file replaced the device's
    bool stopped = true;    // the capture stopped (answered, at most two tries) and the cache is back at 4 frames
};

// Steps 2 to 7 of a pull; the caller holds the camera in data-upload mode.
PullEnd pull(zelox_dev_t *dev) {
    PullEnd end;
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_INFO_CALIB;
    if (!zelox_param_batch_get(dev, &it, 1)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s] get param of calib data failed!\n");
        return end;
    }
    const Header h = from_cinfo(it.param_val.cinfo);
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTagLoad, "[%s]dev calib: valid=%d, fsize=%d, fr_num=%d\n", h.valid, log_int(h.fsize),
               log_int(h.fsize / ZQ_FRAME_BYTES));
    // The firmware version as the record keeps it (the handle itself is
    // not read: a close that gave up waiting for this pull may have let it go).
    zelox_dev_info_t info;
    if (!zelox_dev_get_info(dev, &info)) return end;
    if (h.valid != 1 || info.ver.sw_ver < ZQ_MIN_SW_VER || h.ts == 0 || h.fsize > ZQ_MAX_PACKAGE ||
        h.fsize < static_cast<uint64_t>(h.dsize) + ZQ_HDR_SIZE)
        return end;

    char param_path[calib::ZQ_NAME_LEN];
    if (!calib::param_file_name(dev, param_path, sizeof(param_path))) return end;
    WorkDir wd(dir_of(param_path));
    const std::string captured = wd / kCapturedName;
    Fd fd(wd.ok() ? create_new(captured) : -1);
    if (fd.fd < 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]open %s failed\n", captured.c_str());
        return end;
    }
    auto *buf = static_cast<uint8_t *>(malloc(ZQ_FRAME_BYTES));
    if (!buf) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]malloc failed\n");
        return end;
    }
    const uint32_t n = h.fsize / ZQ_FRAME_BYTES;
    bool in_order = true;
    if (n >= 1) {
        // The camera streams its package at its own rate whether or not we
        // fetch. With a 4-frame cache a thread that falls four frames behind
        // (a busy host) loses the first frames, the header among them, to
        // the overflow rule, and the pull fails. The cache holds the whole
        // package (at most 68 frames) while it streams.
        set_cache(dev, n > kCacheFrames ? n : kCacheFrames);
        zelox_cap_start(dev);
        if (auto hook = g_before_fetch.load()) hook(dev);
        in_order = capture_frames(dev, fd.fd, captured, n, buf);
        step_hook(dev, Step::transferred);
    }
    // The capture is the pull's own, not the program's: a stop the camera
    // leaves unanswered is sent once more, and when it answers neither, the
    // capture counts as stopped (the next start, stop or close sends the
    // stop again) while the camera may still stream. The call then does not
    // answer true, whatever the file; nor when a close refused the stop.
    end.stopped = zq_priv_cap_stop_unowned(dev) || zq_priv_cap_stop_unowned(dev);
    if (!end.stopped) ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]stop capture failed: the camera may still stream\n");
    end.stopped = set_cache(dev, kCacheFrames) && end.stopped;
    free(buf);
    if (!fd.reset() || !in_order || !header_as_reported(captured, it.param_val.cinfo)) return end;
    if (unpack_impl(captured.c_str(), param_path, wd.path().c_str()) != Reason::ok) return end;
    // The camera's own calibration now: no mark of a replayed recording
    // speaks for the file any more.
    calib::unmark_replayed(param_path);
    end.published = true;
    return end;
}

// ---- building -------------------------------------------------------------------

// The size of a file, -1 when it does not open.
int64_t file_size(const char *path) {
    struct stat st;
    Fd fd(zq_open_file(kTagSize, path, O_RDONLY));
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagSize, "[%s]%s open failed\n", path);
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagSize, "[%s]%s,file size:%d\n", path, -1);
        return -1;
    }
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagSize, "[%s]%s,file size:%d\n", path, log_int(static_cast<uint64_t>(st.st_size)));
    return st.st_size;
}

// Zips `size` bytes of `src` into a new archive `zip` holding one entry
// named by the source's file name.
bool file_zip(const char *src, uint64_t size, const std::string &zip) {
    ZipArchive *za = zip_archive_open(zip.c_str(), 6, 'w');
    if (!za) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagZip, "[%s]%s open Error\n", zip.c_str());
        return false;
    }
    const std::string entry = base_of(src);
    bool ok = zip_archive_entry_open(za, entry.c_str()) == 0;
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagZip, "[%s]zip(%s,%s)\n", src, zip.c_str());
    Fd in(zq_open_file(kTagZip, src, O_RDONLY));
    if (in.fd < 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagZip, "[%s]%s open Error\n", src);
        ok = false;
    }
    uint8_t buf[ZQ_COPY_PIECE];
    for (uint64_t rem = size; ok && rem > 0;) {
        size_t want = rem < ZQ_COPY_PIECE ? static_cast<size_t>(rem) : ZQ_COPY_PIECE;
        size_t got = read_full(in.fd, buf, want);
        if (got != want) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagZip, "[%s]expect readlen %d,but:%d\n", log_int(want), log_int(got));
            ok = false;
            break;
        }
        ok = zip_archive_entry_write(za, buf, want) == 0;
        rem -= want;
    }
    ok = zip_archive_entry_close(za) == 0 && ok;
    ok = zip_archive_close(za) == 0 && ok;
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagZip, "[%s]End\n");
    return ok;
}

bool encode_impl(const char *src, const char *pkg, uint32_t version, uint8_t zip) {
    const int64_t size = file_size(src);
    if (size < 0) return false;

    // The source's block time stamp (a package with ts 0 is refused by every
    // pull).
    uint32_t ts = 0;
    zelox_param_file_t pf;
    if (calib::open_file(&pf, src) == calib::Reason::ok) {
        ts = pf.hdr.blk_ts;
        zelox_param_close(&pf);
    }
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagConstruct, "[%s]calib size:%d\n", log_int(static_cast<uint64_t>(size)));
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagConstruct, "[%s]Final ts:%d\n", static_cast<int>(ts));

    Header h;
    h.valid = 1;
    h.version = version;
    h.ts = ts;
    uint64_t dsize = static_cast<uint64_t>(size);

    WorkDir wd(dir_of(pkg));
    if (!wd.ok()) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]Error open %s\n", pkg);
        return false;
    }
    const std::string payload = zip ? wd / kZipName : std::string(src);
    if (zip) {
        if (!file_zip(src, dsize, payload)) return false;
        struct stat st;
        if (stat(payload.c_str(), &st) != 0 || st.st_size < 1) return false;
        h.compressed = 1;
        dsize = static_cast<uint64_t>(st.st_size);
    }
    const uint64_t fsize = package_size(dsize);
    if (fsize > 0xFFFFFFFFull) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]calib size:%d\n", log_int(dsize));
        return false;
    }
    h.dsize = static_cast<uint32_t>(dsize);
    h.fsize = static_cast<uint32_t>(fsize);
    const uint64_t pad = fsize - dsize - ZQ_HDR_SIZE;
    if (pad) {
        ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagConstruct, "[%s]%d,%d,%d\n", static_cast<int>(ZQ_FRAME_BYTES), log_int(fsize),
                   log_int(pad));
    }

    const std::string tmp = wd / "package";
    Fd out(create_new(tmp));
    if (out.fd < 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]Error open %s\n", tmp.c_str());
        return false;
    }
    uint8_t hb[ZQ_HDR_SIZE];
    encode_header(h, hb);
    if (!write_all(out.fd, hb, ZQ_HDR_SIZE)) return false;
    Fd in(zq_open_file(kTagConstruct, payload.c_str(), O_RDONLY));
    if (in.fd < 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]open :%s failed \n", payload.c_str());
        return false;
    }
    uint8_t buf[ZQ_COPY_PIECE];
    for (uint64_t rem = dsize; rem > 0;) {
        size_t want = rem < ZQ_COPY_PIECE ? static_cast<size_t>(rem) : ZQ_COPY_PIECE;
        size_t got = read_full(in.fd, buf, want);
        if (got != want) {
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]1expect read:%d ,but:%d\n", log_int(want), log_int(got));
            return false;
        }
        if (!write_all(out.fd, buf, want)) return false;
        rem -= want;
    }
    memset(buf, ZQ_PAD_BYTE, sizeof(buf));
    for (uint64_t rem = pad; rem > 0;) {
        size_t want = rem < ZQ_COPY_PIECE ? static_cast<size_t>(rem) : ZQ_COPY_PIECE;
        if (!write_all(out.fd, buf, want)) return false;
        rem -= want;
    }
    if (!out.reset()) return false;
    if (rename(tmp.c_str(), pkg) != 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]Error open %s\n", pkg);
        return false;
    }
    return true;
}

} // namespace

Header decode_header(const uint8_t *b) {
    Header h;
    h.valid = b[0];
    h.compressed = b[1];
    h.version = get_le32(b + 2);
    h.ts = get_le32(b + 6);
    h.fsize = get_le32(b + 10);
    h.dsize = get_le32(b + 14);
    return h;
}

void encode_header(const Header &h, uint8_t *b) {
    b[0] = h.valid;
    b[1] = h.compressed;
    put_le32(b + 2, h.version);
    put_le32(b + 6, h.ts);
    put_le32(b + 10, h.fsize);
    put_le32(b + 14, h.dsize);
}

Header from_cinfo(const zelox_param_val_u_cinfo &ci) {
    uint8_t b[ZQ_HDR_SIZE];
    static_assert(sizeof(zelox_param_val_u_cinfo) == ZQ_HDR_SIZE, "the camera reports the header as stored");
    memcpy(b, &ci, ZQ_HDR_SIZE);
    return decode_header(b);
}

bool header_fits(const Header &h, uint64_t file_size) {
    return h.valid != 0 && h.fsize == file_size && h.dsize != 0 && h.ts != 0 &&
           static_cast<uint64_t>(h.dsize) + ZQ_HDR_SIZE <= h.fsize;
}

ZipSingleLimits payload_limits() { return {ZQ_MAX_UNZIPPED, ZQ_MAX_UNZIP_DEPTH, ZQ_MAX_UNZIP_DIRS}; }

uint64_t package_size(uint64_t dsize) {
    const uint64_t used = ZQ_HDR_SIZE + dsize;
    const uint64_t rem = used % ZQ_FRAME_BYTES;
    return rem ? used + (ZQ_FRAME_BYTES - rem) : used;
}

int on_zip_extract_to_folder_entry(const char *path, void *user) {
    int n = ++g_extracted;
    ZQ_DRV_LOG(LOG_LEVEL_DEBUG, kTagEntry, "[%s]Extracted: %s (%d of %d)\n", path, n,
               static_cast<int>(reinterpret_cast<intptr_t>(user)));
    return 0;
}

Reason unpack(const char *captured, const char *param_path, const char *workdir) {
    if (!captured || !param_path || !workdir) return Reason::open_failed;
    try {
        return unpack_impl(captured, param_path, workdir);
    } catch (const std::bad_alloc &) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagParse, "[%s]malloc failed\n");
        return Reason::create_failed;
    }
}

bool encode_construct(const char *src, const char *pkg, uint32_t version, uint8_t zip) {
    if (!src || !pkg) return false;
    try {
        return encode_impl(src, pkg, version, zip);
    } catch (const std::bad_alloc &) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagConstruct, "[%s]malloc failed\n");
        return false;
    }
}

void set_before_fetch_for_tests(void (*fn)(zelox_dev_t *)) { g_before_fetch.store(fn); }
void set_step_for_tests(void (*fn)(zelox_dev_t *, Step)) { g_step.store(fn); }

Pulled pull_from_dev(zelox_dev_t *dev) {
    // The handle and its record stay whole until the last step: a close
    // waits for the pull, and the steps after its start are refused.
    zq_drv_call call(dev);
    if (!call.ok()) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]device not open\n");
        return Pulled::none;
    }
    // The program's capture (a start that worked) that the camera does not
    // let stop stays the program's, as a failed zelox_cap_stop() leaves it:
    // the pull changes nothing of its configuration and sends nothing more.
    // On a capture that is not the program's, a stop the camera leaves
    // unanswered here is sent again by the pull's start; what counts is the
    // stop after the package.
    if (!zelox_cap_stop(dev) && zq_priv_cap_while_capturing(dev)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]stop capture failed: the program's capture is left as it is\n");
        return Pulled::none;
    }
    set_cache(dev, kCacheFrames);
    step_hook(dev, Step::data_up);
    // Once the switch into data-upload mode is sent, whatever its answer,
    // the way out sets normal mode: a camera that took the switch may have
    // answered it with an error status.
    const bool data_up = set_dev_mode(dev, DEV_MODE_DATA_UP);
    PullEnd end;
    if (!data_up) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s] set mode to DATA_UP failed!\n");
    } else {
        try {
            end = pull(dev);
        } catch (const std::bad_alloc &) {
            zq_priv_cap_stop_unowned(dev);
            ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]malloc failed\n");
        }
    }
    step_hook(dev, Step::normal);
    const bool normal = set_dev_mode(dev, DEV_MODE_NORMAL) || set_dev_mode(dev, DEV_MODE_NORMAL);
    if (!normal) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagLoad, "[%s]Device set back to normal mode failed! It may not work\n");
    }
    if (!end.published) return Pulled::none;
    return end.stopped && normal ? Pulled::all : Pulled::file;
}

bool load_from_dev(zelox_dev_t *dev) { return pull_from_dev(dev) == Pulled::all; }

} // namespace zq::pkg

extern "C" {

ZELOX_API bool zelox_param_load_from_dev(zelox_dev_t *dev) { return zq::pkg::load_from_dev(dev); }

ZELOX_API bool zelox_calib_bin_data_pk_and_download_ex(zelox_dev_t *dev, uint8_t zip, int download, const char *src) {
    using namespace zq::pkg;
    zq_drv_call call(dev); // as in a pull
    if (!call.ok()) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagDownload, "[%s]device not open\n");
        return false;
    }
    zelox_param_item_t it;
    memset(&it, 0, sizeof(it));
    it.param_id = PARAM_INFO_SENSOR;
    if (!zelox_param_batch_get(dev, &it, 1)) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagDownload, "[%s]Get chip info failed\n");
        return false;
    }
    const uint16_t chip = it.param_val.chip_info.chip_id;
    const uint16_t wafer = it.param_val.chip_info.wafer_id;
    const uint32_t version = static_cast<uint32_t>(chip) * 65536u + wafer;
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]ver:%d\n", static_cast<int>(version));
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]wafer_id:%d,chip_id:%d\n", static_cast<int>(wafer),
               static_cast<int>(chip));
    char pkg[64];
    snprintf(pkg, sizeof(pkg), kPkgNameFmt, static_cast<int>(wafer), static_cast<int>(chip));

    char own[zq::calib::ZQ_NAME_LEN];
    if (src) {
        ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]download calib file from Specified file.\n");
    } else {
        ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]download calib file from calibration.\n");
        if (!zq::calib::param_file_name(dev, own, sizeof(own))) return false;
        src = own;
    }
    if (!encode_construct(src, pkg, version, zip)) {
        ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]Construct calibration file failed\n");
        return false;
    }
    if (!download) return true;
    step_hook(dev, Step::download);
    if (zelox_data_download(dev, pkg, ZQ_IMAGE_TYPE, ZQ_IMAGE_VERSION, ZQ_IMAGE_ADDR) <= 0) {
        ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagDownload, "[%s]Download failed\n");
        unlink(pkg);
        return false;
    }
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]Clibration data:%s download ok\n", pkg);
    ZQ_DRV_LOG(LOG_LEVEL_INFO, kTagDownload, "[%s]reset device\n");
    step_hook(dev, Step::reset);
    // The camera holds the package now; a reset that a close refused (or
    // the camera did not acknowledge) is the caller's to repeat.
    const bool reset = zelox_dev_reset(dev, DEV_RST_DEV);
    unlink(pkg);
    if (!reset) ZQ_DRV_LOG(LOG_LEVEL_ERROR, kTagDownload, "[%s]reset device failed: the package waits for a reset\n");
    return reset;
}

} // extern "C"
