/*
 * Reads waiting user input between the main loop's passes and gives that loop a return code for
 * the pass. check_user_input tries the recorder check first, then a wireframe episode, then the
 * scheme that pointer_mode selects. Schemes 2 to 4 remember a value of got_pointer_input and take
 * a rise above it as new input, so the counter has to be read again after each batch. Scheme 4
 * also carries state from call to call in s4: one call notes that a frame is due, and the next
 * waits for it to go out.
 */
#include "userinput.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "core/options.h"
#include "core/tamrel_defs.h"
#include "core/util.h"
#include "input/cursor.h"
#include "input/pointer.h"
#include "screen/rates.h"
#include "screen/scan.h"
#include "screen/screen.h"
#include "screen/xwrappers.h"
#include "xrecord.h"

double last_bs_restore = 0.0, last_su_restore = 0.0;
int ncache0 = 0;
int drag_in_progress = 0;
double dt_cut = 0.05, Tfac_r = 1.0, Tfac_v = 1.0, Tfac_n = 1.0;

// The current values seed the array, so fields that sscanf does not reach keep them: "0.1,2"
// changes dt_cut and Tfac_r and leaves the other two. A null string changes nothing.
void parse_spin(const char *s) {
    if (!s) return;
    double v[4] = {dt_cut, Tfac_r, Tfac_v, Tfac_n};
    sscanf(s, "%lf,%lf,%lf,%lf", &v[0], &v[1], &v[2], &v[3]);
    dt_cut = v[0];
    Tfac_r = v[1];
    Tfac_v = v[2];
    Tfac_n = v[3];
}

// Adds up the framebuffer updates sent to all clients and tells whether the sum differs from the
// one at the previous call. The remembered sum is shared by all callers, so a call made just for
// the count also moves the baseline. With nofb or no screen, *count is left untouched.
int fb_update_sent(int *count) {
    static int last_count = 0;
    if (nofb || !screen) return 0;
    int sent = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    rfbClientPtr cl;
    while ((cl = rfbClientIteratorNext(it))) {
        rfbStatList *s = rfbStatLookupMessage(cl, rfbFramebufferUpdate);
        if (s) sent += s->sentCount;
    }
    rfbReleaseClientIterator(it);
    if (count) *count = sent;
    const int changed = sent != last_count;
    last_count = sent;
    return changed;
}

void eat_viewonly_input(int max_eat, int keep) {
    for (int i = 0; i < max_eat; i++) {
        const int p = got_pointer_calls, k = got_keyboard_calls;
        rfbCFD(0);
        if (got_pointer_calls > p) {
            if (debug_pointer) rfbLog("eat_viewonly_input: pointer: %d\n", i);
            continue;
        }
        if (got_keyboard_calls > k) {
            if (debug_keyboard) rfbLog("eat_viewonly_input: keyboard: %d\n", i);
            continue;
        }
        // A read that brought pointer or keyboard calls never ends the loop, while a quiet one
        // does once keep reads are done. With keep 3, quiet reads at i = 0 and 1 go on and one at
        // i = 2 stops.
        if (i >= keep - 1) break;
    }
}

namespace {

void flush_x() {
    if (!dpy) return;
    X_LOCK;
    XFlush_wr(dpy);
    X_UNLOCK;
}

void pump(long usec) {
    if (show_multiple_cursors) rfbPE(usec);
    else rfbCFD(usec);
}

// Reads whatever pointer input is waiting: up to 25 reads, stopping once a
// read after the second brings nothing new.
void drain(int &g) {
    for (int i = 0; i < 25; i++) {
        const int before = got_pointer_input;
        rfbCFD(0);
        if (i > 1 && got_pointer_input == before) break;
    }
    // Hands the new count back, so that the caller does not take the drained input for new input
    // again.
    g = got_pointer_input;
    flush_x();
}

void scheme2(double dt) {
    double t = dnow();
    if (!got_pointer_input) return;
    int g = got_pointer_input;
    double spent = 0.0;
    // Misses add up over the whole first phase; input in between does not reset them, unlike
    // miss_run below.
    int misses = 0;
    bool drained = false;
    for (;;) {
        pump(1000);
        rfbCFD(0);
        spent += dtime(&t);
        if (spent > 0.4 * dt) break;
        if (got_pointer_input > g) {
            drain(g);
            drained = true;
            continue;
        }
        if (++misses >= 2) break;
    }
    if (!drained) flush_x();
    if (dt <= 0.175) return;

    // Milliseconds per sleep, spreading three quarters of dt over 30 sleeps and capped at 10. A dt
    // of 0.25 gives 6.25, cut to 6; a dt of 0.5 gives 12, which exceeds 300 ms in total and
    // becomes 10.
    int slice = (int)(dt * 0.75 / 30 * 1000);
    if (30 * slice > 300) slice = 10;
    double slept = 0.0;
    int miss_run = 0;
    for (int i = 0; i < 30; i++) {
        usleep((useconds_t)slice * 1000);
        pump(1000);
        slept += dtime(&t);
        if (got_pointer_input > g) {
            drain(g);
            miss_run = 0;
        } else if (++miss_run >= 3) {
            break;
        }
        if (slept * 1000 > 30.0 * slice) break;
    }
}

// Both dragging schemes leave their loops through here, as drag_in_progress would otherwise stay
// set after the input is eaten.
void scheme_end(int with_input) {
    if (with_input > 1) {
        rfbCFD(2000);
        rfbCFD(2000);
    }
    drag_in_progress = 0;
}

void scheme3() {
    if (!got_pointer_input) return;
    double t = dnow(), spent = 0.0;
    // allowed is the budget of passes without new input, raised by one for every eighth pass with
    // input. consecutive starts at 1 and grows from the second quiet pass in a row, so the third
    // one makes it 3 and ends the loop.
    int allowed = 10, consecutive = 1, with_input = 0, g = got_pointer_input;
    bool prev_miss = false;
    for (int iter = 0;; iter++) {
        if (button_mask) drag_in_progress = 1;
        rfbCFD(2000);
        spent += dtime(&t);
        if (got_pointer_input == g) {
            if (prev_miss) consecutive++;
            if (spent > 0.5) break;
            prev_miss = true;
        } else {
            with_input++;
            if (with_input % 8 == 0) allowed++;
            if (spent > 0.5) break;
            prev_miss = false;
            if (got_pointer_input > g) {
                flush_x();
                consecutive = 1;
                g = got_pointer_input;
                // Skips the budget and the sleep below, so that steady input is limited by the
                // half second alone.
                continue;
            }
            g = got_pointer_input;
        }
        if (--allowed <= 0 || consecutive > 2) break;
        if (button_mask) usleep(iter == 0 ? 50 * 1000 : 10 * 1000);
    }
    scheme_end(with_input);
}

// Kept between calls: the smallest dt seen, the last latency estimate, and whether a frame is due
// together with the sent count at that moment.
struct Scheme4 {
    double dt_min = -1.0, dt_max = -1.0, Tdelay = 0.001;
    int push_frame = 0, update_count = 0, total_calls = 0;
    bool logged = false, spin_read = false;
};
Scheme4 s4;

void scheme4(double dt) {
    if (!s4.spin_read) {
        parse_spin(getenv("SPIN"));
        s4.spin_read = true;
    }
    s4.total_calls++;
    const double B = (double)tile_x * tile_y * bpp / 8;
    if (dt > 0.0 && (s4.dt_min < 0.0 || dt < s4.dt_min)) s4.dt_min = dt;
    if (dt > s4.dt_max) s4.dt_max = dt;
    const double dt_min = s4.dt_min > 0.0 ? s4.dt_min : 0.05;
    double read_rate = 6000000.0;
    if (s4.total_calls > 30 && s4.dt_min > 0.0) {
        // From the 31st call on, the rate is one line per tile row over the smallest dt: 5120
        // bytes, 32 rows and 0.02 s give 8192000 bytes per second. A nonzero get_read_rate()
        // replaces it below.
        read_rate = (double)main_bytes_per_line * ntiles_y / s4.dt_min;
        if (!s4.logged) {
            rfbLog("measured screen read rate: %.2f Bytes/sec\n", read_rate);
            s4.logged = true;
        }
    }
    double t = dnow(), spent = 0.0;
    if (s4.push_frame) {
        // Waits for the sent count to move away from the one noted when the frame fell due, for at
        // most half the larger of dt_cut and dt: 0.05 and 0.03 give 0.025 s. With nofb just the
        // time limit ends the wait.
        const double limit = 0.5 * std::max(dt_cut, dt);
        bool pumped = false;
        for (;;) {
            int now_count = 0;
            if (!nofb) fb_update_sent(&now_count);
            if (!nofb && now_count != s4.update_count) {
                if (pumped) flush_x();
                break;
            }
            rfbPE(2000);
            pumped = true;
            spent += dtime(&t);
            if (spent > limit) {
                flush_x();
                break;
            }
        }
        s4.push_frame = 0;
        s4.update_count = 0;
    }
    if (!got_pointer_input) return;

    const double raw = get_raw_rate(), cmp = get_cmp_rate();
    double net = get_net_rate();
    if (net == 0) net = 50000;
    const int read = get_read_rate();
    if (read) read_rate = read * 1000000.0;
    const int latency = get_net_latency();
    if (latency) s4.Tdelay = latency * 0.5 / 1000;
    // Scales the network rate from compressed to raw bytes: raw 1000000, cmp 100000 and net 50000
    // give 500000.
    const double net_rate = cmp > 0 ? raw / cmp * net : net;
    const double raw_d = raw > 0 ? raw : 1.0, net_d = net_rate > 0 ? net_rate : 1.0;
    // Estimated seconds to read, encode and send one tile. At 4096 bytes per tile, factors of 1
    // and rates of 6000000, 1000000 and 500000, that is about 0.013 s.
    const double Ttile = B * (Tfac_r / read_rate + Tfac_v / raw_d + Tfac_n / net_d);

    spent = 0.0;
    t = dnow();
    // Starting at -1.0 lets the first pass scan even without input: with dt_min 0.05 the test is
    // spent > -0.9. Later scans are more than 0.1 s apart.
    double last_poll = -1.0;
    int g = got_pointer_input, with_input = 0, consecutive = 1;
    bool prev_miss = false, first_input = true;
    for (int iter = 0;; iter++) {
        if (button_mask) drag_in_progress = 1;
        rfbCFD(2000);
        spent += dtime(&t);
        const bool input = got_pointer_input > g;
        int tiles = 0;
        if ((iter == 0 && input) || spent > last_poll + 2 * dt_min) {
            tiles = scan_for_updates(1);
            last_poll = spent;
        }
        if (!input) {
            if (prev_miss) consecutive++;
            prev_miss = true;
        } else {
            with_input++;
            prev_miss = false;
        }
        // Enough tiles changed and more time has gone into input than they should take to deliver,
        // so eating stops and the next call waits for the frame.
        if (tiles > 10 && spent > tiles * Ttile + s4.Tdelay) {
            s4.push_frame = 1;
            if (!nofb) fb_update_sent(&s4.update_count);
            break;
        }
        if (input) {
            flush_x();
            g = got_pointer_input;
            first_input = false;
            continue;
        }
        // The second quiet pass in a row raises consecutive to 2 and ends the loop.
        if (consecutive != 1) break;
        if (button_mask) usleep(first_input && iter == 0 ? 50 * 1000 : 10 * 1000);
    }
    scheme_end(with_input);
}

}  // namespace

int check_user_input(double dt, double dtr, int tile_diffs, int *cnt) {
    (void)dtr;
    (void)tile_diffs;
    int dummy = 0;
    if (!cnt) cnt = &dummy;
    // A skip of 1 makes the remainder 0, so ui_skip 0 never skips a pass. With 4, counts 1, 2 and
    // 3 return 1 and are advanced here; a multiple of 4 is not, which leaves that step to the
    // caller.
    const int skip = ui_skip == 0 ? 1 : ui_skip;
    if (rawfb_vnc_reflect) {
        if (got_user_input && *cnt % skip != 0) {
            (*cnt)++;
            return 1;
        }
    }
    if (raw_fb && !dpy) return 0;
    if (use_xrecord) {
        const int rc = check_xrecord();
        if (rc) {
            if (debug_scroll && rc > 1) fprintf(stderr, "  CXR: check_user_input ret %d\n", rc);
            // Code 1 from the recorder becomes 0 and code 2 becomes 1; a code of 0 lets the checks
            // below run.
            return rc - 1;
        }
    }
    if (wireframe && check_wireframe()) return 0;

    if (pointer_mode == 1) {
        if ((got_user_input || ui_skip < 0) && *cnt % skip != 0) {
            (*cnt)++;
            flush_x();
            return 1;
        }
        return 0;
    }
    if (pointer_mode >= 2 && pointer_mode <= 4) {
        if (got_keyboard_input && *cnt % skip != 0) {
            (*cnt)++;
            return 1;
        }
        if (pointer_mode == 2) scheme2(dt);
        else if (pointer_mode == 3) scheme3();
        else scheme4(dt);
    }
    return 0;
}
