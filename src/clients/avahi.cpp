/*
 * Announces the RFB service on the local network in one of two ways, chosen when compiling by
 * TAMREL_AVAHI. With the library, avahi_initialise sets up a poll thread and a client,
 * avahi_advertise adds services to one shared entry group under the poll lock, and group_callback
 * handles what the library's thread reports back. Advertising before a successful initialise does
 * nothing there, since the client is still null. Without the library, avahi_advertise forks an
 * announcing program, and the pid of that helper is the state that reset and cleanup act on. Both
 * ways let the environment override the announced name and port.
 */
#include "avahi.h"

#include <rfb/rfb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options.h"
#include "util.h"

#ifdef TAMREL_AVAHI
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "cleanup.h"
#else
#include "connections.h"
#endif

namespace {

// The environment's overrides of the announced name and port; a port that
// is not a decimal number from 0 to 65535 is not taken.
void apply_overrides(std::string &name, std::string *host, uint16_t &port) {
    // The environment wins over the caller's value. Only a missing variable is passed over: one
    // set to nothing still replaces the name by an empty one.
    if (const char *n = getenv("TAMREL_AVAHI_NAME")) name = n;
    // The helper way passes null here, as its programs are given no host.
    if (host) {
        if (const char *h = getenv("TAMREL_AVAHI_HOST")) *host = h;
    }
    if (const char *p = getenv("TAMREL_AVAHI_PORT")) {
        char *end = nullptr;
        // strtol reports overflow through errno alone and never clears it, so an old value would
        // wrongly reject a good port.
        errno = 0;
        const long v = strtol(p, &end, 10);
        // "5901" is taken; "5901x" stops at the x and "70000" is out of range, so both leave the
        // port as it was. The test of the first character rejects an empty value, which strtol
        // would read as 0.
        if (*p && end && !*end && !errno && v >= 0 && v <= 65535) port = (uint16_t)v;
    }
}

}  // namespace

#ifdef TAMREL_AVAHI

// Display 1 becomes 5901, while 5900 stays 5900. The largest sum is 5900 + 5899 = 11799, so the
// result fits 16 bits.
uint16_t avahi_published_port(uint16_t port) { return port < 5900 ? (uint16_t)(5900 + port) : port; }

namespace {

// What the group hands back to group_callback as userdata. The name comes from avahi_strdup and
// must be released with avahi_free, not with free or delete.
struct service_rec {
    char *name;  // owned; the collision rename replaces it
    std::string host;
    uint16_t port;
};

// Remembers a request that was already made, so that avahi_advertise can ignore a repeat of it.
struct slot {
    bool used = false;
    std::string name, host;
    uint16_t port = 0;
};

// The poll object and client are either both set or both null once avahi_initialise returns; a
// null client tells the other functions to do nothing. The group is made later, by the first
// add_service.
AvahiThreadedPoll *poll_obj = nullptr;
AvahiClient *client = nullptr;
AvahiEntryGroup *group = nullptr;
// With all 16 slots taken, a further service is still announced but not remembered, so a repeat of
// it is not recognised.
slot registry[16];
bool registry_ready = false;
bool debug = false;
// Set in the library's thread while a callback runs, so that a fatal end
// from there does not wait for that thread to stop.
thread_local bool in_poll_thread = false;

void trace(const char *what, const char *where) {
    if (debug) fprintf(stderr, "%s: %s\n", what, where);
}

// Declared ahead because the two functions need each other: add_service registers the callback,
// and the callback adds the service again after a name collision.
void group_callback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *userdata);

// Adds one service to the group and commits it; the poll lock is held.
void add_service(service_rec *rec) {
    if (!group) {
        group = avahi_entry_group_new(client, group_callback, rec);
        if (!group) {
            rfbLog("avahi_entry_group_new() failed: %s\n", avahi_strerror(avahi_client_errno(client)));
            return;
        }
    }
    // The null domain and host leave both to the library's defaults, and the unspecified interface
    // and protocol announce on all of them. The port is converted only here, so the record and the
    // registry keep the number as it was requested.
    const int r = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, (AvahiPublishFlags)0,
                                                rec->name, "_rfb._tcp", nullptr, nullptr,
                                                avahi_published_port(rec->port), nullptr);
    if (r < 0) rfbLog("Failed to add _rfb._tcp service: %s\n", avahi_strerror(r));
    // Entries added to a group are not published until it is committed.
    const int c = avahi_entry_group_commit(group);
    if (c < 0) rfbLog("Failed to commit entry_group:: %s\n", avahi_strerror(c));
}

// Marks the thread before exiting, so that an avahi_cleanup reached on the way out returns early
// and does not wait for the very thread it runs in.
void fatal_in_callback(const char *line) {
    rfbLog("%s", line);
    in_poll_thread = true;
    clean_up_exit(1);
}

// The library calls this on each change of the group's state, with the poll lock already held, so
// add_service can be called from here without locking. The first call can come before
// avahi_entry_group_new has returned, hence a group that is still null is accepted.
void group_callback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *userdata) {
    in_poll_thread = true;
    if (group && g != group) fatal_in_callback("avahi_entry_group_callback fatal error (group).\n");
    if (!userdata) fatal_in_callback("avahi_entry_group_callback fatal error (userdata).\n");
    service_rec *rec = (service_rec *)userdata;
    AvahiClient *cl = avahi_entry_group_get_client(g);
    switch (state) {
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // The new name is derived from the old one, so the old string can be freed only after this
        // call. A taken name "desk" is offered again as something like "desk #2".
        char *alt = avahi_alternative_service_name(rec->name);
        avahi_free(rec->name);
        rec->name = alt;
        // Without this, a collision reported while the group is still being created would make
        // add_service create a second one.
        if (!group) group = g;
        add_service(rec);
        rfbLog("Avahi Entry group collision\n");
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        rfbLog("Avahi Entry group failure: %s\n", avahi_strerror(avahi_client_errno(cl)));
        break;
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        rfbLog("Avahi group %s established.\n", rec->name);
        break;
    default:
        break;
    }
    in_poll_thread = false;
}

// SIGALRM handler for a poll thread that does not stop in time. It leaves through _exit, which
// skips the exit handlers that could hang on the same thread.
void cleanup_timed_out(int sig) {
    char buf[64];
    const int n = snprintf(buf, sizeof buf, "sig: %d, avahi_cleanup timed out.\n", sig);
    if (n > 0 && write(2, buf, (size_t)n) < 0) {
    }
    _exit(1);
}

}  // namespace

// May be called again: a running poll is kept, and after a failure every pointer made here is null
// again, so the next call starts afresh. The registry is cleared on the first call only, and thus
// still knows earlier announcements.
void avahi_initialise(void) {
    debug = getenv("AVAHI_DEBUG") != nullptr;
    trace("avahi_initialise", "in");
    if (!registry_ready) {
        for (slot &s : registry) s = slot();
        registry_ready = true;
    }
    if (poll_obj) {
        trace("avahi_initialise", "out (already)");
        return;
    }
    poll_obj = avahi_threaded_poll_new();
    if (!poll_obj) {
        rfbLog("warning: unable to open Avahi poll.\n");
        return;
    }
    int err = 0;
    // With no flags set, creation fails when the Avahi daemon is not running, and announcing then
    // stays off until a later avahi_initialise succeeds.
    client = avahi_client_new(avahi_threaded_poll_get(poll_obj), (AvahiClientFlags)0, nullptr, nullptr, &err);
    if (!client) {
        rfbLog("warning: unable to open Avahi client: %s\n", avahi_strerror(err));
        avahi_threaded_poll_free(poll_obj);
        poll_obj = nullptr;
        return;
    }
    // The thread starts last, so the client can be built without the lock. If it fails, the client
    // is freed before the poll object it is attached to.
    if (avahi_threaded_poll_start(poll_obj) < 0) {
        rfbLog("warning: unable to start Avahi poll.\n");
        avahi_client_free(client);
        client = nullptr;
        avahi_threaded_poll_free(poll_obj);
        poll_obj = nullptr;
        return;
    }
    trace("avahi_initialise", "out");
}

void avahi_advertise(char *name_in, char *host_in, uint16_t port) {
    trace("avahi_advertise", "in");
    std::string name = name_in ? name_in : "", host = host_in ? host_in : "";
    apply_overrides(name, &host, port);
    if (!client) return;
    if (!poll_obj) {
        rfbLog("Avahi poll not initialized.\n");
        return;
    }
    for (const slot &s : registry) {
        // Compared after the overrides: two calls that differ only in a name replaced by the
        // environment count as the same request.
        if (s.used && s.name == name && s.host == host && s.port == port) return;
    }
    for (slot &s : registry) {
        if (!s.used) {
            s.used = true;
            s.name = name;
            s.host = host;
            s.port = port;
            break;
        }
    }
    // The record lives as long as the group may call back with it.
    service_rec *rec = new service_rec{avahi_strdup(name.c_str()), host, port};
    // The library's thread may be using the group and its records at this moment, so they are
    // touched only under the lock.
    avahi_threaded_poll_lock(poll_obj);
    add_service(rec);
    avahi_threaded_poll_unlock(poll_obj);
    trace("avahi_advertise", "out");
}

// Withdraws the services but keeps the group, which the next add_service fills again. The registry
// is emptied too, otherwise announcing the same service after a reset would be taken for a repeat.
void avahi_reset(void) {
    trace("avahi_reset", "in");
    for (slot &s : registry) s = slot();
    if (client && group) {
        avahi_threaded_poll_lock(poll_obj);
        avahi_entry_group_reset(group);
        avahi_threaded_poll_unlock(poll_obj);
        rfbLog("Avahi resetting group.\n");
    }
    trace("avahi_reset", "out");
}

void avahi_cleanup(void) {
    trace("avahi_cleanup", "in");
    if (!client) return;
    if (in_poll_thread) return;  // ending from the library's own thread: the exit frees it all
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = cleanup_timed_out;
    sigaction(SIGALRM, &sa, &old);
    // Stopping waits for the library's thread to finish; if that takes more than 3 seconds,
    // cleanup_timed_out ends the process.
    alarm(3);
    avahi_threaded_poll_stop(poll_obj);
    // The alarm is cancelled before the handler is removed, since a SIGALRM with the default
    // action would kill the process.
    alarm(0);
    signal(SIGALRM, SIG_DFL);
    // No lock is needed now that the thread has stopped. The null pointers set below make a second
    // cleanup do nothing and let avahi_initialise build everything again.
    avahi_client_free(client);  // frees the group too
    client = nullptr;
    group = nullptr;
    avahi_threaded_poll_free(poll_obj);
    poll_obj = nullptr;
    trace("avahi_cleanup", "out");
}

#else  // the announcement through an external helper program

int avahi_pid = 0;

uint16_t avahi_published_port(uint16_t port) { return port; }

namespace {

// The first of the announcers found along PATH, directory by directory.
std::string find_helper(const char *path) {
    // The order counts only within one directory, as an earlier PATH entry wins whatever it holds:
    // with mDNS in /a and avahi-publish in /b, the path "/a:/b" gives /a/mDNS.
    static const char *const names[] = {"avahi-publish", "dns-sd", "mDNS"};
    std::string p = path;
    size_t pos = 0;
    // Reaching p.size() is allowed so that an empty last entry counts: "/usr/bin:" has 9
    // characters, and the round at position 9 searches the current directory.
    while (pos <= p.size()) {
        size_t end = p.find(':', pos);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(pos, end - pos);
        if (dir.empty()) dir = ".";
        for (const char *n : names) {
            const std::string f = dir + "/" + n;
            struct stat sb;
            if (stat(f.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return f;
        }
        pos = end + 1;
    }
    return "";
}

// Common end of every failed announcement: it clears the pid and switches the avahi option off.
void no_support(void) {
    avahi_pid = 0;
    rfbLog("avahi_advertise:  no Avahi support at buildtime.\n");
    avahi = 0;
}

}  // namespace

// Clearing the pid makes a repeated call harmless and keeps a later one from signalling an
// unrelated process that got the same number.
void kill_avahi_pid(void) {
    if (!avahi_pid) return;
    rfbLog("kill_avahi_pid: %d\n", avahi_pid);
    kill(avahi_pid, SIGTERM);
    avahi_pid = 0;
}

void avahi_initialise(void) { rfbLog("avahi_initialise: no Avahi support at buildtime.\n"); }

void avahi_advertise(char *name_in, char *, uint16_t port) {
    std::string name = name_in ? name_in : "";
    apply_overrides(name, nullptr, port);
    const char *path = getenv("PATH");
    if (!cmd_ok("zeroconf") || !path) {
        no_support();
        return;
    }
    const std::string helper = find_helper(path);
    if (helper.empty()) {
        rfbLog("Could not find an external avahi/zeroconf helper program.\n");
        no_support();
        return;
    }
    // A new announcement replaces the one that stands: one helper at a time.
    kill_avahi_pid();
    const std::string port_text = std::to_string((unsigned)port);
    // "avahi-publish" has 13 letters, so the end of the path tells which argument form to use: -s
    // without a domain for it, -R with the domain "." for the other two.
    const bool publish = helper.size() >= 13 && helper.compare(helper.size() - 13, 13, "avahi-publish") == 0;
    const pid_t pid = fork();
    if (pid < 0) {
        rfbLogPerror("fork");
        no_support();
        return;
    }
    if (pid == 0) {
        // Keeps the helper from holding the server's sockets open after the server has closed
        // them. Descriptors 0 to 2 stay, so its messages go where the server's go.
        for (int fd = 3; fd < 256; fd++) close(fd);
        if (publish) {
            execl(helper.c_str(), helper.c_str(), "-s", name.c_str(), "_rfb._tcp", port_text.c_str(), (char *)nullptr);
        } else {
            execl(helper.c_str(), helper.c_str(), "-R", name.c_str(), "_rfb._tcp", ".", port_text.c_str(),
                  (char *)nullptr);
        }
        // Reached only when execl failed. _exit keeps the child from running the parent's exit
        // handlers or flushing its copied output buffers.
        _exit(1);
    }
    avahi_pid = pid;
    // Gives the helper half a second to fail. If execl did not work, the child has exited with 1
    // by then, waitpid returns its pid and the announcement counts as unsupported. The caller is
    // blocked meanwhile.
    usleep(500 * 1000);
    int status = 0;
    const bool ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended && kill(pid, 0) == 0) {
        if (!quiet) rfbLog("%s helper pid is: %d\n", helper.c_str(), (int)pid);
        return;
    }
    no_support();
}

void avahi_reset(void) {
    kill_avahi_pid();
    rfbLog("avahi_reset: no Avahi support at buildtime.\n");
}

void avahi_cleanup(void) {
    kill_avahi_pid();
    rfbLog("avahi_cleanup: no Avahi support at buildtime.\n");
}

#endif
