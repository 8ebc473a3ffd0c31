/*
 * Detects when a long X server grab is stalling a process and injects input meant to end it. The
 * server process rewrites a ticker property on the root window through sync_tod_with_servertime,
 * which also measures the offset between local and X server time. A child forked by
 * spawn_grab_buster polls that property and records in grab_pids when each writer's text last
 * changed. A writer that is alive but silent for too long triggers one fake click or keystroke per
 * pass. After the fork the two processes share no memory, so the ticker must keep moving or the
 * child takes the silence for a grab.
 */
#include "grabbuster.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "options.h"
#include "tamrel_defs.h"
#include "util.h"
#include "xevents.h"
#include "xwrappers.h"

double servertime_diff = 0.0;
pid_t grab_buster_pid = 0;
// Filled and aged in the watcher process only; the parent's copy does not follow it after the
// fork. A pid of 0 marks a free slot.
grab_slot grab_pids[GRAB_NPIDS];
int grab_npids = 1;

namespace {

double watch_start = 0.0;

void pause_for(double secs) {
    if (secs > 0) usleep((useconds_t)(secs * 1e6));
}

void click(Display *d, int button) {
    XTestFakeButtonEvent(d, (unsigned)button, True, CurrentTime);
    XFlush(d);
    usleep(50 * 1000);
    XTestFakeButtonEvent(d, (unsigned)button, False, CurrentTime);
    XFlush(d);
    fprintf(stderr, "**bust_grab: button%d  %.4f\n", button, dnow() - watch_start);
}

void stroke(Display *d, KeyCode kc) {
    XTestFakeKeyEvent(d, kc, True, CurrentTime);
    XFlush(d);
    usleep(50 * 1000);
    XTestFakeKeyEvent(d, kc, False, CurrentTime);
    XFlush(d);
    fprintf(stderr, "**bust_grab: keycode: %d  %.4f\n", (int)kc, dnow() - watch_start);
}

// One bust action, chosen by the running bust count.
void bust_grab(Display *d, int n) {
    const KeyCode key_a = XKeysymToKeycode(d, XK_a);
    KeyCode key_esc = XKeysymToKeycode(d, XK_Escape), key_space = XKeysymToKeycode(d, XK_space);
    // XKeysymToKeycode returns 0 when no key carries the keysym. The other two keys fall back to
    // the a key, and without that one every bust becomes a button 1 click.
    if (!key_esc) key_esc = key_a;
    if (!key_space) key_space = key_a;
    int what = n % 8;
    if (!key_a) what = 0;
    switch (what) {
    case 2: stroke(d, key_esc); break;
    case 3: click(d, 3); break;
    case 4: stroke(d, key_space); break;
    case 5: {
        // The position moves with the full count, not the remainder: bust 5 clicks at 115,85 and
        // bust 13 at 299,221.
        const int x = 23 * n, y = 17 * n;
        XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
        XFlush(d);
        fprintf(stderr, "**bust_grab: x=%d y=%d  %.4f\n", x, y, dnow() - watch_start);
        click(d, 1);
        break;
    }
    case 6:
    case 7: stroke(d, key_a); break;
    default: click(d, 1); break;
    }
}

// Signal 0 delivers nothing and only tests the pid. The pid > 0 check matters because kill treats
// 0 and negative values as process groups.
bool alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

}  // namespace

const char *ticker_prop_name(void) {
    const char *s = getenv("TAMREL_TICKER");
    return s && *s ? s : "TAMREL_TICKER";
}

// The first three fields must stay readable by the sscanf in grab_buster_update. Pid 123, seq 7,
// time 5000 and diff 1.5 give 123/00000007/5000/1.500000.
std::string ticker_text(int pid, int seq, unsigned long server_time, double diff) {
    char buf[128];
    snprintf(buf, sizeof(buf), "%d/%08d/%lu/%.6f", pid, seq, server_time, diff);
    return buf;
}

void sync_tod_with_servertime(void) {
    static Atom ticker = None;
    static bool interned = false;
    static int seq = 0;
    // Starts at 1 because grab_buster_update ignores a tick whose time is 0.
    static unsigned long last_stime = 1;
    if (!dpy) return;
    if (!interned) {
        atom_NET_ACTIVE_WINDOW = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
        atom_NET_CURRENT_DESKTOP = XInternAtom(dpy, "_NET_CURRENT_DESKTOP", True);
        atom_NET_CLIENT_LIST_STACKING = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", True);
        atom_XROOTPMAP_ID = XInternAtom(dpy, "_XROOTPMAP_ID", True);
        interned = true;
    }
    if (ticker == None) ticker = XInternAtom(dpy, ticker_prop_name(), False);
    if (ticker == None) return;

    // Property changes meant for the event pump's readers are put back
    // afterwards, in their order, instead of being swallowed here.
    std::vector<XEvent> others;
    XEvent ev;
    XSync(dpy, False);
    // Emptying the queue first keeps an older ticker event from being taken for the answer to the
    // change made below.
    while (XCheckTypedEvent(dpy, PropertyNotify, &ev)) {
        set_prop_atom(ev.xproperty.atom);
        if (ev.xproperty.atom != ticker) others.push_back(ev);
    }
    // The text carries the server time of the previous tick, since the time of this one is known
    // only once its PropertyNotify arrives.
    const std::string text = ticker_text((int)getpid(), seq++, last_stime, servertime_diff);
    XChangeProperty(dpy, RootWindow(dpy, scr), ticker, XA_STRING, 8, PropModeReplace,
                    (const unsigned char *)text.c_str(), (int)text.size());
    XSync(dpy, False);

    bool found = false;
    // At most ten rounds, each ending after five empty checks, with a 1 ms sleep between them. If
    // no ticker event comes, servertime_diff keeps its old value.
    for (int round = 0; round < 10 && !found; round++) {
        int empty = 0;
        while (empty < 5) {
            if (!XCheckTypedEvent(dpy, PropertyNotify, &ev)) {
                empty++;
                continue;
            }
            if (ev.xproperty.atom == ticker) {
                last_stime = ev.xproperty.time;
                // X timestamps are in milliseconds: a local time of 1000.5 and an event time of
                // 400000 give 600.5.
                servertime_diff = dnow() - ev.xproperty.time / 1000.0;
                found = true;
            } else {
                others.push_back(ev);
            }
        }
        if (!found) usleep(1000);
    }
    // XPutBackEvent pushes onto the head of the queue, so going backwards leaves the oldest event
    // in front.
    for (auto it = others.rbegin(); it != others.rend(); ++it) XPutBackEvent(dpy, &*it);
}

// Closes and reopens dpy, so Display pointers saved by callers and resources created on the old
// connection are invalid afterwards.
void spawn_grab_buster(void) {
    if (!dpy) return;
    // Copied because DisplayString points into the Display that XCloseDisplay frees.
    char *name = strdup(DisplayString(dpy));
    X_LOCK;
    // Closed before the fork so that parent and child never share one X socket, which would mix
    // their requests and replies.
    XCloseDisplay(dpy);
    dpy = nullptr;
    X_UNLOCK;
    const pid_t server = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGHUP, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        grab_buster_watch((int)server, name);
        exit(0);
    }
    if (pid < 0) {
        fprintf(stderr, "spawn_grab_buster: could not fork\n");
        rfbLogPerror("fork");
    } else {
        grab_buster_pid = pid;
        if (!quiet) rfbLog("grab_buster pid is: %d\n", (int)pid);
    }
    // Runs after a failed fork too; the server then carries on without a watcher.
    dpy = XOpenDisplay_wr(name);
    if (!dpy) {
        rfbLog("failed to reopen display %s in spawn_grab_buster\n", name);
        exit(1);
    }
    free(name);
}

// Returns -1 for text that does not parse, 1 when self has written QUIT as the fourth field, and 0
// otherwise. A repeated seq and time leave the slot's changed stamp alone, and that ageing stamp
// is how a stall shows.
int grab_buster_update(const char *text, int self, time_t now, int diag) {
    int pid = 0, seq = 0;
    unsigned long stime = 0;
    char word[64];
    if (sscanf(text, "%d/%d/%lu/%63s", &pid, &seq, &stime, word) != 4) {
        if (diag) fprintf(stderr, "grab_buster bad prop str: %s\n", text);
        return -1;
    }
    if (diag) fprintf(stderr, "grab_buster %d - %d - %lu - %s\n", pid, seq, stime, word);
    if (pid == self && !strcmp(word, "QUIT")) return 1;
    if (!pid || !seq || !stime) return 0;
    for (int i = 0; i < GRAB_NPIDS; i++) {
        grab_slot &s = grab_pids[i];
        if (s.pid != pid) continue;
        if (s.seq != seq || s.stime != stime) s.changed = now;
        s.seq = seq;
        s.stime = stime;
        if (diag) fprintf(stderr, "grab_buster got  slot: %d\n", i);
        return 0;
    }
    // With no free slot, the last one is overwritten.
    int slot = GRAB_NPIDS - 1;
    for (int i = 0; i < GRAB_NPIDS; i++) {
        if (!grab_pids[i].pid) {
            slot = i;
            break;
        }
    }
    grab_pids[slot] = grab_slot{pid, seq, stime, now};
    if (diag) fprintf(stderr, "grab_buster free slot: %d\n", slot);
    return 0;
}

// Seconds a ticker may stand still. With sync_tod_delay 10 the base is 30, so another pid with
// three slots in use gets 30 * 2 * 3 = 180; a delay of 5 would give 15 and is raised to 20.
int grab_buster_allowed(int pid, int self, int used) {
    const int base = 3 * sync_tod_delay > 20 ? 3 * sync_tod_delay : 20;
    const int n = used > 4 ? 4 : (used < 1 ? 1 : used);
    return base * (pid == self ? 1 : 2) * n;
}

void grab_buster_watch(int pid, char *display) {
    watch_start = dnow();
    if (raw_fb_str && !display) return;
    Display *d = XOpenDisplay(display);
    if (!d) {
        fprintf(stderr, "grab_buster_watch: could not reopen: %s\n", display ? display : "");
        return;
    }
    log_enable(0);
    dpy = d;  // this process's own connection; get_prop reads through it
    scr = DefaultScreen(d);
    const int diag = grab_buster >= 2;
    int ev, err, maj, min;
    if (!XTestQueryExtension(d, &ev, &err, &maj, &min)) {
        fprintf(stderr, "grab_buster_watch: no grabserver protection on display: %s\n", display ? display : "");
        return;
    }
    // Makes this connection immune to other clients' server grabs; without it the property reads
    // and fake events would block along with everyone else.
    XTestGrabControl(d, True);
    pause_for(sync_tod_delay * 2.763);
    const Atom ticker = XInternAtom(d, ticker_prop_name(), False);
    if (ticker == None) {
        fprintf(stderr, "grab_buster_watch: no ticker atom\n");
        return;
    }
    memset(grab_pids, 0, sizeof(grab_pids));
    int busts = 0;
    time_t last_bust = 0;
    const double period = sync_tod_delay * 0.921;
    for (;;) {
        // With sync_tod_delay 10 the fixed part is 9.21 seconds, or about 1.15 once two or more
        // slots are in use.
        pause_for((grab_npids >= 2 ? period / 8 : period) + rfac() * 0.6 * period);
        if (!alive(pid)) return;
        char buf[128 + 1];
        get_prop(buf, 128, ticker, None);
        if (diag) fprintf(stderr, "got_prop:   %s\n", buf);
        const time_t now = time(nullptr);
        // Unparsable text does not end the pass, so the stall checks below still run on the old
        // stamps.
        if (grab_buster_update(buf, pid, now, diag) == 1) return;

        int used = 0;
        for (const auto &s : grab_pids) used += s.pid ? 1 : 0;
        grab_npids = used;
        bool bust = false;
        for (auto &s : grab_pids) {
            if (!s.pid) continue;
            if (!s.changed) {
                s.changed = now;
                continue;
            }
            const int base = 3 * sync_tod_delay > 20 ? 3 * sync_tod_delay : 20;
            if (now - s.changed <= grab_buster_allowed(s.pid, pid, used)) continue;
            fprintf(stderr, "grab_buster: problem with pid: %d - %d/%d/%d\n", s.pid, (int)now, (int)s.changed,
                    base);
            // A live but silent process means a bust, and its stamp stays as it is, so later
            // passes go on to the next action until its ticker moves. A dead one only frees its
            // slot, unless it is the watched server, which ends the watch.
            if (alive(s.pid)) {
                bust = true;
                break;
            }
            fprintf(stderr, "grab_buster: pid gone: %d\n", s.pid);
            const bool self = s.pid == pid;
            s = grab_slot{0, 0, 0, 0};
            if (self) return;
        }
        if (!bust) {
            busts = 0;
            continue;
        }
        if (now > last_bust + 180) busts = 0;
        // Three full rounds of the eight actions without success end the watcher. The count
        // restarts when no ticker is stale or 180 seconds after the last bust.
        if (busts >= 24) {
            fprintf(stderr, "too many bust_grab's %d for me\n", busts);
            exit(0);
        }
        bust_grab(d, busts);
        busts++;
        last_bust = now;
        // Gives the stalled process time to write a new tick before it is judged again.
        pause_for(sync_tod_delay);
    }
}
