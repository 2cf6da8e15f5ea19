// Helpers the simulated-camera tests share.
#pragma once

#include "usb_ll.h"

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace simtest {

// Command timing for a camera that makes the frames for new settings while
// the host's commands wait: that takes seconds in a sanitizer build on a busy
// machine, so commands may take that long.
inline usb_ll_timing_t patient_timing() {
    usb_ll_timing_t tm = usb_ll_timing_default();
    tm.cmd_timeout_ms = 30000;
    tm.poll_limit_ms = 30000;
    return tm;
}

// Runs the check script tests/sim/<script> with the test interpreter on the
// arguments, its standard output and error in *out; returns its exit status
// (-1 where it could not run or did not exit; 77 where a module it needs,
// such as NumPy, is missing).
inline int run_check_script(const std::string &script, const std::vector<std::string> &args, std::string *out) {
    std::string cmd = std::string(ZELOX_TEST_PY3) + " " + ZELOX_TEST_SRC_DIR + "/tests/sim/" + script;
    for (const std::string &a : args) cmd += " " + a;
    cmd += " 2>&1";
    out->clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    const int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace simtest
