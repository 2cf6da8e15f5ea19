// The zip layer on libzip: see zq_zip.h.
#include "zq_zip.h"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

zip_extract_limits_t zip_extract_default_limits() { return {kDefaultMaxTotal, kMaxEntries}; }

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

// Inflates entry i into `target`: exactly `e.size` bytes, never more than
// the bytes still allowed. The partial file of a failed entry is removed.
bool extract_file(zip_t *za, zip_uint64_t i, const entry_t &e, const std::string &target, uint64_t *allowed,
                  std::vector<uint8_t> &piece) {
    zip_file_t *zf = zip_fopen_index(za, i, 0);
    if (!zf) return false;
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        zip_fclose(zf);
        return false;
    }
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
    if (ok) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = e.mtime;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        futimens(fd, ts);
    }
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(target.c_str());
        return false;
    }
    *allowed -= total;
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
    uint64_t declared = 0;
    std::vector<entry_t> entries(static_cast<size_t>(cnt));
    for (zip_int64_t i = 0; i < cnt; i++) {
        zip_stat_t st;
        zip_stat_init(&st);
        const auto idx = static_cast<zip_uint64_t>(i);
        if (zip_stat_index(rd.za, idx, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE))
            return -1;
        entry_t &e = entries[static_cast<size_t>(i)];
        if (!zip_entry_name_safe(st.name, &e.rel, &e.dir)) return -1;
        uint8_t opsys = 0;
        uint32_t attr = 0;
        if (zip_file_get_external_attributes(rd.za, idx, 0, &opsys, &attr) == 0 && (attr & kDosDirAttr)) e.dir = true;
        e.size = e.dir ? 0 : st.size;
        e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        if (e.size > limits.max_total || declared + e.size > limits.max_total) return -1;
        declared += e.size;
        if (base.size() + e.rel.size() > kTargetMax) return -1;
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

} // namespace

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
