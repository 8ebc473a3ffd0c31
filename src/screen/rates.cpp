/*
 * Estimates how fast the framebuffer can be read and how fast and how distant the viewers are,
 * then sorts the link into an LR_ class. initialize_speeds takes given figures from speeds_str and
 * times a screen read. measure_send_rates works in two calls around the sending of updates: the
 * first starts a client's timer and byte counters and installs the display hook, the second turns
 * bytes and round trips into the rates kept in ClientData. get_net_rate and get_net_latency prefer
 * given figures, then cached ones, then a walk over the clients.
 */
#include "rates.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// rfbregion.h carries no C++ linkage guard of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include "connections.h"
#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "util.h"
#include "xwrappers.h"

int speeds_read_rate = 0, speeds_net_rate = 0, speeds_net_latency = 0;
int speeds_read_rate_measured = 0;
int speeds_net_rate_measured = 0;
int speeds_net_latency_measured = 0;
int measure_speeds = 1;

namespace {

rfbDisplayHookPtr saved_display_hook = nullptr;
bool saved_hook_known = false;

bool speeds_is(const char *w) { return speeds_str && !strcmp(speeds_str, w); }

int count_clients() {
    if (!screen) return 0;
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientIteratorNext(it)) n++;
    rfbReleaseClientIterator(it);
    return n;
}

// The client's pending modified region and requested region, looked at
// under its update lock when the library runs threads.
void update_state(rfbClientPtr cl, bool &modified, bool &requested) {
    if (use_threads) pthread_mutex_lock(&cl->updateMutex);
    modified = !sraRgnEmpty(cl->modifiedRegion);
    requested = !sraRgnEmpty(cl->requestedRegion);
    if (use_threads) pthread_mutex_unlock(&cl->updateMutex);
}

// The measurement runs inside the main loop, which polls the screen for
// every viewer: it never holds that loop longer than this in all.  A viewer
// or a machine too slow to finish in time leaves it with what it has.
constexpr double kMaxHold = 2.0;

// Waits until the client has taken the update and asked for the next one;
// the time waited, or -1 after `limit` seconds or once `gone` says the
// viewers changed: a pump may have freed the client.
template <class Gone>
double round_trip(rfbClientPtr cl, double limit, bool latency_round, Gone gone) {
    double waited = 0.0;
    for (int tries = 0;; tries++) {
        // Nothing has been pumped before the first pass, so the client still exists then; after
        // that it must be checked before cl is touched again.
        if (tries > 0 && gone()) return -1.0;
        bool modified, requested;
        update_state(cl, modified, requested);
        // An empty modified region means the update went out, and a requested region means the
        // viewer has asked again, so both together mark a full round trip.
        if (!modified && requested) return waited;
        double t = 0.0;
        dtime0(&t);
        if (use_threads) usleep(1000);
        else if (latency_round) {
            // The first pass pushes the update out without waiting; later ones block until the
            // viewer's answer arrives, for at most a second each, so the time isn't rounded up to
            // polling steps.
            if (tries == 0) rfbPE(0);
            else rfbCFD((long)(std::clamp(limit - waited, 0.0, 1.0) * 1e6));
        } else if (modified) rfbPE(1000);
        else rfbCFD(1000);
        waited += dtime(&t);
        if (waited > limit) return -1.0;
    }
}

const char *lr_name(int r) {
    switch (r) {
    case LR_UNSET: return "LR_UNSET";
    case LR_UNKNOWN: return "LR_UNKNOWN";
    case LR_DIALUP: return "LR_DIALUP";
    case LR_BROADBAND: return "LR_BROADBAND";
    case LR_LAN: return "LR_LAN";
    default: return "error";
    }
}

}  // namespace

// Fields are read rate, net rate and latency in that order, and an empty one stays 0, so ",,50"
// gives only a latency. The words expand first: "dsl" becomes 6 MB/s, 100 KB/s and 50 ms.
void initialize_speeds(void) {
    speeds_read_rate = speeds_net_rate = speeds_net_latency = 0;
    if (speeds_str && *speeds_str) {
        std::string s = speeds_str;
        if (s == "modem") s = "6,4,200";
        else if (s == "dsl") s = "6,100,50";
        else if (s == "lan") s = "6,5000,1";
        int *fields[3] = {&speeds_read_rate, &speeds_net_rate, &speeds_net_latency};
        size_t start = 0;
        for (int i = 0; i < 3 && start <= s.size(); i++) {
            const size_t comma = s.find(',', start);
            const std::string f = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            if (!f.empty()) *fields[i] = (int)atof(f.c_str());
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    // A given read rate makes the timing below pointless.
    if (speeds_read_rate) return;
    XImage *img = fullscreen ? fullscreen : scanline;
    if (!img) return;
    double t = 0.0;
    dtime0(&t);
    X_LOCK;
    copy_image(img, 0, 0, 0, 0);
    X_UNLOCK;
    const double secs = dtime(&t);
    const double bytes = (double)img->bytes_per_line * img->height;
    if (bytes > 0 && secs > 0) {
        // For example 3145728 bytes read in 0.02 s give 157 MB/s. Anything below 1 is stored as 1,
        // because 0 is what the variable holds before a measurement.
        const int rate = (int)(bytes / secs / 1000000.0);
        if (rate < 1) {
            speeds_read_rate_measured = 1;
        } else {
            speeds_read_rate_measured = rate;
            rfbLog("fb read rate: %d MB/sec\n", rate);
        }
    }
}

int get_read_rate(void) { return speeds_read_rate ? speeds_read_rate : speeds_read_rate_measured; }

// Reports the slowest measured client in KB/s, raw if which is set and compressed otherwise, kept
// within 1 to 100000. Clients still connecting or not yet measured are passed over; with none left
// the answer is 20.
int get_rate(int which) {
    if (!screen) return 0;
    double best = -1.0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it))) {
        ClientData *cd = (ClientData *)cl->clientData;
        if (!cd || cl->state != rfbClientRec::RFB_NORMAL) continue;
        if (cd->send_cmp_rate == 0.0 || cd->send_raw_rate == 0.0) continue;
        const double r = which ? cd->send_raw_rate : cd->send_cmp_rate;
        if (best < 0 || r < best) best = r;
    }
    rfbReleaseClientIterator(it);
    if (best < 0) return 20;
    int kb = (int)(best / 1000);
    if (kb < 1) kb = 1;
    if (kb > 100000) kb = 100000;
    return kb;
}

int get_cmp_rate(void) { return get_rate(0); }
int get_raw_rate(void) { return get_rate(1); }

int get_net_rate(void) {
    if (speeds_net_rate) return speeds_net_rate;
    // A cached 20 may only be the placeholder for no data, so it is worked out again on each call
    // until a client has been measured.
    if (speeds_net_rate_measured && speeds_net_rate_measured != 20) return speeds_net_rate_measured;
    speeds_net_rate_measured = get_rate(0);
    return speeds_net_rate_measured;
}

int get_net_latency(void) {
    if (speeds_net_latency) return speeds_net_latency;
    if (speeds_net_latency_measured && speeds_net_latency_measured != 20) return speeds_net_latency_measured;
    // The worst client counts here too, which for latency is the highest value; 0.0 marks a client
    // without a measurement.
    double best = -1.0;
    if (screen) {
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        rfbClientPtr cl;
        while ((cl = rfbClientIteratorNext(it))) {
            ClientData *cd = (ClientData *)cl->clientData;
            if (!cd || cl->state != rfbClientRec::RFB_NORMAL || cd->latency == 0.0) continue;
            if (cd->latency > best) best = cd->latency;
        }
        rfbReleaseClientIterator(it);
    }
    int ms = 20;
    if (best >= 0) {
        ms = (int)(best * 1000);
        if (ms < 1) ms = 1;
        if (ms > 2000) ms = 2000;
    }
    speeds_net_latency_measured = ms;
    return ms;
}

// The named speeds decide the class directly. Otherwise the tests run from worst to best: 30 ms at
// 500 KB/s passes the dialup and broadband limits but is over 9 ms, so it ends as LR_UNKNOWN.
int link_rate(int *latency, int *netrate) {
    *latency = get_net_latency();
    *netrate = get_net_rate();
    if (speeds_is("modem")) return LR_DIALUP;
    if (speeds_is("dsl")) return LR_BROADBAND;
    if (speeds_is("lan")) return LR_LAN;
    // Both values at the placeholder mean that nothing has been measured or given.
    if (*latency == 20 && *netrate == 20) return LR_UNSET;
    if (*latency > 150 || *netrate < 20) return LR_DIALUP;
    if (*netrate < 150 || *latency > 50) return LR_BROADBAND;
    if (*netrate <= 300 || *latency > 9) return LR_UNKNOWN;
    return LR_LAN;
}

// Runs before an update is sent and restarts the client's timer, so that dt1 later counts from the
// start of the latest update. The earlier hook is still called, unless it is this function, which
// would recurse forever.
void measure_display_hook(rfbClientPtr cl) {
    ClientData *cd = cl ? (ClientData *)cl->clientData : nullptr;
    if (cd) dtime0(&cd->timer);
    if (saved_display_hook && saved_display_hook != measure_display_hook) saved_display_hook(cl);
}

// Handles one client per round, the first without a rate. It does nothing when both network
// figures were given, since the result would not be used by the getters.
void measure_send_rates(int init) {
    if (!measure_speeds || !screen) return;
    if (speeds_net_rate && speeds_net_latency) return;
    if (!screen->clientHead) return;
    // The hook is saved once, before this function first installs its own; saving it again later
    // could store measure_display_hook itself.
    if (!saved_hook_known) {
        saved_display_hook = screen->displayHook;
        saved_hook_known = true;
    }
    // The viewers must have been stable for four seconds after a disconnect.
    if (last_client_gone + 4 > dnow()) return;

    rfbClientPtr picked = nullptr;
    int waiting = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it))) {
        ClientData *cd = (ClientData *)cl->clientData;
        if (!cd || cd->send_cmp_rate > 0.0 || cl->onHold) continue;
        waiting++;
        if (!picked) picked = cl;
    }
    rfbReleaseClientIterator(it);

    auto restore_hook = [&]() { screen->displayHook = saved_display_hook; };

    if (init) {
        if (picked) {
            ClientData *cd = (ClientData *)picked->clientData;
            dtime0(&cd->timer);
            // Baselines for the byte differences taken by the second call.
            cd->cmp_bytes_sent = rfbStatGetSentBytes(picked);
            cd->raw_bytes_sent = rfbStatGetSentBytesIfRaw(picked);
        }
        if (waiting) screen->displayHook = measure_display_hook;
        return;
    }
    if (!picked) return;
    ClientData *cd = (ClientData *)picked->clientData;
    const double dt1 = dtime(&cd->timer);
    const int cbs = rfbStatGetSentBytes(picked) - cd->cmp_bytes_sent;
    const int rbs = rfbStatGetSentBytesIfRaw(picked) - cd->raw_bytes_sent;
    // Under 10000 bytes the elapsed time says little about bandwidth, so the client stays
    // unmeasured and a later round can pick it again.
    if (dt1 <= 0.0 || cbs < 10000) {
        restore_hook();
        return;
    }

    const int nclients = count_clients();
    const double gone0 = last_client_gone;
    // Must be asked after each pump, since picked and cd may be gone by then; the time of the last
    // disconnect catches one viewer replacing another at an equal count.
    auto changed = [&]() {
        const int n = count_clients();
        return n != nclients || n == 0 || last_client_gone != gone0;
    };

    const double hold_end = dnow() + kMaxHold;
    auto hold_left = [&]() { return std::max(0.0, hold_end - dnow()); };
    rfbPE(1000);
    if (changed()) {
        restore_hook();
        return;
    }
    {
        bool modified, requested;
        update_state(picked, modified, requested);
        if (modified) rfbPE(1000);
        if (changed()) {
            restore_hook();
            return;
        }
    }

    const int defer_save = screen->deferUpdateTime;
    char *http_save = screen->httpDir;
    // With no deferral the small test updates leave at once, and without httpDir the pumps don't
    // serve web requests during the timing. Every exit from here on has to put both back.
    screen->deferUpdateTime = 0;
    screen->httpDir = nullptr;
    auto restore_all = [&]() {
        screen->deferUpdateTime = defer_save;
        screen->httpDir = http_save;
        restore_hook();
    };

    // A small square needs few bytes, so the wait that follows is mostly the backlog draining plus
    // one round trip.
    mark_rect_as_modified(0, 0, 16, 16, 1);
    double dt2 = round_trip(picked, std::min(dt1 < 0.25 ? 5.0 : 15.0, hold_left()), false, changed);
    if (changed()) {
        restore_all();
        return;
    }
    double dt3 = 0.0;
    if (dt2 >= 0) {
        double samples[3];
        int ns = 0;
        for (int i = 0; i < 3 && hold_left() > 0; i++) {
            usleep(5 * 1000);
            mark_rect_as_modified(0, 0, 16, 16, 1);
            const double s = round_trip(picked, std::min(1.5, hold_left()), true, changed);
            if (changed()) {
                restore_all();
                return;
            }
            if (s >= 0) samples[ns++] = s;
        }
        // The first of three samples is dropped. The other two are averaged when within a factor
        // of two: 0.040 and 0.050 s give 0.045, while 0.040 and 0.100 keep 0.040.
        if (ns == 1) dt3 = samples[0];
        else if (ns == 2) dt3 = samples[1];
        else if (ns == 3) {
            dt3 = samples[1];
            if (samples[2] > 0) {
                const double ratio = samples[1] / samples[2];
                if (ratio > 0.5 && ratio < 2) dt3 = (samples[1] + samples[2]) / 2;
            }
        }
    } else {
        dt2 = 0.0;
    }
    screen->deferUpdateTime = defer_save;
    screen->httpDir = http_save;

    if (!changed()) {
        double dt = dt1 + dt2;
        // Half the latency is not sending time, so it comes off when it is small beside dt2. With
        // dt1 0.5, dt2 0.2 and dt3 0.04 the time is 0.68 s, and 340000 bytes make 500 KB/s.
        if (dt3 <= dt2 / 2.0) dt -= dt3 / 2.0;
        if (dt <= 0) dt = dt1;
        double cmp = cbs / dt;
        if (cmp < 1000) cmp = 1000;
        if (cmp > 100000000) cmp = 100000000;
        const double raw = rbs / dt;
        double lat = dt3;
        if (lat < 0.0005) lat = 0.0005;
        if (lat > 5) lat = 5;
        // Setting the rate above 0 also takes this client out of the pick in later rounds.
        cd->send_cmp_rate = cmp;
        cd->send_raw_rate = raw;
        cd->latency = lat;
        rfbLog("client %d network rate %.1f KB/sec (%.1f eff KB/sec)\n", cd->uid, cmp / 1000, raw / 1000);
        rfbLog("client %d latency:  %.1f ms\n", cd->uid, 1000.0 * lat);
        rfbLog("dt1: %.4f, dt2: %.4f dt3: %.4f bytes: %d\n", dt1, dt2, dt3, cbs);
        int l = 0, r = 0;
        const int cls = link_rate(&l, &r);
        rfbLog("link_rate: %s - %d ms, %d KB/s\n", lr_name(cls), l, r);
    }
    restore_hook();
}
