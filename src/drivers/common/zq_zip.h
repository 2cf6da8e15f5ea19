// The small zip layer of the calibration package: a one-entry-at-a-time
// archive writer and an extract-all reader, on libzip.
//
// Writing (mode 'w' new archive, 'a' append to an existing one):
//
//     zq::zip_archive_t *za = zq::zip_archive_open("pkg.zip", 6, 'w');
//     zq::zip_archive_entry_open(za, "zelox_param_5.bin");
//     while (...) zq::zip_archive_entry_write(za, piece, n);   // any number of pieces
//     zq::zip_archive_entry_close(za);
//     zq::zip_archive_close(za);                               // writes the archive
//
// Entries are PKZIP entries without zip64, extra fields or data descriptors:
// deflate (method 8) at levels 1 to 10 (10 compresses like 9), stored
// (method 0) at level 0, time and date from the local time at which the
// entry is closed. libzip writes the archive file when it is closed (through
// a temporary file renamed into place), so a failure to write shows there.
// Compressed bytes are libzip's own; structure and contents are the format's.
//
// Extraction (zip_archive_extract) treats the archive as untrusted input:
// before anything is written every entry name is checked (no absolute path,
// drive letter or ".." component, with '\\' read as a separator), and the
// declared sizes are checked against a total cap; while writing, the bytes
// actually inflated are counted against the declared size and the cap again.
// Files and directories are created only below the target folder, never
// through a symbolic link found there. A file is written to a name created
// exclusively beside its target (never an existing file, link, FIFO or
// device) and then renamed over the target: a hard link, FIFO or link at
// the target's name is replaced, never written through or opened.
//
// zip_archive_extract_single takes the one regular file of an archive that
// must hold nothing else (besides a few shallow folders), decided from the
// central directory alone before anything is written.
//
// All calls run on the caller's thread; one archive handle must not be used
// by two threads at once. The layer does not log: it reports -1 or null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq {

struct zip_archive_t;

// Callback of zip_archive_extract: called with the path of every entry
// after it has been extracted; a negative result stops the extraction.
typedef int (*zip_extract_cb_f)(const char *path, void *user);

// Opens an archive. level: compression level 0..10 in its low four bits, a
// negative level means 6; low bits above 10 are refused. mode: 'r' read,
// 'w' create (replacing a file of that name at close), 'a' append to an
// existing archive. Null for a null or empty path, a bad level or mode, or
// an archive that cannot be opened.
zip_archive_t *zip_archive_open(const char *path, int level, char mode);

// Writes the archive (modes 'w' and 'a') and releases the handle; an entry
// still open is dropped. 0, or -1 when the archive could not be written.
// Null is accepted.
int zip_archive_close(zip_archive_t *za);

// Begins an entry named `name`, with every '\\' turned into '/'. In mode 'r'
// the entry is looked up instead (-1 when absent). Writing: -1 when another
// entry is still open, when the archive already holds 65535 entries or when
// the archive would outgrow 4 GiB.
int zip_archive_entry_open(zip_archive_t *za, const char *name);

// Appends `len` bytes to the open entry: 0, or -1 (no archive, no open
// entry in a writing archive, an entry above 4 GiB, no memory). No bytes
// is 0.
int zip_archive_entry_write(zip_archive_t *za, const void *bytes, uint64_t len);

// Ends the open entry and adds it to the archive (0 in mode 'r'). -1 when
// no entry is open or libzip refuses the entry.
int zip_archive_entry_close(zip_archive_t *za);

// The bounds of an extraction.
struct zip_extract_limits_t {
    uint64_t max_total;   // bytes of all entries together
    uint64_t max_entries; // entries of the archive
    uint32_t max_depth;   // components of an entry name (folders and file)
    uint64_t max_dirs;    // folders along all entry names together
};
// 256 MiB, 65535 entries, 64 components, 65536 folders.
zip_extract_limits_t zip_extract_default_limits();

// Extracts every entry of the archive at `path` into `folder` (a folder
// that does not end in a separator gets '/'; "" is the working directory).
// The folder is created when missing, and so are the directories along
// each entry's path below it; directory entries (name
// ending in '/', or the attribute 0x10) only create directories; files get
// the entry's time as access and modification time. `cb` (may be null) runs
// after each entry. 0 when every entry was extracted (also for an empty
// archive); -1 for null paths, a folder of 32767 characters or more, an
// archive that does not open, an unsafe name, sizes beyond the limits, an
// entry whose bytes do not match its header, a file that cannot be written,
// or a negative callback result. Nothing is written when a name or the
// declared sizes are refused; entries extracted before a later failure stay.
int zip_archive_extract(const char *path, const char *folder, zip_extract_cb_f cb, void *user);
int zip_archive_extract_limited(const char *path, const char *folder, zip_extract_cb_f cb, void *user,
                                const zip_extract_limits_t &limits);

// One entry of an archive's central directory as the checks read it.
struct zip_cd_entry_t {
    std::string name;  // as stored
    uint8_t opsys = 0; // host system of the external attributes (3: Unix)
    uint32_t attr = 0; // external attributes (Unix mode in the high half)
    uint64_t size = 0; // declared uncompressed size
};

// The bounds of a one-file extraction.
struct zip_single_limits_t {
    uint64_t max_size = 0;  // bytes of the file
    uint32_t max_depth = 0; // folders above the file, and components of a folder entry
    uint32_t max_dirs = 0;  // folder entries besides the file
};

// Why an archive is not a one-file archive (zip_single_plan).
enum class zip_single_e : uint8_t {
    ok = 0,
    no_file,    // no regular file
    many_files, // more than one
    special,    // a link, FIFO, device or socket entry
    name,       // an unsafe name (see zip_entry_name_safe)
    too_deep,   // a name beyond max_depth
    many_dirs,  // more than max_dirs folder entries
    too_big,    // the file's declared size beyond max_size
};

// Decides from the central directory alone whether the archive is one
// regular file and at most max_dirs folders, none deeper than max_depth;
// on ok *index is the file's entry.
zip_single_e zip_single_plan(const std::vector<zip_cd_entry_t> &entries, const zip_single_limits_t &limits,
                             size_t *index);

// Extracts the one file of the archive at `path` (see zip_single_plan) to
// `target`, which must not exist (it is created exclusively; no folders
// are created). 0, or -1 for null paths, an archive that does not open or
// is refused by the plan, bytes that do not match the entry's header, or a
// target that cannot be created or written (nothing is left then).
// `reason` (may be null) receives the plan's verdict.
int zip_archive_extract_single(const char *path, const char *target, const zip_single_limits_t &limits,
                               zip_single_e *reason);

// The checked form of an entry name: '\\' becomes '/', empty and "."
// components are dropped; false for an empty result, an absolute name, a
// drive letter ("C:") at the start or a ".." component. `is_dir` is set when
// the name ends in a separator.
bool zip_entry_name_safe(const char *name, std::string *out, bool *is_dir);

} // namespace zq
