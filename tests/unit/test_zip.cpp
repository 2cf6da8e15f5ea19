// The zip layer against independent readers and writers: Python's zipfile
// reads the archives we write (and `unzip -t` agrees), and archives Python
// writes (stored, deflated, with data descriptors, with folders) extract
// through our layer. Unsafe archives (names that climb out of the folder,
// symbolic links in the way, sizes that lie or exceed the cap) are refused.
#include "drivers/common/zq_zip.h"
#include "zq_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zqtest::TmpDir;
using zqtest::fs::path;
namespace fs = std::filesystem;

std::string rnd_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(rng());
    return s;
}

// Compressible text-like bytes.
std::string text_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; i++) s += "line " + std::to_string(i % 97) + " of the calibration\n";
    s.resize(n);
    return s;
}

void put_file(const path &p, const std::string &bytes) {
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes one entry in pieces of `piece` bytes.
bool write_archive(const path &zip, int level, const char *name, const std::string &data, size_t piece) {
    // Every step below is attempted in turn: the entry is closed even after a failed write, and
    // the archive is closed even after a failed entry, so the handle is released on every path.
    zq::zip_archive_t *za = zq::zip_archive_open(zip.c_str(), level, 'w');
    if (!za) return false;
    bool ok = zq::zip_archive_entry_open(za, name) == 0;
    // The data goes out in `piece`-sized writes with a shorter last one; for 5000 bytes in pieces
    // of 7 that is 714 full writes and one of 2 bytes. Empty data makes no write, so the entry
    // holds zero bytes.
    for (size_t off = 0; ok && off < data.size(); off += piece) {
        size_t n = std::min(piece, data.size() - off);
        ok = zq::zip_archive_entry_write(za, data.data() + off, n) == 0;
    }
    // entry_close is evaluated before `&& ok`, so it runs even when a write has already failed.
    ok = zq::zip_archive_entry_close(za) == 0 && ok;
    // True only if every call returned 0. Close can fail on its own: RefusedArguments shows an
    // unwritable path reported only here.
    return zq::zip_archive_close(za) == 0 && ok;
}

// Puts the shared imports in front of each snippet and runs it from dir/script.py, which every
// call overwrites. Callers compare the result with the snippet's print output.
std::string py(const TmpDir &dir, const std::string &code) {
    return zqtest::run_py3(dir / "script.py", "import zipfile, sys, os, io, time, zlib\n" + code);
}

// Single quotes keep the path as one shell word, and -tqq tests every entry quietly. Returns
// unzip's exit status (0 when it finds no error), or -1 when the command did not exit normally.
int unzip_t(const path &zip) {
    std::string cmd = "unzip -tqq '" + zip.string() + "' >/dev/null 2>&1";
    int r = system(cmd.c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const path &root) {
    // Folders get a trailing slash so an empty folder is told apart from a file.
    std::vector<std::string> out;
    // With the error_code overload, a root that is missing or unreadable gives an empty list
    // instead of throwing.
    std::error_code ec;
    for (auto &e : fs::recursive_directory_iterator(root, ec))
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    // Sorting makes the comparisons independent of directory iteration order.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- writing ---------------------------------------------------------------

TEST(ZipWrite, PythonReadsWhatWeWrite) {
    TmpDir dir("zq_zipw");
    // Level 0 should give stored entries (method 0) and every other level deflated ones (method
    // 8). Level 10 is taken here, while RefusedArguments refuses 11 and 15.
    struct Case {
        int level;
        std::string data;
        size_t piece;
        int method; // expected compress_type
    } cases[] = {
        {6, text_bytes(200000), 4096, 8}, {-1, text_bytes(10000), 4096, 8}, // -1 means 6
        {1, text_bytes(70000), 1000, 8},  {10, text_bytes(70000), 65536, 8}, {0, rnd_bytes(50000, 3), 4096, 0},
        {9, rnd_bytes(5000, 4), 7, 8},    {6, std::string(), 4096, 8},
    };
    // k numbers both the archive files and the trace, so a failing case can be found on disk.
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " case " + std::to_string(k));
        path zip = dir / ("w" + std::to_string(k++) + ".zip");
        // The expected bytes go through a file so Python compares against them exactly, without
        // quoting binary data into the script.
        put_file(dir / "expect.bin", c.data);
        // before and after bracket the write, so the entry's stored time must fall between them.
        time_t before = time(nullptr);
        ASSERT_TRUE(write_archive(zip, c.level, "sub\\dir/zelox_param_5.bin", c.data, c.piece));
        time_t after = time(nullptr);
        // testzip checks the CRC of every entry. mktime with a DST flag of -1 turns the DOS local
        // time back into seconds. The six printed fields are whitespace-separated, and the file
        // name holds no spaces, so the >> reads below line up.
        std::string out = py(dir, "z = zipfile.ZipFile('" + zip.string() +
                                      "')\n"
                                      "assert z.testzip() is None\n"
                                      "i = z.infolist()\n"
                                      "assert len(i) == 1, i\n"
                                      "e = i[0]\n"
                                      "data = open('" +
                                      (dir / "expect.bin").string() +
                                      "', 'rb').read()\n"
                                      "assert z.read(e) == data\n"
                                      "t = time.mktime(e.date_time + (0, 0, -1))\n"
                                      "print(e.filename, e.compress_type, e.flag_bits, len(e.extra), "
                                      "e.CRC == zlib.crc32(data), int(t))\n");
        std::istringstream is(out);
        std::string name;
        // The -1 defaults make a script that printed nothing show up as mismatches instead of
        // passing.
        int method = -1, flags = -1, extra = -1;
        std::string crc_ok;
        long long t = 0;
        is >> name >> method >> flags >> extra >> crc_ok >> t;
        EXPECT_EQ(name, "sub/dir/zelox_param_5.bin") << out;
        // For the empty-data case the method is not asserted; only the cases with data pin it.
        if (!c.data.empty()) {
            EXPECT_EQ(method, c.method);
        }
        // No data descriptor, encryption or name-encoding flag; bits 1-2 only
        // tell the deflate setting (libzip marks levels 1-2 and 9 there).
        EXPECT_EQ(flags & ~6, 0);
        // At the default level (6, or -1 which maps to 6) no flag bit at all may be set.
        if (c.level == 6 || c.level == -1) {
            EXPECT_EQ(flags, 0);
        }
        EXPECT_EQ(extra, 0); // no extra field, no zip64
        EXPECT_EQ(crc_ok, "True");
        // DOS times have two-second steps.
        EXPECT_GE(t, static_cast<long long>(before) - 2);
        EXPECT_LE(t, static_cast<long long>(after) + 2);
        // A second, independent reader must also find no errors.
        EXPECT_EQ(unzip_t(zip), 0);
    }
}

TEST(ZipWrite, RefusedArguments) {
    TmpDir dir("zq_zipa");
    path zip = dir / "a.zip";
    // Levels above 10, a mode other than 'r', 'w' or 'a', and a null or empty path are all refused
    // at open.
    EXPECT_EQ(zq::zip_archive_open(zip.c_str(), 11, 'w'), nullptr);
    EXPECT_EQ(zq::zip_archive_open(zip.c_str(), 15, 'w'), nullptr);
    EXPECT_EQ(zq::zip_archive_open(zip.c_str(), 6, 'x'), nullptr);
    EXPECT_EQ(zq::zip_archive_open(nullptr, 6, 'w'), nullptr);
    EXPECT_EQ(zq::zip_archive_open("", 6, 'w'), nullptr);
    // Reading and appending need an existing archive.
    EXPECT_EQ(zq::zip_archive_open((dir / "missing.zip").c_str(), 6, 'r'), nullptr);
    EXPECT_EQ(zq::zip_archive_open((dir / "missing.zip").c_str(), 6, 'a'), nullptr);
    // Closing a null handle is accepted as a no-op, while writing through one is an error.
    EXPECT_EQ(zq::zip_archive_close(nullptr), 0);
    EXPECT_EQ(zq::zip_archive_entry_write(nullptr, "x", 1), -1);

    zq::zip_archive_t *za = zq::zip_archive_open(zip.c_str(), 6, 'w');
    ASSERT_NE(za, nullptr);
    // The entry calls check the state: a write or close needs an open entry, and a name must be
    // non-empty.
    EXPECT_EQ(zq::zip_archive_entry_write(za, "x", 1), -1); // no entry open
    EXPECT_EQ(zq::zip_archive_entry_close(za), -1);
    EXPECT_EQ(zq::zip_archive_entry_open(za, ""), -1);
    EXPECT_EQ(zq::zip_archive_entry_open(za, nullptr), -1);
    ASSERT_EQ(zq::zip_archive_entry_open(za, "a"), 0);
    EXPECT_EQ(zq::zip_archive_entry_open(za, "b"), -1); // one entry at a time
    // A null buffer and a zero length both return 0 and add nothing: the Python check at the end
    // shows entry a holding just "abc".
    EXPECT_EQ(zq::zip_archive_entry_write(za, nullptr, 5), 0);
    EXPECT_EQ(zq::zip_archive_entry_write(za, "x", 0), 0);
    EXPECT_EQ(zq::zip_archive_entry_write(za, "abc", 3), 0);
    EXPECT_EQ(zq::zip_archive_entry_close(za), 0);
    // A duplicate name is accepted at open but refused at close, and the listing below holds a
    // single 'a', so the duplicate is dropped without spoiling the archive.
    ASSERT_EQ(zq::zip_archive_entry_open(za, "a"), 0); // same name twice
    EXPECT_EQ(zq::zip_archive_entry_close(za), -1);
    EXPECT_EQ(zq::zip_archive_close(za), 0);

    // Lookup and append.
    za = zq::zip_archive_open(zip.c_str(), -1, 'r');
    ASSERT_NE(za, nullptr);
    // In 'r' mode entry_open looks an entry up by name. Writing is refused, closing the looked-up
    // entry succeeds, and an unknown name gives -1.
    EXPECT_EQ(zq::zip_archive_entry_open(za, "a"), 0);
    EXPECT_EQ(zq::zip_archive_entry_write(za, "x", 1), -1);
    EXPECT_EQ(zq::zip_archive_entry_close(za), 0);
    EXPECT_EQ(zq::zip_archive_entry_open(za, "zz"), -1);
    EXPECT_EQ(zq::zip_archive_close(za), 0);
    // The append session uses level 0, so b comes out stored (method 0) while a keeps method 8
    // from its level-6 session; the level applies per open.
    za = zq::zip_archive_open(zip.c_str(), 0, 'a');
    ASSERT_NE(za, nullptr);
    ASSERT_EQ(zq::zip_archive_entry_open(za, "b"), 0);
    EXPECT_EQ(zq::zip_archive_entry_write(za, "defg", 4), 0);
    EXPECT_EQ(zq::zip_archive_entry_close(za), 0);
    EXPECT_EQ(zq::zip_archive_close(za), 0);
    std::string out = py(dir,
                         "z = zipfile.ZipFile('" + zip.string() +
                             "')\nassert z.testzip() is None\n"
                             "print(*[(i.filename, z.read(i).decode(), i.compress_type) for i in z.infolist()])\n");
    // Entries are listed in the order they were written, with the appended one last.
    EXPECT_EQ(out, "('a', 'abc', 8) ('b', 'defg', 0)\n");

    // A file that cannot be written fails at close.
    za = zq::zip_archive_open((dir / "no" / "such" / "dir.zip").c_str(), 6, 'w');
    // Open may refuse a path whose folders are missing; only if it accepts the path must every
    // entry step succeed and close report the failure.
    if (za) {
        ASSERT_EQ(zq::zip_archive_entry_open(za, "a"), 0);
        EXPECT_EQ(zq::zip_archive_entry_write(za, "abc", 3), 0);
        EXPECT_EQ(zq::zip_archive_entry_close(za), 0);
        EXPECT_EQ(zq::zip_archive_close(za), -1);
    }

    // An archive without entries is the end record alone, and extracts to nothing.
    path empty = dir / "empty.zip";
    za = zq::zip_archive_open(empty.c_str(), 6, 'w');
    ASSERT_NE(za, nullptr);
    EXPECT_EQ(zq::zip_archive_close(za), 0);
    // 22 bytes is the fixed size of the end-of-central-directory record without an archive
    // comment.
    EXPECT_EQ(fs::file_size(empty), 22u);
    EXPECT_EQ(py(dir, "print(len(zipfile.ZipFile('" + empty.string() + "').infolist()))\n"), "0\n");
    fs::create_directory(dir / "out");
    // Extracting an archive with no entries succeeds and creates nothing.
    EXPECT_EQ(zq::zip_archive_extract(empty.c_str(), (dir / "out").c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(tree(dir / "out").empty());
}

// ---- extraction ------------------------------------------------------------

struct Seen {
    // Target paths in the order the callback received them; a stop_after of -1 never stops.
    std::vector<std::string> paths;
    int stop_after = -1;
};
// Returns -1 once the count reaches stop_after. With stop_after 2, the first call sees size 1 and
// returns 0, and the second sees size 2 and returns -1.
int record(const char *p, void *user) {
    auto *s = static_cast<Seen *>(user);
    s->paths.emplace_back(p);
    return s->stop_after >= 0 && static_cast<int>(s->paths.size()) >= s->stop_after ? -1 : 0;
}

TEST(ZipExtract, PythonArchivesExtract) {
    TmpDir dir("zq_zipx");
    path zip = dir / "py.zip";
    // Stored and deflated entries, a data descriptor (unseekable output),
    // folders given only through file names, directory entries by trailing
    // slash and by attribute, backslash separators.
    py(dir, "class W:\n"
            "    def __init__(s, f): s.f = f\n"
            "    def write(s, b): return s.f.write(b)\n"
            "    def flush(s): s.f.flush()\n"
            "f = open('" +
                zip.string() +
                "', 'wb')\n"
                "z = zipfile.ZipFile(W(f), 'w')\n"
                "def add(name, data, method, dt=(2021, 3, 4, 5, 6, 8), attr=None):\n"
                "    i = zipfile.ZipInfo(name, dt)\n"
                "    i.compress_type = method\n"
                "    if attr is not None: i.external_attr = attr\n"
                "    z.writestr(i, data)\n"
                "add('top.bin', bytes(range(256)) * 40, zipfile.ZIP_STORED)\n"
                "add('a/b/deep.txt', b'deep ' * 5000, zipfile.ZIP_DEFLATED)\n"
                "add('emptydir/', b'', zipfile.ZIP_STORED)\n"
                "add('attrdir', b'', zipfile.ZIP_STORED, attr=0x10)\n"
                "add('win\\\\style\\\\file.txt', b'win', zipfile.ZIP_DEFLATED)\n"
                "add('a/second.bin', os.urandom(3000), zipfile.ZIP_DEFLATED)\n"
                "z.close(); f.close()\n"
                "z = zipfile.ZipFile('" +
                zip.string() +
                "')\n"
                "assert all(i.flag_bits & 8 for i in z.infolist()), [i.flag_bits for i in z.infolist()]\n"
                "os.makedirs('" +
                (dir / "expect").string() +
                "')\n"
                "for i in z.infolist():\n"
                "    if i.filename.endswith('/') or i.filename == 'attrdir': continue\n"
                "    n = i.filename.replace('\\\\', '/')\n"
                "    p = os.path.join('" +
                (dir / "expect").string() +
                "', n)\n"
                "    os.makedirs(os.path.dirname(p), exist_ok=True)\n"
                "    open(p, 'wb').write(z.read(i))\n");
    // Python extracted its own reference copy into expect: directory entries were skipped and
    // backslashes turned into slashes, so it mirrors what the layer should produce.
    ASSERT_TRUE(fs::exists(dir / "expect" / "a" / "b" / "deep.txt"));

    path out = dir / "out";
    // The folder a already exists and the archive also needs it.
    fs::create_directories(out / "a"); // an existing folder is no error
    Seen seen;
    ASSERT_EQ(zq::zip_archive_extract(zip.c_str(), out.c_str(), record, &seen), 0);
    // attrdir becomes a folder through its 0x10 (directory) attribute alone. Backslash separators
    // split win\style\file.txt into folders, and a and a/b come only from file names.
    EXPECT_EQ(tree(out),
              (std::vector<std::string>{"a/", "a/b/", "a/b/deep.txt", "a/second.bin", "attrdir/", "emptydir/",
                                        "top.bin", "win/", "win/style/", "win/style/file.txt"}));
    for (const char *f : {"top.bin", "a/b/deep.txt", "a/second.bin", "win/style/file.txt"})
        EXPECT_EQ(zqtest::slurp(out / f), zqtest::slurp(dir / "expect" / f)) << f;
    // The callback saw every entry in order, with the target path.
    ASSERT_EQ(seen.paths.size(), 6u);
    // Six callbacks, one per entry including both folder entries, in the order Python added them.
    // Folder targets come without a trailing slash, and backslashes come out as slashes.
    EXPECT_EQ(seen.paths[0], (out / "top.bin").string());
    EXPECT_EQ(seen.paths[2], (out / "emptydir").string());
    EXPECT_EQ(seen.paths[4], (out / "win/style/file.txt").string());
    // Files carry the entry's time (local time).
    struct tm tmv = {};
    // tm_year counts from 1900 and tm_mon from zero, so these fields match the dt tuple given to
    // add(). The 8 seconds are even, so the two-second DOS time holds them exactly.
    tmv.tm_year = 121, tmv.tm_mon = 2, tmv.tm_mday = 4, tmv.tm_hour = 5, tmv.tm_min = 6, tmv.tm_sec = 8;
    // Like the Python side, mktime is left to decide daylight saving for the time.
    tmv.tm_isdst = -1;
    struct stat st;
    ASSERT_EQ(stat((out / "top.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, mktime(&tmv));

    // A folder ending in a backslash, and a folder without a separator.
    fs::create_directory(dir / "o2");
    // The output folder is given with a trailing backslash, which must still be taken as that
    // folder.
    EXPECT_EQ(zq::zip_archive_extract(zip.c_str(), (dir / "o2").string().append("\\").c_str(), nullptr, nullptr), 0);
    EXPECT_TRUE(fs::exists(dir / "o2" / "a" / "b" / "deep.txt"));

    // A folder that does not exist yet is made, with the folders above it.
    ASSERT_EQ(zq::zip_archive_extract(zip.c_str(), (dir / "new" / "deeper").c_str(), nullptr, nullptr), 0);
    // Creating the missing folders must not disturb the extraction that follows.
    EXPECT_TRUE(fs::exists(dir / "new" / "deeper" / "a" / "b" / "deep.txt"));

    // A negative callback result stops after that entry.
    fs::create_directory(dir / "o3");
    Seen stop;
    // The callback returns -1 at the second entry, a/b/deep.txt. The last entry, a/second.bin,
    // must then never be written.
    stop.stop_after = 2;
    EXPECT_EQ(zq::zip_archive_extract(zip.c_str(), (dir / "o3").c_str(), record, &stop), -1);
    EXPECT_EQ(stop.paths.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "o3" / "a" / "second.bin"));

    // Our own archives extract through the same path.
    path own = dir / "own.zip";
    // 123457 bytes in 4096-byte pieces is 30 full writes and one of 577.
    std::string data = text_bytes(123457);
    ASSERT_TRUE(write_archive(own, 6, "x/y.bin", data, 4096));
    fs::create_directory(dir / "o4");
    ASSERT_EQ(zq::zip_archive_extract(own.c_str(), (dir / "o4").c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(zqtest::slurp(dir / "o4" / "x" / "y.bin"), data);

    // Null arguments, a missing archive and an output path of 32767 characters all give -1.
    EXPECT_EQ(zq::zip_archive_extract(nullptr, "x", nullptr, nullptr), -1);
    EXPECT_EQ(zq::zip_archive_extract(zip.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(zq::zip_archive_extract((dir / "missing.zip").c_str(), "x", nullptr, nullptr), -1);
    EXPECT_EQ(zq::zip_archive_extract(zip.c_str(), std::string(32767, 'a').c_str(), nullptr, nullptr), -1);
}

TEST(ZipExtract, NamesThatClimbAreRefusedBeforeAnythingIsWritten) {
    TmpDir dir("zq_zips");
    const char *bad[] = {"../evil",         "a/../../evil", "/abs/evil",         "C:/evil", "c:evil",    "..\\evil",
                         "a\\..\\..\\evil", "\\evil",       "a/b/../../../evil", "..",      "./../evil", "ok/.."};
    int k = 0;
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        // Each name gets its own root, so leftovers from one case cannot hide in another.
        path root = dir / ("r" + std::to_string(k++));
        path out = root / "out";
        fs::create_directories(out);
        path zip = root / "slip.zip";
        // A harmless entry first: nothing may be written, not even that one.
        std::string hex;
        // The name goes to Python in hex, so backslashes, quotes and colons reach ZipInfo
        // unchanged; bytes.fromhex decodes it there.
        for (const char *p = name; *p; p++) {
            char b[3];
            // "%02x" on the unsigned byte gives exactly two digits, plus the terminator in the
            // 3-byte buffer.
            snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
            hex += b;
        }
        py(dir, "z = zipfile.ZipFile('" + zip.string() +
                    "', 'w')\n"
                    "z.writestr('first.txt', b'first')\n"
                    "z.writestr(zipfile.ZipInfo(bytes.fromhex('" +
                    hex +
                    "').decode()), b'evil')\n"
                    "z.close()\n");
        ASSERT_TRUE(fs::exists(zip));
        Seen seen;
        // The harmless first entry is never written and the callback never runs, so the whole
        // archive's names are judged before the first entry.
        EXPECT_EQ(zq::zip_archive_extract(zip.c_str(), out.c_str(), record, &seen), -1);
        EXPECT_TRUE(seen.paths.empty());
        EXPECT_TRUE(tree(out).empty());
        // Besides out, nothing new may appear in root either.
        EXPECT_EQ(tree(root), (std::vector<std::string>{"out/", "slip.zip"}));
    }
    // The absolute name must not have been written at its literal location.
    EXPECT_FALSE(fs::exists("/abs/evil"));

    // Names that look odd but stay inside are fine.
    std::string s;
    for (const char *name : {"./a.txt", "b//c.txt", "d/./e.txt"}) {
        // The normalised name goes to s; the is_dir pointer may be null.
        EXPECT_TRUE(zq::zip_entry_name_safe(name, &s, nullptr)) << name;
    }
    EXPECT_TRUE(zq::zip_entry_name_safe("b//c.txt", &s, nullptr));
    // Repeated separators collapse into one.
    EXPECT_EQ(s, "b/c.txt");
    bool is_dir = false;
    // Backslashes become slashes, and a trailing separator sets is_dir and is stripped from the
    // result.
    EXPECT_TRUE(zq::zip_entry_name_safe("x\\y\\", &s, &is_dir));
    EXPECT_EQ(s, "x/y");
    EXPECT_TRUE(is_dir);
    // Like "ok/.." above, a name that resolves to the output folder itself is refused.
    EXPECT_FALSE(zq::zip_entry_name_safe("./", &s, nullptr));
}

TEST(ZipExtract, SymbolicLinksInTheFolderAreNotFollowed) {
    TmpDir dir("zq_zipl");
    path outside = dir / "outside";
    path out = dir / "out";
    fs::create_directories(outside);
    fs::create_directories(out);
    // out/linkdir leads to a folder outside out.
    fs::create_directory_symlink(outside, out / "linkdir");
    path zip = dir / "l.zip";
    py(dir, "z = zipfile.ZipFile('" + zip.string() + "', 'w')\nz.writestr('linkdir/x.txt', b'evil')\nz.close()\n");
    // The name stays inside out as text, but it passes through the link, so the whole extraction
    // is refused.
    EXPECT_EQ(zq::zip_archive_extract(zip.c_str(), out.c_str(), nullptr, nullptr), -1);
    // Nothing may reach the link's target.
    EXPECT_TRUE(tree(outside).empty());
}

// What already sits at a file's target name (a symbolic or hard link to a
// file outside, a FIFO) is replaced by the extracted file, never written
// through or opened (a FIFO would block for ever); the one-file extraction
// refuses any existing target. Nothing outside changes.
TEST(ZipExtract, ExistingTargetsAreReplacedNotWrittenThrough) {
    TmpDir dir("zq_ziph");
    path zip = dir / "t.zip";
    py(dir, "z = zipfile.ZipFile('" + zip.string() + "', 'w')\nz.writestr('t.txt', b'evil')\nz.close()\n");
    const path outside = dir / "outside.txt";
    const char *kinds[] = {"symbolic link", "hard link", "FIFO", "file"};
    for (const char *kind : kinds) {
        SCOPED_TRACE(kind);
        // The outside file is reset each round, so every kind is checked against "precious".
        put_file(outside, "precious");
        path out = dir / "out";
        // remove_all removes a symbolic link itself, not what it points to, so outside survives
        // the cleanup.
        fs::remove_all(out);
        fs::create_directory(out);
        const path t = out / "t.txt";
        const std::string k = kind;
        if (k == "symbolic link") {
            fs::create_symlink(outside, t);
        } else if (k == "hard link") {
            fs::create_hard_link(outside, t);
        } else if (k == "FIFO") {
            ASSERT_EQ(mkfifo(t.c_str(), 0600), 0);
        } else {
            put_file(t, "old");
        }
        // The same limits as ZipSingle; here only the existing target matters.
        zq::zip_single_limits_t lim{1 << 20, 4, 4};
        // The one-file extraction refuses every kind, even a plain old file.
        EXPECT_EQ(zq::zip_archive_extract_single(zip.c_str(), t.c_str(), lim, nullptr), -1);
        EXPECT_EQ(zqtest::slurp(outside), "precious");
        // The full extraction succeeds over each kind.
        ASSERT_EQ(zq::zip_archive_extract(zip.c_str(), out.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(zqtest::slurp(outside), "precious");
        // symlink_status does not follow links, so a link left in place would fail here.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t)));
        // For the hard link, t reading "evil" while outside still reads "precious" means t was
        // replaced by a new file, not written in place.
        EXPECT_EQ(zqtest::slurp(t), "evil");
        // No temporary or leftover file remains beside the target.
        EXPECT_EQ(tree(out), std::vector<std::string>{"t.txt"});
    }
}

TEST(ZipExtract, SizesAreCappedAndChecked) {
    TmpDir dir("zq_zipb");
    path zip = dir / "bomb.zip";
    // 4 MiB of zeros deflate to a few KiB.
    py(dir, "z = zipfile.ZipFile('" + zip.string() +
                "', 'w', zipfile.ZIP_DEFLATED)\n"
                "z.writestr('small.txt', b'ok')\n"
                "z.writestr('zeros.bin', bytes(4 << 20))\n"
                "z.close()\n");
    // Staying under 64 KiB confirms that the entry really shrank, which is what the cap tests rely
    // on.
    ASSERT_LT(fs::file_size(zip), 64u * 1024);
    path out = dir / "out";
    fs::create_directory(out);
    zq::zip_extract_limits_t lim = zq::zip_extract_default_limits();
    EXPECT_EQ(lim.max_total, 256ull << 20);
    // A 1 MiB total cap is below the archive's 4 MiB plus 2 bytes. Even small.txt is not written,
    // so the sizes are judged before any entry.
    lim.max_total = 1 << 20;
    EXPECT_EQ(zq::zip_archive_extract_limited(zip.c_str(), out.c_str(), nullptr, nullptr, lim), -1);
    EXPECT_TRUE(tree(out).empty());
    // 5 MiB holds both entries.
    lim.max_total = 5 << 20;
    EXPECT_EQ(zq::zip_archive_extract_limited(zip.c_str(), out.c_str(), nullptr, nullptr, lim), 0);
    EXPECT_EQ(fs::file_size(out / "zeros.bin"), 4u << 20);
    // max_total stays at 5 MiB here, so only the entry count (two entries against a limit of one)
    // causes the refusal.
    lim.max_entries = 1;
    fs::remove_all(out);
    fs::create_directory(out);
    EXPECT_EQ(zq::zip_archive_extract_limited(zip.c_str(), out.c_str(), nullptr, nullptr, lim), -1);
    EXPECT_TRUE(tree(out).empty());

    // Headers that lie. The uncompressed size is patched in the local header
    // (offset 22) and the central directory (offset 24): claiming 1 GiB is
    // refused by the default cap before writing; claiming 1000 bytes for
    // 4 MiB of data stops at the claim, and the partial file is removed.
    struct Patch {
        uint32_t size;
        const char *why;
    } patches[] = {{1u << 30, "beyond the cap"}, {1000, "smaller than the data"}};
    for (const Patch &pt : patches) {
        SCOPED_TRACE(pt.why);
        // lie.zip is rebuilt from the untouched bomb.zip in each round. rfind finds the last
        // central header, which is zeros.bin's because it was written second.
        path lie = dir / "lie.zip";
        py(dir, "d = bytearray(open('" + zip.string() +
                    "', 'rb').read())\n"
                    "import struct\n"
                    "z = zipfile.ZipFile('" +
                    zip.string() +
                    "')\n"
                    "i = z.getinfo('zeros.bin')\n"
                    "struct.pack_into('<I', d, i.header_offset + 22, " +
                    std::to_string(pt.size) +
                    ")\n"
                    "cd = d.rfind(b'PK\\x01\\x02')\n"
                    "struct.pack_into('<I', d, cd + 24, " +
                    std::to_string(pt.size) +
                    ")\n"
                    "open('" +
                    lie.string() + "', 'wb').write(d)\n");
        fs::remove_all(out);
        fs::create_directory(out);
        // The plain extraction uses the default limits, so a claimed 1 GiB exceeds the 256 MiB
        // default.
        EXPECT_EQ(zq::zip_archive_extract(lie.c_str(), out.c_str(), nullptr, nullptr), -1);
        EXPECT_FALSE(fs::exists(out / "zeros.bin"));
    }

    // A damaged deflate stream or CRC fails the entry; the file is removed.
    path bad = dir / "crc.zip";
    // 30 is the fixed size of a local header, so with the name length added, the flipped byte lies
    // 40 bytes past the name.
    py(dir, "d = bytearray(open('" + zip.string() +
                "', 'rb').read())\n"
                "z = zipfile.ZipFile('" +
                zip.string() +
                "')\n"
                "i = z.getinfo('zeros.bin')\n"
                "o = i.header_offset + 30 + len(i.filename) + 40\n"
                "d[o] ^= 0xFF\n"
                "open('" +
                bad.string() + "', 'wb').write(d)\n");
    fs::remove_all(out);
    fs::create_directory(out);
    EXPECT_EQ(zq::zip_archive_extract(bad.c_str(), out.c_str(), nullptr, nullptr), -1);
    EXPECT_FALSE(fs::exists(out / "zeros.bin"));
    // small.txt comes before zeros.bin in the archive, so it stays; only the failed entry's file
    // is removed.
    EXPECT_TRUE(fs::exists(out / "small.txt")); // extracted before the failure
}

} // namespace

// The one-file extraction decides from the central directory: archives
// that Python's zipfile writes, each refused for its reason (or taken)
// before anything is written; a taken file arrives whole at the target and
// nowhere else.
TEST(ZipSingle, OneFileOrNothing) {
    TmpDir dir("zq_zips");
    // why is the reason the call must report. The code strings go into a Python with-block and can
    // use z and DATA.
    struct Case {
        const char *what, *code; // code adds entries to z
        zq::zip_single_e why;
    } cases[] = {
        {"one file", "z.writestr('p.bin', DATA)", zq::zip_single_e::ok},
        {"deflated, in folders with folder entries",
         "z.writestr('a/', b'')\nz.writestr('a/b/', b'')\nz.writestr(zipfile.ZipInfo('a/b/p.bin'), DATA, "
         "zipfile.ZIP_DEFLATED)",
         zq::zip_single_e::ok},
        {"4 folders deep", "z.writestr('a/' * 4 + 'p.bin', DATA)", zq::zip_single_e::ok},
        {"5 folders deep", "z.writestr('a/' * 5 + 'p.bin', DATA)", zq::zip_single_e::too_deep},
        {"a folder entry 5 deep", "z.writestr('a/' * 5, b'')\nz.writestr('p.bin', DATA)", zq::zip_single_e::too_deep},
        {"5 folder entries", "for i in range(5): z.writestr('f%d/' % i, b'')\nz.writestr('p.bin', DATA)",
         zq::zip_single_e::many_dirs},
        {"a directory bomb", "for i in range(300): z.writestr('d%d/' % i + 'a/' * 1999 + 'p.bin', b'')",
         zq::zip_single_e::too_deep},
        {"two files", "z.writestr('p.bin', DATA)\nz.writestr('q.bin', b'')", zq::zip_single_e::many_files},
        {"folders only", "z.writestr('a/', b'')", zq::zip_single_e::no_file},
        {"empty", "pass", zq::zip_single_e::no_file},
        {"a symbolic link",
         "i = zipfile.ZipInfo('p.bin')\ni.create_system = 3\ni.external_attr = 0o120777 << 16\nz.writestr(i, "
         "b'/etc/passwd')",
         zq::zip_single_e::special},
        {"a FIFO",
         "i = zipfile.ZipInfo('p.bin')\ni.create_system = 3\ni.external_attr = 0o010644 << 16\n"
         "z.writestr(i, DATA)",
         zq::zip_single_e::special},
        {"a regular Unix file",
         "i = zipfile.ZipInfo('p.bin')\ni.create_system = 3\ni.external_attr = 0o100644 << 16\n"
         "z.writestr(i, DATA)",
         zq::zip_single_e::ok},
        {"a name that climbs", "z.writestr('../p.bin', DATA)", zq::zip_single_e::name},
        {"an absolute name", "z.writestr('/tmp/p.bin', DATA)", zq::zip_single_e::name},
        {"a zip bomb", "z.writestr(zipfile.ZipInfo('p.bin'), bytes(2 << 20), zipfile.ZIP_DEFLATED)",
         zq::zip_single_e::too_big},
    };
    // 5000 random bytes barely compress, so the taken cases stay far below the size limit.
    const std::string data = rnd_bytes(5000, 9);
    put_file(dir / "data.bin", data);
    // With these limits the cases show 4 folders deep taken and 5 refused, five folder entries
    // refused, and 2 MiB of zeros refused while 5000 bytes pass.
    const zq::zip_single_limits_t lim{1 << 20, 4, 4};
    // One script writes every archive.
    std::string script = "DATA = open('" + (dir / "data.bin").string() + "', 'rb').read()\n";
    // One Python run writes all 16 archives, as s0.zip to s15.zip in case order.
    int k = 0;
    for (const Case &c : cases) {
        std::string body = c.code, indented = "    ";
        // Each line of the case's code is indented four spaces so it nests under its with
        // statement; the "empty" case uses pass because a block needs a statement.
        for (char ch : body) indented += ch == '\n' ? std::string("\n    ") : std::string(1, ch);
        script += "with zipfile.ZipFile('" + (dir / ("s" + std::to_string(k++) + ".zip")).string() + "', 'w') as z:\n" +
                  indented + "\n";
    }
    py(dir, script);
    // Restarting k pairs each case with the archive written for it.
    k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const path zip = dir / ("s" + std::to_string(k++) + ".zip");
        const path out = dir / "out";
        fs::create_directory(out);
        // why starts at a value other than ok, so the taken cases pass only if the call sets it.
        zq::zip_single_e why = zq::zip_single_e::name;
        const int r = zq::zip_archive_extract_single(zip.c_str(), (out / "one").c_str(), lim, &why);
        EXPECT_EQ(why, c.why);
        if (c.why == zq::zip_single_e::ok) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(zqtest::slurp(out / "one"), data);
            // A taken file appears at the target and nowhere else, with no temporary file left
            // beside it.
            EXPECT_EQ(tree(out), std::vector<std::string>{"one"});
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(tree(out).empty());
        }
        // A fresh out for each case keeps one case's output from affecting the next.
        fs::remove_all(out);
    }
    // Bytes that do not match the entry's header leave nothing behind.
    const path bad = dir / "bad.zip";
    // The entry is stored: the 30-byte local header plus the 5-byte name puts the 1000 data bytes
    // at offsets 35 to 1034. Flipping a bit at 100 changes the data but not its recorded CRC.
    py(dir, "z = zipfile.ZipFile('" + bad.string() + "', 'w')\nz.writestr('p.bin', b'A' * 1000)\nz.close()\n" +
                "b = bytearray(open('" + bad.string() + "', 'rb').read())\nb[100] ^= 1\nopen('" + bad.string() +
                "', 'wb').write(b)\n");
    fs::create_directory(dir / "out");
    EXPECT_EQ(zq::zip_archive_extract_single(bad.c_str(), (dir / "out" / "one").c_str(), lim, nullptr), -1);
    EXPECT_TRUE(tree(dir / "out").empty());
    // A null archive or target path gives -1.
    EXPECT_EQ(zq::zip_archive_extract_single(nullptr, "x", lim, nullptr), -1);
    EXPECT_EQ(zq::zip_archive_extract_single(bad.c_str(), nullptr, lim, nullptr), -1);
}

// The extraction of every entry has folder bounds too: a name deeper than
// max_depth, or more folders along all names than max_dirs, is refused
// before anything is written.
TEST(ZipExtract, FolderBounds) {
    TmpDir dir("zq_zipf");
    const path zip = dir / "f.zip";
    // Each name is d<i>/a/a/a/x: four folders and a file, five parts. The three names make 12
    // distinct folders in all.
    py(dir, "z = zipfile.ZipFile('" + zip.string() +
                "', 'w')\nfor i in range(3): z.writestr('d%d/' % i + 'a/' * 3 + 'x', b'1')\nz.close()\n");
    const zq::zip_extract_limits_t def = zq::zip_extract_default_limits();
    // The default folder bounds.
    EXPECT_EQ(def.max_depth, 64u);
    EXPECT_EQ(def.max_dirs, 65536u);
    struct {
        uint32_t depth;
        uint64_t dirs;
        int result;
    } cases[] = {{5, 12, 0}, {4, 12, -1}, {5, 11, -1}};
    for (const auto &c : cases) {
        const path out = dir / "out";
        fs::create_directory(out);
        zq::zip_extract_limits_t lim = def;
        lim.max_depth = c.depth;
        lim.max_dirs = c.dirs;
        EXPECT_EQ(zq::zip_archive_extract_limited(zip.c_str(), out.c_str(), nullptr, nullptr, lim), c.result);
        // A success leaves 12 folders and 3 files, 15 paths; a refusal leaves nothing.
        EXPECT_EQ(tree(out).size(), c.result == 0 ? 3u * 5u : 0u);
        fs::remove_all(out);
    }
}
