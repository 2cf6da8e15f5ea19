// The zip layer on libzip: see zq_zip.h.
#include "zq_zip.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace zq {

namespace {

constexpr int kDefaultLevel = 6;
constexpr int kMaxLevel = 10; // 10 compresses like libzip's 9
constexpr int kLibzipMaxLevel = 9;
constexpr uint64_t kMaxEntries = 65535; // no zip64
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr size_t kFolderMax = 32767;
constexpr size_t kTargetMax = 4095; // longest path handed to the system
constexpr size_t kPiece = 65536;    // inflate buffer
constexpr uint32_t kDosDirAttr = 0x10;
constexpr uint64_t kDefaultMaxTotal = 256ull << 20;
constexpr uint32_t kDefaultMaxDepth = 64;
constexpr uint64_t kDefaultMaxDirs = 65536;
constexpr uint8_t kOpsysUnix = 3;
constexpr size_t kTmpSuffix = 16; // ".zqpart" and a number beside a target

} // namespace

struct zip_archive_t {
    zip_t *za = nullptr;
    int level = kDefaultLevel;
    char mode = 'r';
    std::string path;
    // The entry being written: its name and its bytes so far, handed to
    // libzip at entry close (libzip compresses when the archive is closed).
    bool entry_open = false;
    std::string entry_name;
    int64_t entry_index = -1; // mode 'r': the entry looked up
    uint8_t *buf = nullptr;
    uint64_t size = 0;
    uint64_t cap = 0;
    uint64_t added = 0; // bytes of the entries added since open

    ~zip_archive_t() { free(buf); }
    void drop_entry() {
        free(buf);
        buf = nullptr;
        size = cap = 0;
        entry_open = false;
        entry_name.clear();
    }
    bool writing() const { return mode == 'w' || mode == 'a'; }
};

namespace {

// An archive without entries: the 22-byte end record alone (libzip writes
// no file for it).
bool write_empty_archive(const std::string &path) {
    static const uint8_t eocd[22] = {0x50, 0x4B, 0x05, 0x06};
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write(fd, eocd, sizeof eocd) == static_cast<ssize_t>(sizeof eocd);
    return close(fd) == 0 && ok;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

} // namespace

zip_archive_t *zip_archive_open(const char *path, int level, char mode) {
    if (!path || !*path) return nullptr;
    if (level < 0) level = kDefaultLevel;
    if ((level & 0xF) > kMaxLevel) return nullptr;
    int flags = 0;
    switch (mode) {
    case 'r': flags = ZIP_RDONLY; break;
    case 'w': flags = ZIP_CREATE | ZIP_TRUNCATE; break;
    case 'a': flags = 0; break;
    default: return nullptr;
    }
    auto *a = new (std::nothrow) zip_archive_t;
    if (!a) return nullptr;
    a->level = level & 0xF;
    a->mode = mode;
    try {
        a->path = path;
    } catch (const std::bad_alloc &) {
        delete a;
        return nullptr;
    }
    int err = 0;
    a->za = zip_open(path, flags, &err);
    if (!a->za) {
        delete a;
        return nullptr;
    }
    return a;
}

int zip_archive_close(zip_archive_t *a) {
    if (!a) return 0;
    int r = 0;
    a->drop_entry();
    if (!a->writing()) {
        zip_discard(a->za);
    } else if (zip_get_num_entries(a->za, 0) == 0 && a->mode == 'w') {
        zip_discard(a->za);
        if (!write_empty_archive(a->path)) r = -1;
    } else if (zip_close(a->za) != 0) {
        zip_discard(a->za);
        r = -1;
    }
    delete a;
    return r;
}

int zip_archive_entry_open(zip_archive_t *a, const char *name) {
    if (!a || !name || !*name) return -1;
    std::string n;
    try {
        n = name;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    for (char &c : n)
        if (c == '\\') c = '/';
    if (!a->writing()) {
        zip_int64_t idx = zip_name_locate(a->za, n.c_str(), ZIP_FL_ENC_RAW);
        if (idx < 0) return -1;
        a->entry_index = idx;
        a->entry_name.swap(n);
        return 0;
    }
    if (a->entry_open) return -1;
    zip_int64_t cnt = zip_get_num_entries(a->za, 0);
    if (cnt < 0 || static_cast<uint64_t>(cnt) >= kMaxEntries) return -1;
    // Offsets stay below 4 GiB: the archive so far plus a local header and
    // the name must fit.
    struct stat st;
    uint64_t base = (a->mode == 'a' && stat(a->path.c_str(), &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
    if (base + a->added + 30u + n.size() > kMax32) return -1;
    a->entry_name.swap(n);
    a->entry_open = true;
    a->size = 0;
    return 0;
}

int zip_archive_entry_write(zip_archive_t *a, const void *bytes, uint64_t len) {
    if (!a) return -1;
    if (!bytes || len == 0) return 0;
    if (!a->writing() || !a->entry_open) return -1;
    if (len > kMax32 || a->size + len > kMax32) return -1;
    if (a->size + len > a->cap) {
        uint64_t want = a->cap ? a->cap : 65536;
        while (want < a->size + len) want *= 2;
        if (want > kMax32) want = kMax32;
        auto *nb = static_cast<uint8_t *>(realloc(a->buf, static_cast<size_t>(want)));
        if (!nb) return -1;
        a->buf = nb;
        a->cap = want;
    }
    memcpy(a->buf + a->size, bytes, static_cast<size_t>(len));
    a->size += len;
    return 0;
}

int zip_archive_entry_close(zip_archive_t *a) {
    if (!a) return -1;
    if (!a->writing()) {
        a->entry_index = -1;
        a->entry_name.clear();
        return 0;
    }
    if (!a->entry_open) return -1;
    int r = -1;
    // libzip takes the buffer over (and frees it) once the source exists.
    zip_source_t *src = zip_source_buffer(a->za, a->buf, a->size, 1);
    if (src) {
        a->buf = nullptr;
        a->cap = 0;
        zip_int64_t idx = zip_file_add(a->za, a->entry_name.c_str(), src, ZIP_FL_ENC_GUESS);
        if (idx < 0) {
            zip_source_free(src);
        } else {
            int32_t method = a->level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            uint32_t lvl = a->level > kLibzipMaxLevel ? kLibzipMaxLevel : static_cast<uint32_t>(a->level);
            if (zip_set_file_compression(a->za, static_cast<zip_uint64_t>(idx), method, a->level == 0 ? 0 : lvl) == 0 &&
                zip_file_set_mtime(a->za, static_cast<zip_uint64_t>(idx), time(nullptr), 0) == 0) {
                a->added += 30u + a->entry_name.size() + a->size;
                r = 0;
            } else {
                zip_delete(a->za, static_cast<zip_uint64_t>(idx));
            }
        }
    }
    a->drop_entry();
    return r;
}

bool zip_entry_name_safe(const char *name, std::string *out, bool *is_dir) {
    if (!name || !out) return false;
    out->clear();
    size_t len = strlen(name);
    if (len == 0 || is_sep(name[0])) return false;
    if (len >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return false;
    if (is_dir) *is_dir = is_sep(name[len - 1]);
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && !is_sep(name[j])) j++;
        size_t n = j - i;
        if (n == 2 && name[i] == '.' && name[i + 1] == '.') {
            out->clear();
            return false;
        }
        if (n > 0 && !(n == 1 && name[i] == '.')) {
            if (!out->empty()) out->push_back('/');
            out->append(name + i, n);
        }
        i = j + 1;
    }
    return !out->empty();
}

zip_extract_limits_t zip_extract_default_limits() {
    return {kDefaultMaxTotal, kMaxEntries, kDefaultMaxDepth, kDefaultMaxDirs};
}

namespace {

// Components of a checked name ("a/b/c" has 3).
uint32_t components(const std::string &rel) {
    return 1 + static_cast<uint32_t>(std::count(rel.begin(), rel.end(), '/'));
}

enum class kind_e { file, dir, special };

// What an entry is: a folder by its name or its attributes (the DOS folder
// bit, or a Unix folder mode), something other than a regular file by its
// Unix mode, else a file.
kind_e entry_kind(const zip_cd_entry_t &e, bool name_is_dir) {
    uint32_t type = 0;
    if (e.opsys == kOpsysUnix) type = (e.attr >> 16) & S_IFMT;
    if (type == S_IFDIR || name_is_dir || (e.attr & kDosDirAttr)) return kind_e::dir;
    if (type != 0 && type != S_IFREG) return kind_e::special;
    return kind_e::file;
}

} // namespace

zip_single_e zip_single_plan(const std::vector<zip_cd_entry_t> &entries, const zip_single_limits_t &limits,
                             size_t *index) {
    size_t files = 0, dirs = 0, found = 0;
    std::string rel;
    for (size_t i = 0; i < entries.size(); i++) {
        const zip_cd_entry_t &e = entries[i];
        bool name_dir = false;
        if (e.name.find('\0') != std::string::npos || !zip_entry_name_safe(e.name.c_str(), &rel, &name_dir))
            return zip_single_e::name;
        const uint32_t depth = components(rel);
        switch (entry_kind(e, name_dir)) {
        case kind_e::special: return zip_single_e::special;
        case kind_e::dir:
            if (depth > limits.max_depth) return zip_single_e::too_deep;
            if (++dirs > limits.max_dirs) return zip_single_e::many_dirs;
            break;
        case kind_e::file:
            if (depth - 1 > limits.max_depth) return zip_single_e::too_deep;
            if (++files > 1) return zip_single_e::many_files;
            if (e.size > limits.max_size) return zip_single_e::too_big;
            found = i;
            break;
        }
    }
    if (files == 0) return zip_single_e::no_file;
    if (index) *index = found;
    return zip_single_e::ok;
}

namespace {

// Creates directory `path` unless it exists as a directory; a symbolic link
// or any other kind of file there is refused.
bool ensure_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the target folder and the folders above it (the caller's path:
// existing parts may be links to folders).
bool make_folder(const std::string &folder) {
    for (size_t i = 1; i < folder.size(); i++) {
        if (folder[i] != '/') continue;
        std::string part = folder.substr(0, i);
        if (mkdir(part.c_str(), 0777) == 0) continue;
        struct stat st;
        if (errno != EEXIST || stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// Creates every directory of `rel` (a checked name) below `folder`; with
// `all` the last component too.
bool make_dirs(const std::string &folder, const std::string &rel, bool all) {
    size_t pos = 0;
    for (;;) {
        size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) break;
        if (!ensure_dir(folder + rel.substr(0, slash))) return false;
        pos = slash + 1;
    }
    return !all || ensure_dir(folder + rel);
}

struct zip_reader {
    zip_t *za = nullptr;
    ~zip_reader() {
        if (za) zip_discard(za);
    }
};

struct entry_t {
    std::string rel;
    bool dir = false;
    uint64_t size = 0;
    time_t mtime = 0;
};

// A new file at `path`: never an existing name (file, hard link, symbolic
// link, FIFO or device).
int create_excl(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// A new file beside `target` ("<target>.zqpart<n>"), its name in *tmp.
int create_beside(const std::string &target, std::string *tmp) {
    static std::atomic<uint32_t> seq{0};
    for (int tries = 0; tries < 64; tries++) {
        *tmp = target + ".zqpart" + std::to_string(seq.fetch_add(1) % 1000000000u);
        int fd = create_excl(*tmp);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Inflates entry i into the new file `fd`: exactly `e.size` bytes, never
// more than the bytes still allowed; the entry's time becomes the file's.
// The caller closes fd and removes the file when this fails.
bool write_entry(zip_t *za, zip_uint64_t i, const entry_t &e, int fd, uint64_t *allowed, std::vector<uint8_t> &piece) {
    zip_file_t *zf = zip_fopen_index(za, i, 0);
    if (!zf) return false;
    bool ok = true;
    uint64_t total = 0;
    for (;;) {
        zip_int64_t n = zip_fread(zf, piece.data(), piece.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > e.size || total > *allowed) {
            ok = false;
            break;
        }
        const uint8_t *p = piece.data();
        size_t left = static_cast<size_t>(n);
        while (left > 0) {
            ssize_t w = write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (!ok) break;
    }
    if (zip_fclose(zf) != 0) ok = false; // a CRC mismatch shows here too
    if (ok && total != e.size) ok = false;
    if (!ok) return false;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = e.mtime;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    futimens(fd, ts);
    *allowed -= total;
    return true;
}

// Extracts entry i to `target` through a new file beside it, renamed over
// the target (which is replaced, never written through). Nothing is left
// when this fails.
bool extract_file(zip_t *za, zip_uint64_t i, const entry_t &e, const std::string &target, uint64_t *allowed,
                  std::vector<uint8_t> &piece) {
    std::string tmp;
    int fd = create_beside(target, &tmp);
    if (fd < 0) return false;
    bool ok = write_entry(za, i, e, fd, allowed, piece);
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// The central-directory record of entry i as the checks read it.
bool read_cd_entry(zip_t *za, zip_uint64_t i, zip_cd_entry_t *out, time_t *mtime) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
        return false;
    out->name = st.name;
    out->size = st.size;
    out->opsys = 0;
    out->attr = 0;
    uint8_t opsys = 0;
    uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0) {
        out->opsys = opsys;
        out->attr = attr;
    }
    if (mtime) *mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    return true;
}

int extract_impl(const char *path, const char *folder, zip_extract_cb_f cb, void *user,
                 const zip_extract_limits_t &limits) {
    if (!path || !folder) return -1;
    size_t flen = strnlen(folder, kFolderMax);
    if (flen >= kFolderMax) return -1;
    std::string base(folder, flen);
    // The folder's own separator: a trailing '\\' counts as one.
    if (!base.empty()) {
        if (base.back() == '\\') base.back() = '/';
        if (base.back() != '/') base.push_back('/');
    }
    std::vector<uint8_t> piece(kPiece);

    zip_reader rd;
    int err = 0;
    rd.za = zip_open(path, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!rd.za) return -1;
    zip_int64_t cnt = zip_get_num_entries(rd.za, 0);
    if (cnt < 0 || static_cast<uint64_t>(cnt) > limits.max_entries) return -1;

    // Every name and the declared total are checked before anything is
    // written.
    // Folders too: no name deeper than max_depth, and no more than max_dirs
    // folders along all names together (a bound on what mkdir may create).
    uint64_t declared = 0, dirs = 0;
    std::vector<entry_t> entries(static_cast<size_t>(cnt));
    zip_cd_entry_t cd;
    for (zip_int64_t i = 0; i < cnt; i++) {
        entry_t &e = entries[static_cast<size_t>(i)];
        if (!read_cd_entry(rd.za, static_cast<zip_uint64_t>(i), &cd, &e.mtime)) return -1;
        if (!zip_entry_name_safe(cd.name.c_str(), &e.rel, &e.dir)) return -1;
        if (entry_kind(cd, e.dir) == kind_e::dir) e.dir = true;
        e.size = e.dir ? 0 : cd.size;
        if (e.size > limits.max_total || declared + e.size > limits.max_total) return -1;
        declared += e.size;
        if (base.size() + e.rel.size() + kTmpSuffix > kTargetMax) return -1;
        const uint32_t depth = components(e.rel);
        if (depth > limits.max_depth) return -1;
        dirs += e.dir ? depth : depth - 1;
        if (dirs > limits.max_dirs) return -1;
    }

    uint64_t allowed = limits.max_total;
    if (cnt > 0 && !make_folder(base)) return -1;
    for (zip_int64_t i = 0; i < cnt; i++) {
        const entry_t &e = entries[static_cast<size_t>(i)];
        std::string target = base + e.rel;
        if (!make_dirs(base, e.rel, e.dir)) return -1;
        if (!e.dir && !extract_file(rd.za, static_cast<zip_uint64_t>(i), e, target, &allowed, piece)) return -1;
        if (cb && cb(target.c_str(), user) < 0) return -1;
    }
    return 0;
}

int extract_single_impl(const char *path, const char *target, const zip_single_limits_t &limits, zip_single_e *reason) {
    if (!path || !target || !*target) return -1;
    if (strnlen(target, kTargetMax + 1) > kTargetMax) return -1;
    zip_reader rd;
    int err = 0;
    rd.za = zip_open(path, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!rd.za) return -1;
    const zip_int64_t cnt = zip_get_num_entries(rd.za, 0);
    if (cnt < 0) return -1;
    // Among max_dirs + 2 entries the plan finds a second file or one
    // folder too many: the rest of a larger directory is not read.
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(cnt), uint64_t{limits.max_dirs} + 2);
    std::vector<zip_cd_entry_t> cd(static_cast<size_t>(want));
    std::vector<time_t> times(cd.size());
    for (size_t i = 0; i < cd.size(); i++)
        if (!read_cd_entry(rd.za, i, &cd[i], &times[i])) return -1;
    size_t idx = 0;
    const zip_single_e plan = zip_single_plan(cd, limits, &idx);
    if (reason) *reason = plan;
    if (plan != zip_single_e::ok) return -1;

    entry_t e;
    e.size = cd[idx].size;
    e.mtime = times[idx];
    std::vector<uint8_t> piece(kPiece);
    int fd = create_excl(target);
    if (fd < 0) return -1;
    uint64_t allowed = limits.max_size;
    bool ok = write_entry(rd.za, idx, e, fd, &allowed, piece);
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(target);
        return -1;
    }
    return 0;
}

} // namespace

int zip_archive_extract_single(const char *path, const char *target, const zip_single_limits_t &limits,
                               zip_single_e *reason) {
    try {
        return extract_single_impl(path, target, limits, reason);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int zip_archive_extract_limited(const char *path, const char *folder, zip_extract_cb_f cb, void *user,
                                const zip_extract_limits_t &limits) {
    try {
        return extract_impl(path, folder, cb, user, limits);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int zip_archive_extract(const char *path, const char *folder, zip_extract_cb_f cb, void *user) {
    return zip_archive_extract_limited(path, folder, cb, user, zip_extract_default_limits());
}

} // namespace zq
