// Small helpers the unit tests share: reading a file back, a temporary
// directory, capturing the default logger in a file, and running a Python
// snippet.
#pragma once

#include "zelox.h"
#include "zq_handle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zqtest {

// The handle table's invariants are checked after every open, close and
// release the tests make, in every build.
inline const bool handle_checks_on = (zq::handle_test_checks(true), true);

namespace fs = std::filesystem;

// The whole file as bytes in a string; empty when it cannot be read.
inline std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A fresh directory /tmp/<stem>XXXXXX, removed with its contents afterwards.
class TmpDir {
public:
    explicit TmpDir(const std::string &stem) {
        std::string tmpl = "/tmp/" + stem + "XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
        else
            ADD_FAILURE() << "mkdtemp " << tmpl;
    }
    ~TmpDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TmpDir(const TmpDir &) = delete;
    TmpDir &operator=(const TmpDir &) = delete;

    const fs::path &path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

// Sends the default logger's lines of every level to a file in the temporary
// directory (named after `stem` and the process id), console silent, while
// alive; the file is removed afterwards.
class LogCapture {
public:
    explicit LogCapture(const std::string &stem, const char *name = "T") {
        path_ = fs::temp_directory_path() / (stem + std::to_string(getpid()) + ".log");
        fs::remove(path_);
        zq_log_init(nullptr, path_.c_str(), name);
        zq_log_cfg(nullptr, 0, LOG_LEVEL_NONE, 0);
        zq_log_cfg(nullptr, 1, LOG_LEVEL_TRACE, 1);
    }
    ~LogCapture() {
        zq_log_uninit(nullptr);
        fs::remove(path_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const { return slurp(path_); }
    bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
    // Number of lines with this tag whose message (after the function name) is `msg`.
    int count(const std::string &tag, const std::string &msg) const {
        std::string t = text();
        int n = 0;
        std::string needle_tail = "]" + msg;
        size_t at = 0;
        while ((at = t.find(needle_tail, at)) != std::string::npos) {
            size_t line = t.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            std::string head = t.substr(line, at - line);
            if (head.find("][" + tag + "][") != std::string::npos) n++;
            at += needle_tail.size();
        }
        return n;
    }

private:
    fs::path path_;
};

// A path of exactly `len` characters under `dir` (which is shorter): the
// directories it needs (names of at most 200 characters) are made, the last
// name is left for the caller's file. Past PATH_MAX the directories stop
// where the system refuses them.
inline std::string path_of_length(const fs::path &dir, size_t len) {
    std::string p = dir.string();
    while (len - p.size() > 201) {
        p += "/" + std::string(200, 'd');
        mkdir(p.c_str(), 0700);
    }
    p += "/";
    p += std::string(len - p.size(), 'f');
    return p;
}

// Writes `code` to `script`, runs it with the test interpreter (NumPy and
// friends available) and returns its standard output.
inline std::string run_py3(const fs::path &script, const std::string &code) {
    {
        std::ofstream f(script);
        f << code;
    }
    std::string cmd = std::string(ZELOX_TEST_PY3) + " " + script.string();
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

} // namespace zqtest
