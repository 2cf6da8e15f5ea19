// The umockdev adapter: a testbed with the camera's sysfs entry and a
// usbdevfs ioctl handler that serves the camera model to the real libusb.
//
// umockdev runs the handler on its worker thread. The client (libusb) is in
// this same process, so URB structures and buffers are read and written
// directly through their addresses; the client thread is blocked in its
// ioctl call while the handler works, and the reply over umockdev's socket
// orders the writes before the client reads them.
#include "zsim.h"

#include "sim_ioctl.h"

#include <dirent.h>
#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#define ZSIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZSIM_TSAN 1
#endif
#endif
#ifdef ZSIM_TSAN
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

namespace zsim {

namespace {

// The handler touches the client's URBs and buffers directly; the ordering
// comes from umockdev's socket round trip, which ThreadSanitizer cannot see.
// Its memory accesses are therefore hidden from it (locks are still seen).
struct TsanIgnore {
#ifdef ZSIM_TSAN
    TsanIgnore() { __tsan_ignore_thread_begin(); }
    ~TsanIgnore() { __tsan_ignore_thread_end(); }
#endif
};

uint64_t now_us() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// How often a removed enumeration with clients still open is looked at again.
constexpr int kRecheckMs = 20;
// How long a node's listening socket that must close now waits for umockdev
// to take the connections queued on it (it does so at once unless its worker
// thread is held).
constexpr int kQueuedWaitMs = 30000;

// umockdev's side of the connections to the node socket bound at `path`, as
// /proc/net/unix lists them under the listener's path: from the client's
// connect until umockdev closes them, with inode 0 while queued (a socket
// gets its inode as umockdev's accept takes it off the queue, before the
// accept returns). One reading sees a connection at every stage of its
// accept, also between the queue and umockdev's descriptor table.
struct NodeConnections {
    int queued = 0;
    std::set<unsigned long> taken; // inodes of those taken off the queue
};
NodeConnections connections_at(const std::string &path) {
    NodeConnections out;
    FILE *f = fopen("/proc/net/unix", "re");
    if (!f) return out;
    char line[4096], name[4096];
    while (fgets(line, sizeof line, f)) {
        unsigned long flags = 0, inode = 0;
        // Num RefCount Protocol Flags Type St Inode Path
        if (sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %4095s", &flags, &inode, name) != 3 || path != name) continue;
        if (flags & 0x10000) continue; // __SO_ACCEPTCON: a listening socket
        if (inode == 0)
            ++out.queued;
        else
            out.taken.insert(inode);
    }
    fclose(f);
    return out;
}

// The listening sockets of this process bound at `path`. A node's listening
// socket that umockdev let go (umockdev_testbed_detach_ioctl) is closed on
// its worker thread a moment later.
int listening_at(const std::string &path) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return n;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = atoi(e->d_name);
        if (fd == dirfd(d)) continue;
        sockaddr_un a = {};
        socklen_t alen = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0 || a.sun_family != AF_UNIX ||
            strncmp(a.sun_path, path.c_str(), sizeof a.sun_path) != 0)
            continue;
        int on = 0;
        socklen_t olen = sizeof on;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &olen) == 0 && on) ++n;
    }
    closedir(d);
    return n;
}

// Connects a socket of its own to the listening socket whose file is at
// `path` and closes it at once: the connection waits in the listener's queue,
// behind every one made before it, until umockdev takes it (and then sees it
// closed). -1 when the queue is full (try again), -2 when it cannot connect.
int probe_connect(const std::string &path) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return -2;
    memcpy(a.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -2;
    const int r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int err = errno;
    close(fd);
    return r == 0 ? 0 : err == EAGAIN ? -1 : -2;
}

// usbdevfs ioctls that libusb 1.0.26 issues, beyond the <linux/usbdevice_fs.h> names.
constexpr unsigned long IOCTL_DISCONNECT_CLAIM = 0x8108551bUL;

// Capabilities: no packet size limit (one URB per transfer), zero packets,
// reap after disconnect; no bulk continuation (libusb would split transfers).
constexpr uint32_t CAPS = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                          USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

const char *speed_attr(Speed s) {
    switch (s) {
    case SPEED_LOW: return "1";
    case SPEED_FULL: return "12";
    case SPEED_HIGH: return "480";
    case SPEED_SUPER: return "5000";
    default: return "0";
    }
}

// A libusb context for as long as it lives: libusb's udev monitor, one for
// the process, stays open meanwhile (it closes with the last context).
struct MonitorHold {
    libusb_context *ctx = nullptr;
    MonitorHold() {
        if (libusb_init(&ctx) != 0) ctx = nullptr;
    }
    ~MonitorHold() {
        if (ctx) libusb_exit(ctx);
    }
    MonitorHold(const MonitorHold &) = delete;
    MonitorHold &operator=(const MonitorHold &) = delete;
};

// A small timer thread for delayed unplug and replug.
class Scheduler {
public:
    Scheduler() : th_([this] { run(); }) {}
    ~Scheduler() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
            stop_ = true;
        }
        cv_.notify_all();
        if (th_.joinable()) th_.join();
    }
    void at(int ms, std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> g(mu_);
            if (stop_) return;
            jobs_.emplace(now_us() + uint64_t(ms < 0 ? 0 : ms) * 1000u, std::move(fn));
        }
        cv_.notify_all();
    }
    bool idle() {
        std::lock_guard<std::mutex> g(mu_);
        return jobs_.empty() && !running_;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        while (!stop_) {
            if (jobs_.empty()) {
                cv_.wait(lk);
                continue;
            }
            auto it = jobs_.begin();
            uint64_t now = now_us();
            if (it->first > now) {
                cv_.wait_for(lk, std::chrono::microseconds(it->first - now));
                continue;
            }
            auto fn = std::move(it->second);
            jobs_.erase(it);
            running_ = true;
            lk.unlock();
            fn();
            lk.lock();
            running_ = false;
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<uint64_t, std::function<void()>> jobs_;
    bool stop_ = false;
    bool running_ = false;
    std::thread th_;
};

} // namespace

struct Bed::Impl {
    UMockdevTestbed *tb = nullptr;
    std::string ioctl_dir;      // where umockdev binds the listening socket of each node with a handler
    std::recursive_mutex tb_mu; // testbed calls
    std::vector<std::unique_ptr<Device>> devs;
    std::set<std::pair<uint8_t, uint8_t>> used_addr; // (bus, address)
    Scheduler sched;
};

struct Device::Impl {
    Bed::Impl &bed;
    Camera &cam;
    Device *self = nullptr;

    // One enumeration of the device: its address, sysfs entry and handler.
    struct Gen {
        Device::Impl *dev = nullptr;
        uint8_t addr = 0;
        std::string devnode, syspath;
        std::string sock, hidden; // the node's listening socket; the name it was moved to before closing
        UMockdevIoctlBase *handler = nullptr;
        bool alive = false;
        bool attached = false;
        std::set<void *> clients;              // file descriptions opened on the node, until umockdev sees them closed
        std::set<unsigned long> detached_with; // connections accepted on the node when it was detached
    };
    struct Urb {
        usbdevfs_urb *u = nullptr;
        void *client = nullptr;
        Gen *gen = nullptr;
        bool bulk_in = false;
        bool hung = false;
        uint32_t hung_actual = 0;
        bool discarded_late = false; // discard accepted, completion held back
    };

    mutable std::mutex mu;
    std::condition_variable conn_cv;
    std::vector<std::unique_ptr<Gen>> gens;
    Gen *cur = nullptr;
    std::list<Urb> pending;
    std::map<void *, std::deque<usbdevfs_urb *>> done;
    std::map<uint32_t, void *> claims;
    int reenum_delay_ms = 50;
    bool keep_address = false;
    int enumerations = 0;
    bool recheck_pending = false;       // a later look at removed enumerations is due
    std::atomic<int> closes_waiting{0}; // node sockets waiting in close_listener for umockdev to take connections
    std::mutex hook_mu;
    std::function<void()> announce_hook; // a test's, run as umockdev announces a client
    uint64_t submitted = 0;
    uint64_t in_flight = 0;
    uint8_t last_addr = 0;

    Impl(Bed::Impl &b, Camera &c) : bed(b), cam(c) {}

    static gboolean on_ioctl(void *user, UMockdevIoctlClient *client) {
        Gen *g = static_cast<Gen *>(user);
        return g->dev->handle(g, client);
    }
    static void on_connected(void *user, UMockdevIoctlClient *client) {
        Gen *g = static_cast<Gen *>(user);
        g->dev->connected(g, client);
    }
    static void on_vanished(void *user, UMockdevIoctlClient *client) {
        Gen *g = static_cast<Gen *>(user);
        g->dev->vanished(g, client);
    }

    void vanished(Gen *g, void *client) {
        bool release = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (g->clients.erase(client)) g_object_unref(client);
            forget_client(client);
            release = !g->alive && g->clients.empty() && g->handler;
        }
        // The last client of a removed enumeration is gone: release it, but
        // not from inside its own handler's callback.
        if (release) {
            bed.sched.at(0, [this] { release_dead(); });
        }
    }

    // A client opened the node: it holds this enumeration from now on, before
    // its first ioctl. Clients umockdev has seen close are forgotten.
    void connected(Gen *g, void *client) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lk(hook_mu);
            hook = announce_hook;
        }
        if (hook) hook();
        std::vector<void *> gone;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (g->clients.insert(client).second) g_object_ref(client);
            prune(g, client, gone);
        }
        for (void *c : gone) g_object_unref(c);
    }

    // Moves g's clients that umockdev has seen close (but `keep`) to `gone`,
    // to be unreferenced outside the lock, and drops what they left behind.
    void prune(Gen *g, void *keep, std::vector<void *> &gone) {
        for (auto it = g->clients.begin(); it != g->clients.end();) {
            if (*it == keep || umockdev_ioctl_client_get_connected(static_cast<UMockdevIoctlClient *>(*it))) {
                ++it;
            } else {
                gone.push_back(*it);
                forget_client(*it);
                it = g->clients.erase(it);
            }
        }
    }

    // Drops what a client left behind.
    void forget_client(void *client) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->client == client) {
                it = pending.erase(it);
                --in_flight;
            } else {
                ++it;
            }
        }
        auto d = done.find(client);
        if (d != done.end()) {
            in_flight -= d->second.size();
            done.erase(d);
        }
        for (auto it = claims.begin(); it != claims.end();) {
            if (it->second == client)
                it = claims.erase(it);
            else
                ++it;
        }
    }

    void finish(const Urb &r, int status, uint32_t actual) {
        r.u->status = status;
        r.u->actual_length = int(actual);
        done[r.client].push_back(r.u);
    }

    // Gives stream data to the client's waiting bulk IN transfers, in order.
    void fill(void *client) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->client != client || !it->bulk_in) {
                ++it;
                continue;
            }
            if (it->hung) break; // the endpoint waits behind it
            auto res = cam.bulk_in(static_cast<uint8_t *>(it->u->buffer), uint32_t(it->u->buffer_length), now_us());
            if (res.kind == Camera::BulkResult::Pending) break;
            if (res.kind == Camera::BulkResult::Hang) {
                it->hung = true;
                it->hung_actual = res.actual;
                break;
            }
            int st = res.kind == Camera::BulkResult::Ok ? 0 : res.kind == Camera::BulkResult::Stall ? -EPIPE : -EPROTO;
            finish(*it, st, res.actual);
            it = pending.erase(it);
        }
    }

    gboolean handle(Gen *g, UMockdevIoctlClient *client) {
        [[maybe_unused]] TsanIgnore tsan_ignore;
        unsigned long req = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        void *argp = nullptr;
        if (arg && arg->data && arg->data_len >= int(sizeof(void *))) memcpy(&argp, arg->data, sizeof argp);
        long res = 0;
        int err = 0;
        Camera::Effect effect = Camera::Effect::None;
        {
            std::lock_guard<std::mutex> lk(mu);
            if (g->clients.insert(client).second) g_object_ref(client);
            if (!g->alive) {
                auto d = done.find(client);
                if ((req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB) && d != done.end() &&
                    !d->second.empty()) {
                    usbdevfs_urb *u = d->second.front();
                    d->second.pop_front();
                    --in_flight;
                    memcpy(argp, &u, sizeof u);
                } else if (req == USBDEVFS_RELEASEINTERFACE || req == USBDEVFS_IOCTL) {
                    res = -1;
                    err = ENODEV;
                } else {
                    res = -1;
                    err = ENODEV;
                }
                umockdev_ioctl_client_complete(client, res, err);
                return TRUE;
            }
            switch (req) {
            case USBDEVFS_GET_CAPABILITIES: {
                uint32_t caps = CAPS;
                memcpy(argp, &caps, sizeof caps);
                break;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case IOCTL_DISCONNECT_CLAIM: {
                uint32_t intf = 0;
                memcpy(&intf, argp, sizeof intf);
                auto it = claims.find(intf);
                if (cam.claim_busy() || (it != claims.end() && it->second != client)) {
                    res = -1;
                    err = EBUSY;
                } else {
                    claims[intf] = client;
                }
                break;
            }
            case USBDEVFS_RELEASEINTERFACE: {
                uint32_t intf = 0;
                memcpy(&intf, argp, sizeof intf);
                auto it = claims.find(intf);
                if (it != claims.end() && it->second == client) {
                    claims.erase(it);
                } else {
                    res = -1;
                    err = EINVAL;
                }
                break;
            }
            case USBDEVFS_SETINTERFACE:
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_RESETEP:
            case USBDEVFS_RESET: break;
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                res = -1;
                err = ENODATA;
                break;
            case USBDEVFS_CLEAR_HALT: {
                uint32_t ep = 0;
                memcpy(&ep, argp, sizeof ep);
                if ((ep & 0xFFu) == cam.ep_in()) cam.clear_halt();
                break;
            }
            case USBDEVFS_SUBMITURB: {
                // A discard held back completes now.
                for (auto it = pending.begin(); it != pending.end();) {
                    if (it->client == client && it->discarded_late) {
                        finish(*it, -ENOENT, it->hung_actual);
                        it = pending.erase(it);
                    } else {
                        ++it;
                    }
                }
                auto *u = static_cast<usbdevfs_urb *>(argp);
                Urb r;
                r.u = u;
                r.client = client;
                r.gen = g;
                if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
                    if (u->buffer_length < 8) {
                        res = -1;
                        err = EINVAL;
                        break;
                    }
                    auto *buf = static_cast<uint8_t *>(u->buffer);
                    uint16_t wlen = uint16_t(buf[6] | buf[7] << 8);
                    if (u->buffer_length < 8 + int(wlen)) {
                        res = -1;
                        err = EINVAL;
                        break;
                    }
                    auto cr = cam.control(buf, buf + 8);
                    ++submitted;
                    ++in_flight;
                    if (cr.kind == Camera::ControlResult::Hang) {
                        r.hung = true;
                        pending.push_back(r);
                    } else {
                        finish(r, cr.kind == Camera::ControlResult::Stall ? -EPIPE : 0,
                               cr.kind == Camera::ControlResult::Stall ? 0 : cr.actual);
                    }
                    effect = cr.effect;
                } else if (u->type == USBDEVFS_URB_TYPE_BULK) {
                    uint8_t ep = u->endpoint;
                    if (ep == cam.ep_in()) {
                        r.bulk_in = true;
                        pending.push_back(r);
                        ++submitted;
                        ++in_flight;
                        fill(client);
                    } else if (ep == cam.ep_out()) {
                        ++submitted;
                        ++in_flight;
                        auto br = cam.bulk_out(static_cast<const uint8_t *>(u->buffer), uint32_t(u->buffer_length));
                        finish(r, 0, br.actual);
                    } else {
                        res = -1;
                        err = ENOENT;
                    }
                } else {
                    res = -1;
                    err = EINVAL;
                }
                break;
            }
            case USBDEVFS_DISCARDURB: {
                res = -1;
                err = EINVAL;
                for (auto it = pending.begin(); it != pending.end(); ++it) {
                    if (it->u == argp && it->client == client) {
                        res = 0;
                        err = 0;
                        if (!it->bulk_in && it->hung && !it->discarded_late) {
                            auto f = cam.faults();
                            if (f->control_discard_late > 0) {
                                --f->control_discard_late;
                                it->discarded_late = true;
                                break;
                            }
                        }
                        if (it->discarded_late) break;
                        finish(*it, -ENOENT, it->hung ? it->hung_actual : 0);
                        pending.erase(it);
                        res = 0;
                        err = 0;
                        break;
                    }
                }
                break;
            }
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY: {
                fill(client);
                auto d = done.find(client);
                if (d == done.end() || d->second.empty()) {
                    res = -1;
                    err = EAGAIN;
                    break;
                }
                usbdevfs_urb *u = d->second.front();
                d->second.pop_front();
                --in_flight;
                memcpy(argp, &u, sizeof u);
                break;
            }
            default:
                res = -1;
                err = ENOTTY;
                break;
            }
        }
        if (effect == Camera::Effect::Disconnect || effect == Camera::Effect::Reenumerate) {
            // Gone before the host sees the reply; the reply itself can still be reaped.
            mark_gone(g);
        }
        umockdev_ioctl_client_complete(client, res, err);
        if (effect == Camera::Effect::Disconnect || effect == Camera::Effect::Reenumerate) {
            Device *dev = self;
            bool replug = effect == Camera::Effect::Reenumerate;
            int delay = reenum_delay_ms;
            bed.sched.at(0, [dev, replug, delay, this] {
                remove_from_testbed();
                if (replug) bed.sched.at(delay, [dev] { dev->replug(0); });
            });
        }
        return TRUE;
    }

    // The link goes down: in-flight transfers complete with "no device".
    void mark_gone(Gen *g) {
        [[maybe_unused]] TsanIgnore tsan_ignore;
        std::lock_guard<std::mutex> lk(mu);
        if (!g || !g->alive) return;
        g->alive = false;
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->gen == g) {
                finish(*it, -ENODEV, it->hung ? it->hung_actual : 0);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        claims.clear();
        if (cur == g) cur = nullptr;
        cam.on_disconnect();
        conn_cv.notify_all();
    }

    // Removes every dead enumeration's sysfs entry.
    void remove_from_testbed() {
        std::vector<std::string> paths;
        {
            std::lock_guard<std::mutex> lk(mu);
            for (auto &g : gens)
                if (!g->alive && !g->syspath.empty()) {
                    paths.push_back(g->syspath);
                    g->syspath.clear();
                }
        }
        {
            std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
            for (auto &p : paths) umockdev_testbed_remove_device(bed.tb, p.c_str());
        }
        release_dead();
    }

    // The connections of `c` taken off the queue of g's node that are still
    // open (tb_mu held): umockdev's side of each, from its accept until it
    // closes it after its client closed. Those of an enumeration detached
    // earlier at the same node are its own.
    std::set<unsigned long> accepted_on(Gen *g, const NodeConnections &c) {
        std::set<unsigned long> open = c.taken;
        if (!g->attached) {
            std::set<unsigned long> mine;
            for (unsigned long i : g->detached_with)
                if (open.count(i)) mine.insert(i);
            return mine;
        }
        for (auto &o : gens)
            if (o.get() != g && o->sock == g->sock)
                for (unsigned long i : o->detached_with) open.erase(i);
        return open;
    }

    // True while a connection to g's node is queued, being taken or open
    // (tb_mu held): it holds the enumeration also before umockdev has
    // announced its client. None joins once the node's socket is moved away.
    bool node_connections(Gen *g) {
        const NodeConnections c = connections_at(g->sock);
        if (g->attached && c.queued > 0) return true;
        return !accepted_on(g, c).empty();
    }

    // Closes the listening socket of g's node (tb_mu held) and ends umockdev's
    // accepting on it (umockdev_testbed_detach_ioctl cancels its accept).
    // umockdev's preload ends a client whose connection is dropped, and two
    // things drop one: closing the socket while the connection is still
    // queued, and cancelling the accept after it has taken the connection off
    // the queue but before umockdev has announced the client (the accept then
    // answers "cancelled", and umockdev lets the connection go). So the socket
    // is first moved away, which lets no new client connect, and a connection
    // of the simulator's own (the probe) is queued behind the others; umockdev
    // takes one connection at a time and announces its client before it takes
    // the next, so once the probe has left the queue every client's connection
    // before it is announced, and the socket closes. Without `wait`, returns
    // false while any connection to the node is queued, being taken or open
    // (with none there is none to drop); with it, waits for that, and keeps
    // the open ones as g's.
    bool close_listener(Gen *g, bool wait) {
        if (g->hidden.empty()) {
            std::string to = g->sock + ".closing";
            if (rename(g->sock.c_str(), to.c_str()) == 0) g->hidden = to;
        }
        if (!wait && node_connections(g)) return false;
        if (wait) {
            ++closes_waiting;
            int probe = -1; // queued (0), not yet: the queue is full (-1), cannot (-2)
            for (int ms = 0;; ++ms) {
                if (probe == -1) {
                    probe = probe_connect(g->hidden.empty() ? g->sock : g->hidden);
                    if (probe == -2)
                        fprintf(stderr, "zsim: cannot queue a probe on %s; its last client may not be announced\n",
                                g->devnode.c_str());
                }
                if (probe != -1 && connections_at(g->sock).queued == 0) break;
                if (ms == kQueuedWaitMs) {
                    fprintf(stderr, "zsim: connections still queued on %s; closing it resets them\n",
                            g->devnode.c_str());
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            --closes_waiting;
        }
        g->detached_with = accepted_on(g, connections_at(g->sock));
        umockdev_testbed_detach_ioctl(bed.tb, g->devnode.c_str(), nullptr);
        g->attached = false;
        if (!g->hidden.empty()) unlink(g->hidden.c_str());
        return true;
    }

    // Releases the ioctl handler of every removed enumeration whose node no
    // client holds open and no connection is queued or open on. A client
    // still open keeps reaping and releasing through it (and is told the
    // device is gone); umockdev does not report every close, so a removed
    // enumeration with open clients is looked at again a little later until
    // its last client has closed.
    void release_dead() {
        std::vector<Gen *> idle;
        std::vector<void *> gone;
        bool again = false;
        {
            std::lock_guard<std::mutex> lk(mu);
            for (auto &g : gens) {
                if (g->alive || !g->handler) continue;
                prune(g.get(), nullptr, gone);
                if (g->clients.empty())
                    idle.push_back(g.get());
                else
                    again = true;
            }
        }
        for (void *c : gone) g_object_unref(c);
        std::vector<UMockdevIoctlBase *> handlers;
        {
            std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
            for (Gen *g : idle) {
                // Released meanwhile by another thread (release_removed): nothing
                // is looked at for it any more, so that once a test has seen the
                // release, the simulator opens no descriptor of its own (reading
                // /proc) while the test counts them.
                if (!g->handler) continue;
                if (g->attached ? !close_listener(g, false) : node_connections(g)) {
                    again = true;
                    continue;
                }
                // A queued client accepted meanwhile holds it now.
                std::lock_guard<std::mutex> lk(mu);
                if (!g->clients.empty()) {
                    again = true;
                } else if (g->handler) {
                    handlers.push_back(g->handler);
                    g->handler = nullptr;
                }
            }
        }
        for (UMockdevIoctlBase *h : handlers) {
            zsim_ioctl_clear(h);
            g_object_unref(h);
        }
        if (!again) return;
        std::lock_guard<std::mutex> lk(mu);
        if (recheck_pending) return;
        recheck_pending = true;
        bed.sched.at(kRecheckMs, [this] {
            {
                std::lock_guard<std::mutex> g2(mu);
                recheck_pending = false;
            }
            release_dead();
        });
    }

    // True while a removed enumeration whose handler is held has a client
    // that umockdev still sees open, or a connection queued or open on its
    // node.
    bool removed_in_use() {
        std::vector<Gen *> removed;
        std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
        {
            std::lock_guard<std::mutex> lk(mu);
            for (auto &g : gens) {
                if (g->alive || !g->handler) continue;
                for (void *c : g->clients)
                    if (umockdev_ioctl_client_get_connected(static_cast<UMockdevIoctlClient *>(c))) return true;
                removed.push_back(g.get());
            }
        }
        for (Gen *g : removed)
            if (node_connections(g)) return true;
        return false;
    }

    // True while umockdev has yet to close the socket of a node it let go:
    // more listening sockets at a node's path than enumerations attached there.
    bool detached_listening() {
        std::map<std::string, int> attached; // node socket path -> enumerations attached at it
        {
            std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
            for (auto &g : gens) attached[g->sock] += g->attached;
        }
        for (auto &a : attached)
            if (listening_at(a.first) > a.second) return true;
        return false;
    }

    // Enumerations whose handler is still held (the current one included).
    int held() const {
        std::lock_guard<std::mutex> lk(mu);
        int n = 0;
        for (auto &g : gens) n += g->handler != nullptr;
        return n;
    }

    uint8_t pick_address(uint8_t want) {
        const Config &c = cam.config();
        if (want && !bed.used_addr.count({c.bus, want})) return want;
        uint8_t a = uint8_t(last_addr ? last_addr + 1 : (c.address ? c.address : 1));
        for (int i = 0; i < 127; ++i, ++a) {
            if (a == 0 || a > 127) a = 1;
            if (!bed.used_addr.count({c.bus, a})) return a;
        }
        return 0;
    }

    // Enumerates the device at (bus, port) with the given address.
    bool plug(uint8_t want_addr) {
        std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
        const Config c = cam.config();
        uint8_t addr = pick_address(want_addr);
        if (!addr) return false;
        auto desc = cam.descriptors();
        std::string hex;
        char tmp[8];
        for (uint8_t b : desc) {
            snprintf(tmp, sizeof tmp, "%02X", b);
            hex += tmp;
        }
        char bus[8], dev[8], sys[160], node[64], vid[8], pid[8];
        snprintf(bus, sizeof bus, "%03u", c.bus);
        snprintf(dev, sizeof dev, "%03u", addr);
        snprintf(sys, sizeof sys, "/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", c.bus, c.bus, c.port);
        snprintf(node, sizeof node, "/dev/bus/usb/%s/%s", bus, dev);
        snprintf(vid, sizeof vid, "%04x", c.vid);
        snprintf(pid, sizeof pid, "%04x", c.pid);
        std::string s;
        s += std::string("P: ") + sys + "\n";
        s += std::string("N: bus/usb/") + bus + "/" + dev + "\n";
        s += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        s += std::string("E: DEVNAME=") + node + "\n";
        s += std::string("E: BUSNUM=") + bus + "\nE: DEVNUM=" + dev + "\n";
        s += std::string("E: PRODUCT=") + (vid + 0) + "/" + pid + "/100\n";
        s += std::string("A: busnum=") + std::to_string(c.bus) + "\n";
        s += std::string("A: devnum=") + std::to_string(addr) + "\n";
        s += std::string("A: speed=") + speed_attr(c.speed) + "\n";
        s += std::string("A: idVendor=") + vid + "\nA: idProduct=" + pid + "\n";
        s += "A: bConfigurationValue=1\nA: bNumConfigurations=1\n";
        s += "A: manufacturer=" + c.manufacturer + "\nA: product=" + c.product + "\n";
        s += "H: descriptors=" + hex + "\n";
        auto owned = std::make_unique<Gen>();
        Gen *g = owned.get();
        g->dev = this;
        g->addr = addr;
        g->devnode = node;
        g->sock = bed.ioctl_dir + node;
        // The node's handler is in place before the device shows up, so a
        // client that opens the node at once reaches this enumeration. An
        // earlier enumeration at this address keeps its handler for the
        // clients it has, but its listening socket goes first.
        for (auto &old : gens)
            if (old->attached && old->devnode == g->devnode) close_listener(old.get(), true);
        g->handler = zsim_ioctl_new(&Impl::on_ioctl, &Impl::on_connected, &Impl::on_vanished, g);
        {
            std::lock_guard<std::mutex> lk(mu);
            g->alive = true;
            gens.push_back(std::move(owned));
        }
        GError *err = nullptr;
        if (!umockdev_testbed_attach_ioctl(bed.tb, node, g->handler, &err)) {
            fprintf(stderr, "zsim: cannot attach ioctl handler: %s\n", err ? err->message : "?");
            if (err) g_error_free(err);
            given_up(g);
            return false;
        }
        g->attached = true;
        if (access(g->sock.c_str(), F_OK) != 0)
            fprintf(stderr, "zsim: no socket for %s at %s: connections queued on it are not seen\n", node,
                    g->sock.c_str());
        bool added;
        {
            // umockdev announces the device (an "add" uevent) on this thread
            // to every udev monitor of the process, and ends the program when
            // a monitor it has reached closes before the announcement is
            // through. libusb keeps one monitor for the process while any
            // libusb context exists: one held across the announcement keeps
            // it open, whatever the library or a test ends meanwhile.
            MonitorHold hold;
            added = umockdev_testbed_add_from_string(bed.tb, s.c_str(), &err);
        }
        if (!added) {
            fprintf(stderr, "zsim: cannot add device: %s\n", err ? err->message : "?");
            if (err) g_error_free(err);
            given_up(g);
            return false;
        }
        bed.used_addr.insert({c.bus, addr});
        {
            std::lock_guard<std::mutex> lk(mu);
            g->syspath = std::string("/sys") + sys;
            cur = g;
            last_addr = addr;
            ++enumerations;
        }
        conn_cv.notify_all();
        return true;
    }

    // An enumeration that did not come up is released like a removed one.
    void given_up(Gen *g) {
        {
            std::lock_guard<std::mutex> lk(mu);
            g->alive = false;
        }
        release_dead();
    }

    void release_address(uint8_t addr) {
        std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
        bed.used_addr.erase({cam.config().bus, addr});
    }

    void teardown() {
        Gen *g = nullptr;
        {
            std::lock_guard<std::mutex> lk(mu);
            g = cur;
        }
        mark_gone(g);
        remove_from_testbed();
        std::lock_guard<std::recursive_mutex> tl(bed.tb_mu);
        for (auto &old : gens) {
            if (old->attached) close_listener(old.get(), true);
            if (old->handler) {
                zsim_ioctl_clear(old->handler);
                g_object_unref(old->handler);
                old->handler = nullptr;
            }
        }
        std::vector<void *> clients;
        {
            std::lock_guard<std::mutex> lk(mu);
            for (auto &old : gens) {
                clients.insert(clients.end(), old->clients.begin(), old->clients.end());
                old->clients.clear();
            }
        }
        for (void *c : clients) g_object_unref(c);
    }
};

// ---- Device -----------------------------------------------------------------------

Device::Device(Bed &bed, std::unique_ptr<Camera> cam)
    : cam_(std::move(cam)), d_(std::make_unique<Impl>(bed.impl(), *cam_)) {
    d_->self = this;
}

Device::~Device() = default;

uint8_t Device::bus() const { return cam_->config().bus; }
uint8_t Device::port() const { return cam_->config().port; }

uint8_t Device::address() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->last_addr;
}

bool Device::connected() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->cur != nullptr;
}

std::string Device::devnode() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    char node[64];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus(), d_->last_addr);
    return node;
}

void Device::unplug() {
    Impl::Gen *g;
    {
        std::lock_guard<std::mutex> lk(d_->mu);
        g = d_->cur;
    }
    if (!g) return;
    d_->mark_gone(g);
    d_->remove_from_testbed();
}

void Device::replug(uint8_t new_address) {
    unplug();
    uint8_t old = address();
    bool keep;
    {
        std::lock_guard<std::mutex> lk(d_->mu);
        keep = d_->keep_address;
    }
    if (old) d_->release_address(old);
    d_->plug(new_address ? new_address : keep ? old : 0);
}

void Device::unplug_after(int ms, int replug_ms) {
    d_->bed.sched.at(ms, [this, replug_ms] {
        unplug();
        if (replug_ms >= 0) d_->bed.sched.at(replug_ms, [this] { replug(0); });
    });
}

void Device::set_reenumerate(int delay_ms, bool keep_address) {
    std::lock_guard<std::mutex> lk(d_->mu);
    d_->reenum_delay_ms = delay_ms;
    d_->keep_address = keep_address;
}

int Device::enumerations() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->enumerations;
}

bool Device::wait_connected(bool want, int ms) {
    std::unique_lock<std::mutex> lk(d_->mu);
    d_->conn_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return (d_->cur != nullptr) == want; });
    return (d_->cur != nullptr) == want;
}

int Device::enumerations_held() const { return d_->held(); }

int Device::closes_waiting() const { return d_->closes_waiting.load(); }

void Device::set_announce_hook(std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(d_->hook_mu);
    d_->announce_hook = std::move(fn);
}

int Device::release_removed(int wait_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (d_->removed_in_use() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d_->release_dead();
    while (d_->detached_listening() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return d_->held();
}

uint64_t Device::urbs_submitted() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->submitted;
}

uint64_t Device::urbs_in_flight() const {
    std::lock_guard<std::mutex> lk(d_->mu);
    return d_->in_flight;
}

// ---- Bed --------------------------------------------------------------------------

bool Bed::in_wrapper() {
    const char *p = getenv("LD_PRELOAD");
    return p && strstr(p, "umockdev") != nullptr;
}

Bed::Bed() : d_(std::make_unique<Impl>()) {
    if (!in_wrapper()) {
        fprintf(stderr, "zsim: this program must run under umockdev-wrapper\n");
        abort();
    }
    // umockdev's worker thread, which the testbed starts, makes GLib's
    // default main context as it begins and, at its first accept, GIO's task
    // pool with GLib's shared worker thread: each opens a wake-up descriptor
    // (an eventfd) that stays for the life of the process. Left to that
    // thread they come whenever it first runs, which on a busy machine may be
    // well after the Bed is made; made here, they exist when the Bed does,
    // and a test counting this process's descriptors from then on sees only
    // what the tests and the simulator open.
    (void)g_main_context_default();
    g_type_ensure(G_TYPE_TASK);
    d_->tb = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(d_->tb);
    d_->ioctl_dir = std::string(root) + "/ioctl";
    g_free(root);
}

Bed::~Bed() {
    d_->sched.stop();
    for (auto &dev : d_->devs) dev->d_->teardown();
    d_->devs.clear();
    if (d_->tb) g_object_unref(d_->tb);
}

Device &Bed::add(const Config &cfg) {
    auto cam = std::make_unique<Camera>(cfg);
    std::unique_ptr<Device> dev(new Device(*this, std::move(cam)));
    if (!dev->d_->plug(cfg.address)) {
        fprintf(stderr, "zsim: cannot plug the camera in\n");
        abort();
    }
    d_->devs.push_back(std::move(dev));
    return *d_->devs.back();
}

std::vector<Device *> Bed::devices() {
    std::vector<Device *> v;
    for (auto &d : d_->devs) v.push_back(d.get());
    return v;
}

} // namespace zsim
