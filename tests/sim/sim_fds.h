// This process's open descriptors, counted by kind, for the checks that
// opening and closing the simulated camera leaves none behind.
//
// Everything the simulator and a client open and close happens in the
// thread that asks, with two exceptions, both on umockdev's worker thread a
// moment later: the listening socket of a node the simulator let go, which
// zsim::Device::release_removed() waits for, and umockdev's side of a
// client's connection once the client has closed its own (the simulator's
// probe of a node socket it closes is such a client). Fds::settled()
// waits for exactly the latter, so a count taken from it after
// release_removed() does not depend on the machine's speed, and a descriptor
// that stays behind (a node's listening socket, a connection) is seen at once
// instead of after a long wait.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

namespace zsim_test {

struct Fds {
    int listening = 0; // listening sockets: umockdev's default one, one per node with a handler
    int sockets = 0;   // other sockets: connections to nodes, udev monitors
    int other = 0;     // files, pipes, wake-ups (eventfd, timerfd)
    int peer_gone = 0; // connections among `sockets` whose other end has closed
    std::string table; // "fd -> target" per descriptor

    int total() const { return listening + sockets + other; }
    // The same count of each kind.
    bool operator==(const Fds &o) const { return listening == o.listening && sockets == o.sockets && other == o.other; }
    bool operator!=(const Fds &o) const { return !(*this == o); }

    // The descriptors open now (other -1 where /proc cannot be read).
    static Fds now() {
        Fds f;
        DIR *d = opendir("/proc/self/fd");
        if (!d) {
            f.other = -1;
            return f;
        }
        const int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = atoi(e->d_name);
            if (fd == own) continue;
            char target[512];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue; // closed meanwhile
            target[n] = 0;
            const char *kind = "";
            if (strncmp(target, "socket:", 7) != 0) {
                ++f.other;
            } else if (listening_socket(fd)) {
                ++f.listening;
                kind = " (listening)";
            } else {
                ++f.sockets;
                if (peer_closed(fd)) {
                    ++f.peer_gone;
                    kind = " (other end closed)";
                }
            }
            f.table += std::string(e->d_name) + " -> " + target + kind + "\n";
        }
        closedir(d);
        return f;
    }

    // The descriptors once no connection of this process is left whose
    // other end has closed (umockdev has closed its side of every connection
    // whose client has gone), waiting at most `ms` for that. Nothing else is
    // waited for: a count that differs then differs for good.
    static Fds settled(int ms = 30000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        Fds f = now();
        while (f.peer_gone > 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f = now();
        }
        return f;
    }

private:
    static bool listening_socket(int fd) {
        int on = 0;
        socklen_t len = sizeof on;
        return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
    }
    // Looked at without reading: the connection's owner is not disturbed.
    static bool peer_closed(int fd) {
        pollfd p = {fd, POLLRDHUP, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP);
    }
};

// The udev monitors open in this process. umockdev stands in for the
// kernel's uevent socket with one bound at "event<N>" in the testbed's
// directory (UMOCKDEV_DIR); libusb keeps one monitor for the process while
// any libusb context exists.
inline int udev_monitors() {
    const char *root = getenv("UMOCKDEV_DIR");
    if (!root) return -1;
    const std::string prefix = std::string(root) + "/event";
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd == own) continue;
        sockaddr_un a = {};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sun_family == AF_UNIX &&
            strncmp(a.sun_path, prefix.c_str(), prefix.size()) == 0)
            ++n;
    }
    closedir(d);
    return n;
}

inline std::ostream &operator<<(std::ostream &os, const Fds &f) {
    return os << f.listening << " listening, " << f.sockets << " other sockets (" << f.peer_gone
              << " with the other end closed), " << f.other << " other:\n"
              << f.table;
}

} // namespace zsim_test
