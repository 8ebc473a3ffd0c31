/*
 * Turns viewer pointer events into X input or passes them to an input pipe. pointer_event checks
 * rights, maps coordinates back to display size and offers the event to the pipe; what goes on to
 * X may wait in a short queue before update_x11_pointer_position and then update_x11_pointer_mask
 * inject it. Button changes go through pointer_map, which initialize_pointer_map must have filled
 * first, and may come out as other buttons or as keystrokes. Locks nest in the order INPUT_LOCK,
 * POINTER_LOCK, X_LOCK. A negative mask is no event but a request to send what is queued.
 */
#include "pointer.h"

#include <X11/keysym.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "connections.h"
#include "cursor.h"
#include "handoff.h"
#include "keyboard.h"
#include "linuxfb.h"
#include "macosx.h"
#include "options.h"
#include "scan.h"
#include "screen.h"
#include "tamrel_defs.h"
#include "uinput.h"
#include "unixpw.h"
#include "scroll_detect.h"
#include "userinput.h"
#include "util.h"
#include "v4l.h"
#include "win_utils.h"
#include "xi2_devices.h"
#include "xinerama.h"
#include "xwrappers.h"

double last_pointer_time = 0.0;
// Moves on each change of the mask, so a release counts as well as a press.
double last_pointer_click_time = 0.0;
time_t last_pointer_input = 0;
rfbClientPtr last_pointer_client = nullptr;
FILE *pipeinput_fh = nullptr;
int pipeinput_int = 0;
// Nonzero lets an event that went to the pipe carry on to the X display too.
int pipeinput_tee = 0;
// The last mask of whichever viewer acted last. Changes are worked out against it only when there
// is no client record; otherwise the client's own ptr_buttonmask is used.
int button_mask = 0;
int button_mask_prev = 0;
int pipeinput_cons_fd = -1;
char *pipeinput_cons_dev = nullptr;
double pointer_flush_delay = 0.0;
int pointer_queued_sent = 0;
int num_buttons = -1;
// Indexed by the viewer's button, 1 to 5; row 0 is filled but never looked up. A row is read up to
// its first entry with end set, and that entry is not sent.
prtremap_t pointer_map[6][PTR_MAP_EVENTS];

namespace {

// Gives null for a null client, which is how internal calls and the events of departed viewers
// arrive, so callers need a fallback.
ClientData *client_data(rfbClientPtr client) { return client ? (ClientData *)client->clientData : nullptr; }

int ptr_device(rfbClientPtr client) {
    ClientData *cd = client_data(client);
    return cd ? cd->ptr_id : -1;
}

int kbd_device_of(rfbClientPtr client) {
    ClientData *cd = client_data(client);
    return cd ? cd->kbd_id : -1;
}

// ---------------------------------------------------------------------------
// The hold-back queue.

constexpr int QUEUE_MAX = 32;

// One event waiting to be injected. A mask of -1, or coordinates of -1, marks a part the viewer
// had no right to send, and the replay skips that part.
struct queued_event {
    int mask, x, y;
    rfbClientPtr client;
};

// Events in order of arrival. dt adds up the waiting time since the queue was last emptied and is
// compared with maxwait, which takes over pointer_flush_delay whenever that is above 0.
struct {
    queued_event ev[QUEUE_MAX];
    int n = 0;
    double dt = 0.0;
    double timer = 0.0;
    double maxwait = 0.4;
} queue;

// Replays in arrival order, position before buttons, so a held-back click lands where it was made.
// The caller holds POINTER_LOCK and must reset queue.n afterwards, or the same events would go out
// again.
void send_queued_events(void) {
    for (int i = 0; i < queue.n; i++) {
        const queued_event &e = queue.ev[i];
        if (debug_pointer) rfbLog("pointer(): sending event %d %.4f\n", i + 1, dnowx());
        bool did = false;
        if (e.x >= 0 && e.y >= 0) {
            update_x11_pointer_position(e.x, e.y, e.client);
            did = true;
        }
        if (e.mask >= 0) {
            update_x11_pointer_mask(e.mask, e.client);
            did = true;
        }
        if (did) pointer_queued_sent++;
    }
}

}  // namespace

void pointer_forget_client(rfbClientPtr client) {
    POINTER_LOCK;
    // Its held-back events are still sent, as the display's own.
    for (int i = 0; i < queue.n; i++) {
        // With a null client the replay uses device -1 and compares against the global button_mask
        // instead of reading a record that is about to go.
        if (queue.ev[i].client == client) queue.ev[i].client = nullptr;
    }
    POINTER_UNLOCK;
}

namespace {

// Returns 1 when the event was held back (nothing to inject now); sets
// *want_flush when the display must be flushed afterwards.
int defer_or_send(int mask, int x, int y, rfbClientPtr client, const allowed_input_t &input, int *want_flush) {
    int active = 0;
    // There are two grounds for holding back: a delay set by the scroll detection, or a threaded
    // run, where events wait only while a framebuffer copy is in progress.
    if (pointer_flush_delay > 0.0) {
        active = 1;
        queue.maxwait = pointer_flush_delay;
    } else if (use_threads && pointer_mode != 1) {
        active = 1;
    }
    // Events still held when the delay was switched off are sent, not kept.
    if (!active && queue.n == 0) return 0;

    POINTER_LOCK;
    if (active && mask >= 0 && (pointer_flush_delay > 0.0 || fb_copy_in_progress)) {
        // Zero means the timer has never run; it is started here so that the first wait is
        // measured from now and not from time zero.
        if (queue.timer == 0.0) dtime0(&queue.timer);
        queue.dt += dtime(&queue.timer);
        // Once the queue is full or the wait is used up, the held events are sent below and the
        // current one is injected by the caller. With 32 events held, the 33rd empties the queue
        // and then follows them itself.
        if (queue.n < QUEUE_MAX && queue.dt < queue.maxwait) {
            queued_event &e = queue.ev[queue.n++];
            // The viewer's rights are applied now, because the replay does not ask for them again.
            e.mask = input.button ? mask : -1;
            e.x = input.motion ? x : -1;
            e.y = input.motion ? y : -1;
            e.client = client;
            if (debug_pointer) rfbLog("pointer(): deferring event %d %.4f\n", queue.n, dnowx());
            POINTER_UNLOCK;
            return 1;
        }
        *want_flush = 1;
    }
    const int had = queue.n;
    send_queued_events();
    // Only a flush-only call gets here with a negative mask; it pushes the requests to the server
    // itself when the events had waited longer than maxwait. For a real event that is left to the
    // caller through want_flush.
    if (mask < 0 && had && queue.dt > queue.maxwait && dpy) {
        X_LOCK;
        XFlush_wr(dpy);
        X_UNLOCK;
        if (debug_pointer) rfbLog("pointer(): calling XFlush %.4f\n", dnowx());
    }
    // Cleared only after sending, with the clock restarted, so that the next held event gets the
    // full wait again.
    queue.n = 0;
    queue.dt = 0.0;
    dtime0(&queue.timer);
    POINTER_UNLOCK;
    return 0;
}

// One "Pointer" line of the -pipeinput stream.
void write_pointer_line(int mask, int x, int y, rfbClientPtr client, const allowed_input_t &input) {
    ClientData *cd = client_data(client);
    int num = cd ? cd->uid : 0;
    // A negative id tells the command that this viewer's event is not permitted here; the line is
    // still written. An id of 0 cannot show the difference.
    if (view_only || (!input.motion && !input.button)) num = -num;
    const int prev = cd ? cd->ptr_buttonmask : button_mask;
    std::string hint;
    if (mask != prev) {
        // Names just the buttons that changed: going from mask 1 to mask 5 gives "ButtonPress-3",
        // and from 5 to 0 gives "ButtonRelease-1,ButtonRelease-3".
        for (int b = 1; b <= 5; b++) {
            const int bit = 1 << (b - 1);
            if ((mask & bit) == (prev & bit)) continue;
            if (!hint.empty()) hint += ",";
            hint += ((mask & bit) ? "ButtonPress-" : "ButtonRelease-") + std::to_string(b);
        }
        if (hint.size() > 99) hint.resize(99);
    }
    if (hint.empty()) hint = "None";
    fprintf(pipeinput_fh, "Pointer %d %d %d %d %s\n", num, x, y, mask, hint.c_str());
    // Without the flush the line would sit in the stdio buffer and the command would see the
    // pointer move late and in bursts.
    fflush(pipeinput_fh);
    check_pipeinput();
}

// Built-in input-pipe targets.  Returns 1 when the event went to a pipe.
int pipe_pointer(int mask, int x, int y, rfbClientPtr client, const allowed_input_t &input) {
    // Numbers outside 1 to 5 mean the external command, and without an open stream the result is
    // 0, so the event goes on to X. A built-in target yields 1 even when, as in case 5, the event
    // was withheld.
    switch (pipeinput_int) {
    case 1:
        v4l_pointer_command(mask, x, y, client);
        break;
    case 2:
        console_pointer_command(mask, x, y, client);
        break;
    case 3:
        uinput_pointer_command(mask, x, y, client);
        break;
    case 4:
        macosx_pointer_command(mask, x, y, client);
        break;
    case 5:
        // The reflected server must not get what this viewer may not do here.
        if (!view_only && (input.motion || input.button)) vnc_reflect_send_pointer(x, y, mask);
        break;
    default:
        if (!pipeinput_fh) return 0;
        write_pointer_line(mask, x, y, client, input);
        break;
    }
    return 1;
}

// Called with INPUT_LOCK held, for events that count as user activity; flush-only calls never come
// here.
void stamp_pointer_input(rfbClientPtr client) {
    got_user_input++;
    got_pointer_input++;
    last_pointer_client = client;
    last_pointer_time = dnow();
    last_input = last_event = time(nullptr);
}

// The edges belong to the rectangle: x1=10 and x2=20 cover both 10 and 20. At most the first 100
// rectangles are looked at.
bool inside_blackout(int x, int y) {
    if (!blackout_ptr || blackouts <= 0) return false;
    for (int i = 0; i < blackouts && i < 100; i++) {
        const blackout_t &b = blackr[i];
        if (x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2) {
            if (debug_pointer)
                rfbLog("pointer(): blackout_ptr skipping x=%d y=%d in rectangle %d,%d %d,%d\n", x, y, b.x1, b.y1,
                       b.x2, b.y2);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// -buttonmap parsing.

// The longest key list between two colons; longer ones are cut to it.
constexpr size_t MAX_KEYLIST = 999;
// Counts unknown names too, but not empty items. Staying well below the row's 50 entries leaves
// room for the modifier releases added at the end and for the end mark.
constexpr int MAX_LIST_ITEMS = 30;

// Tells which keys stay down until named again or until the list ends. The two lock keys lie
// inside the keysym range but are tapped like ordinary keys, since a lock takes effect on one
// press and release.
bool is_toggled_modifier(KeySym ks) {
    if (ks == XK_Caps_Lock || ks == XK_Shift_Lock) return false;
    return ks >= XK_Shift_L && ks <= XK_Hyper_R;
}

// Makes each button send itself: entry 0 holds the button and entry 1 still carries the end mark.
// This must run before a remap string is parsed, as buttons not named there keep this setting.
void reset_pointer_map(void) {
    for (int b = 0; b < 6; b++) {
        for (int k = 0; k < PTR_MAP_EVENTS; k++) {
            pointer_map[b][k] = prtremap_t{NoSymbol, 0, 1, 0, 0, 0};
        }
        if (b >= 1) {
            pointer_map[b][0].button = b;
            pointer_map[b][0].end = 0;
        }
    }
}

// Parses one target for source button `from` at *s, advancing *s.  from
// outside 1..5 consumes the target without effect.
void buttonparse(int from, const char **s) {
    const char *p = *s;
    if (!*p) return;
    const bool valid_from = from >= 1 && from <= 5;
    if (*p != ':') {
        const char c = *p;
        *s = p + 1;
        if (!valid_from) return;
        // A single digit replaces just the button in entry 0, and the end mark in entry 1 from the
        // reset closes the row. A target up to 9 is accepted here; it is checked against
        // num_buttons when it is sent.
        if (c >= '1' && c <= '9') {
            const int to = c - '0';
            rfbLog("remap button %d using \"%c\"\n", from, c);
            rfbLog("   button: %d -> %d\n", from, to);
            pointer_map[from][0].button = to;
        } else {
            rfbLog("skipping invalid remap button \"%d\" for button %d from string \"%c\"\n", (int)c, from, c);
        }
        return;
    }
    const char *start = p + 1;
    // A list without a closing colon takes the rest of the string, leaving nothing for later
    // buttons.
    const char *close = strchr(start, ':');
    std::string list = close ? std::string(start, close - start) : std::string(start);
    *s = close ? close + 1 : start + strlen(start);
    // Checked only after *s has moved on, so the target of an unusable source button is skipped
    // whole and the following buttons keep their own targets.
    if (!valid_from) return;
    if (list.size() > MAX_KEYLIST) {
        rfbLog("buttonparse: keysym list too long: %s\n", list.c_str());
        list.resize(MAX_KEYLIST);
    }
    rfbLog("remap button %d using \"%s\"\n", from, list.c_str());

    prtremap_t *row = pointer_map[from];
    int n = 0;
    // Indexed by keycode, which is at most 255; true while the list so far has left that modifier
    // pressed.
    bool held[256] = {};
    int items = 0;
    size_t pos = 0;
    bool stop = false;
    while (pos <= list.size() && !stop) {
        size_t plus = list.find('+', pos);
        std::string item = list.substr(pos, plus == std::string::npos ? std::string::npos : plus - pos);
        // Moving past the end stops the loop, and the empty item after a trailing "+" is skipped.
        // As "+" separates items, that key has to be given by its keysym name, "plus".
        pos = plus == std::string::npos ? list.size() + 1 : plus + 1;
        if (item.empty()) continue;
        if (++items > MAX_LIST_ITEMS || n >= PTR_MAP_EVENTS - 1) {
            rfbLog("buttonparse: too many button map events: %s\n", list.c_str());
            break;
        }
        unsigned long hex = 0;
        KeySym ks = NoSymbol;
        if (!strncmp(item.c_str(), "0x", 2) && scan_hexdec(item.c_str(), &hex)) {
            ks = (KeySym)hex;
        } else if (strncmp(item.c_str(), "Button", 6) != 0) {
            ks = XStringToKeysym(item.c_str());
        }
        if (ks != NoSymbol) {
            prtremap_t &e = row[n];
            // Starts as a tap, with press and release both set; a modifier has one of the two
            // taken away below.
            e = prtremap_t{ks, 0, 0, 0, 1, 1};
            if (!dpy) {
                // Without a display the keycode is unknown: the list ends here.
                e.end = 1;
                stop = true;
                n++;
                break;
            }
            X_LOCK;
            e.keycode = XKeysymToKeycode(dpy, ks);
            X_UNLOCK;
            // The first mention presses and the next releases: "Shift_L+a+Shift_L+b" gives Shift
            // down, a tapped, Shift up, b tapped.
            if (is_toggled_modifier(ks)) {
                const bool pressed = held[e.keycode];
                e.down = pressed ? 0 : 1;
                e.up = pressed ? 1 : 0;
                held[e.keycode] = !pressed;
            }
            rfbLog("   event %d: keysym %s (0x%x) -> keycode 0x%x down=%d up=%d\n", n + 1, item.c_str(),
                   (unsigned)ks, e.keycode, e.down, e.up);
            n++;
        } else if (!strncmp(item.c_str(), "Button", 6) && is_decimal(item.c_str() + 6)) {
            int b = atoi(item.c_str() + 6);
            // A button of 0 would mark the entry as a key event, so "Button0" becomes -1, which
            // do_button_mask_change logs and does not send.
            if (b == 0) b = -1;
            row[n] = prtremap_t{NoSymbol, 0, 0, b, 0, 0};
            rfbLog("   event %d: button %d\n", n + 1, b);
            n++;
        } else {
            rfbLog("buttonparse: ignoring unknown keysym: %s\n", item.c_str());
        }
    }
    // Release modifiers the list left pressed.
    for (int kc = 0; kc < 256 && !stop; kc++) {
        if (!held[kc]) continue;
        if (n >= PTR_MAP_EVENTS - 1) {
            rfbLog("buttonparse: too many button map events: %s\n", list.c_str());
            break;
        }
        KeySym ks = NoSymbol;
        // The keysym is looked up again only for the debug log; the keycode is what gets sent.
        for (int k = 0; k < n; k++) {
            if (row[k].keycode == kc && !row[k].button) ks = row[k].keysym;
        }
        row[n++] = prtremap_t{ks, (KeyCode)kc, 0, 0, 0, 1};
    }
    // Closes the row after its last event, which also clears the default: an empty list "::" sets
    // the mark in entry 0, so the button sends nothing.
    if (n < PTR_MAP_EVENTS) row[n].end = 1;
    row[PTR_MAP_EVENTS - 1].end = 1;
}

}  // namespace

// ---------------------------------------------------------------------------

void update_x11_pointer_position(int x, int y, rfbClientPtr client) {
    if (raw_fb && !dpy) return;
    const int dev = ptr_device(client);
    X_LOCK;
    // A repeat of the known position sends no motion unless always_inject is set, but the cursor
    // shape and the activity times below are still updated.
    if (always_inject || x != cursor_x || y != cursor_y) {
        // XTest takes coordinates on the screen, so the offsets off_x and off_y are added; the
        // warp calls take them relative to the window and must not have them.
        if (!use_xwarppointer) {
            XTestFakeMotionEvent_wr(dpy, dev, scr, x + off_x + coff_x, y + off_y + coff_y, 0);
        } else if (use_multipointer) {
            XIWarpPointer_wr(dpy, dev, None, window, 0, 0, 0, 0, x + coff_x, y + coff_y);
        } else if (dpy) {
            XWarpPointer(dpy, None, window, 0, 0, 0, 0, x + coff_x, y + coff_y);
        }
    }
    X_UNLOCK;
    cursor_x = x;
    cursor_y = y;
    cursor_changes += set_cursor(x, y, get_which_cursor());
    last_input = last_event = time(nullptr);
}

void update_x11_pointer_mask(int mask, rfbClientPtr client) {
    last_input = last_event = time(nullptr);
    if (raw_fb && !dpy) return;
    ClientData *cd = client_data(client);
    // With several viewers, each one's changes are measured against its own last mask, so one
    // viewer's motion with no button down does not release what another is holding.
    const int prev = cd ? cd->ptr_buttonmask : button_mask;
    // The window under this viewer's own pointer takes its clicks and, on a
    // fresh press, its keyboard.
    if (use_multipointer && mask && cd) setXIClientPointer(dpy, cd->ptr_id);
    if (mask != prev) last_pointer_click_time = dnow();

    // Runs before the buttons are injected, and its result keeps a press that is being recorded
    // for scrolling from starting a wireframe as well.
    const int recording = scroll_pointer_press(mask, prev);
    if (use_multipointer && mask && !prev && cd) setDeviceFocus(dpy, cd->ptr_id);
    if (mask && !prev && wireframe && !wireframe_in_progress && !recording) {
        const char *mode = wireframe_copyrect ? wireframe_copyrect : wireframe_copyrect_default;
        // The stacking list is the main loop's: it walks it meanwhile.
        if (!mode || strcmp(mode, "never") != 0) run_in_main_loop([] { snapshot_stack_list(0, 0); });
        wireframe_note_press();
    }

    X_LOCK;
    for (int b = 1; b <= 5; b++) {
        const int bit = 1 << (b - 1);
        // Only buttons that changed are sent: from 0x1 to 0x5 button 3 goes down and button 1 is
        // left alone. Bits above the fifth are stored with the mask but inject nothing.
        if ((mask & bit) == (prev & bit)) continue;
        if (debug_pointer) rfbLog("pointer(): mask change: mask: 0x%x -> 0x%x button: %d\n", prev, mask, b);
        do_button_mask_change(mask, b, client);
    }
    X_UNLOCK;
    // Stored after the loop, as do_button_mask_change still logs button_mask as the old value.
    button_mask_prev = button_mask;
    button_mask = mask;
    if (cd) cd->ptr_buttonmask = mask;
}

// Takes no lock itself: the caller must hold X_LOCK, as update_x11_pointer_mask does around its
// loop.
void do_button_mask_change(int mask, int button, rfbClientPtr client) {
    if (button < 1 || button > 5) return;
    const int down = (mask & (1 << (button - 1))) ? 1 : 0;
    const prtremap_t *row = pointer_map[button];
    for (int k = 0; k < PTR_MAP_EVENTS; k++) {
        const prtremap_t &e = row[k];
        if (e.end) break;
        // A mapped button follows both press and release of the source button, while key events
        // are all sent on the press and the release adds nothing. So ":Button1+Button3:" holds
        // both buttons down together.
        if (e.button) {
            const int b = e.button;
            // A count of 0 or less means the number is unknown, and then no upper limit is
            // applied.
            if (b >= 1 && (num_buttons <= 0 || b <= num_buttons)) {
                if (debug_pointer)
                    rfbLog("pointer(): sending button %d %s (event %d)\n", b, down ? "down" : "up", k + 1);
                XTestFakeButtonEvent_wr(dpy, ptr_device(client), (unsigned)b, down ? True : False, 0);
            } else {
                rfbLog("ignoring mouse button out of bounds: %d>%d mask: 0x%x -> 0x%x\n", b, num_buttons,
                       button_mask, mask);
            }
        } else if (down) {
            if (debug_pointer) {
                rfbLog("pointer(): sending button %d down as keycode 0x%x (event %d)\n", button, e.keycode, k + 1);
                rfbLog("           down=%d up=%d keysym: %s\n", e.down, e.up, keysym_name(e.keysym));
            }
            const int kdev = kbd_device_of(client);
            if (e.down) XTestFakeKeyEvent_wr(dpy, kdev, e.keycode, True, 0);
            if (e.up) XTestFakeKeyEvent_wr(dpy, kdev, e.keycode, False, 0);
        }
    }
}

void initialize_pointer_map(char *remap) {
    if (raw_fb && !dpy) {
        num_buttons = 5;
        rfbLog("Manually set num_buttons to: %d\n", num_buttons);
    } else if (dpy) {
        unsigned char map[5];
        X_LOCK;
        // Returns the server's full button count even if that is above 5; the array size only
        // limits how many entries are filled in.
        num_buttons = XGetPointerMapping(dpy, map, 5);
        X_UNLOCK;
        if (num_buttons < 0) num_buttons = 0;
        rfbLog("The X server says there are %d mouse buttons.\n", num_buttons);
    } else {
        num_buttons = 5;
    }
    reset_pointer_map();
    if (!remap || !*remap) return;

    std::string str = remap;
    const size_t eq = str.rfind('=');
    // A trailing "=number" overrides the button count and is cut off before parsing: "12-21=3"
    // sets num_buttons to 3 and leaves "12-21".
    if (eq != std::string::npos && eq + 1 < str.size() && is_decimal(str.c_str() + eq + 1)) {
        const int n = atoi(str.c_str() + eq + 1);
        if (num_buttons && num_buttons <= n)
            rfbLog("warning: increasing number of mouse buttons from %d to %d\n", num_buttons, n);
        num_buttons = n;
        str.resize(eq);
    }
    const size_t dash = str.find('-');
    if (dash == std::string::npos) return;
    rfbLog("remapping pointer buttons using string:\n");
    rfbLog("   \"%s\"\n", str.c_str());
    const std::string from = str.substr(0, dash);
    const char *s = str.c_str() + dash + 1;
    // Each character before the dash takes one target after it, a digit or a whole colon list. In
    // "123-3:Control_L+c:1" button 1 becomes 3, button 2 types Control-c and button 3 becomes 1.
    for (char c : from) {
        if (!*s) break;
        buttonparse(c >= '1' && c <= '5' ? c - '0' : -1, &s);
    }
}

void pointer_event(int mask, int x, int y, rfbClientPtr client) {
    // LibVNCServer ignores other clients' pointer events while one client holds a button; clearing
    // the holder lets viewers with their own pointers press at the same time.
    if (client && use_multipointer && screen) screen->pointerClient = nullptr;
    if (threads_drop_input) return;

    if (mask >= 0) {
        got_pointer_calls++;
        if (debug_pointer && !getenv("TAMREL_DB_NOMOTION")) {
            static int last_x = 0, last_y = 0;
            static double last_t = 0.0;
            const double now = dnowx();
            rfbLog("# pointer(mask: 0x%x, x:%4d, y:%4d) dx: %3d dy: %3d dt: %.4f t: %.4f\n", mask, x, y,
                   x - last_x, y - last_y, now - last_t, now);
            last_x = x;
            last_y = y;
            last_t = now;
        }
    }
    if (unixpw_in_progress) return;

    allowed_input_t input;
    get_allowed_input(client, &input);

    if (mask >= 0) {
        // Rotation is undone before scaling, so the scaled size is applied to unrotated
        // coordinates. With scaled_x at 800 and dpy_x at 1600, x=400 becomes 800.
        if (rotating) rotate_coords_inverse(x, y, &x, &y, -1, -1);
        if (scaling && scaled_x > 0 && scaled_y > 0) {
            x = nfix((int)((double)x / scaled_x * dpy_x), dpy_x);
            y = nfix((int)((double)y / scaled_y * dpy_y), dpy_y);
        }
    }

    // Held until the event is finished, to keep events from different threads in order. Every
    // return below has to release it.
    INPUT_LOCK;
    if (mask >= 0 && pipe_pointer(mask, x, y, client, input) && !pipeinput_tee) {
        if (!view_only || raw_fb) stamp_pointer_input(client);
        // The X path is not reached here, so the mask is remembered now; otherwise the next event
        // would report the same button change to the pipe again.
        if (input.motion) {
            button_mask_prev = button_mask;
            button_mask = mask;
            if (ClientData *cd = client_data(client)) cd->ptr_buttonmask = mask;
        }
        INPUT_UNLOCK;
        return;
    }
    // Comes after the pipe, which is given events in view-only mode too; from here on they would
    // reach the display.
    if (view_only) {
        INPUT_UNLOCK;
        return;
    }
    if (mask >= 0) {
        if (!input.motion && !input.button) {
            INPUT_UNLOCK;
            return;
        }
        stamp_pointer_input(client);
        // The event already counts as user activity but moves nothing, and the stored mask stays
        // as it was. A button still down when the pointer leaves the rectangle is therefore
        // pressed at the first point outside.
        if (inside_blackout(x, y)) {
            INPUT_UNLOCK;
            return;
        }
    }

    int want_flush = 0;
    if (defer_or_send(mask, x, y, client, input, &want_flush)) {
        INPUT_UNLOCK;
        return;
    }
    if (mask < 0) {
        if (debug_pointer) rfbLog("pointer(): flush only.  %.4f\n", dnowx());
        INPUT_UNLOCK;
        return;
    }

    int sent = 0;
    // Motion goes first so that the button acts at the new position; each part depends on its own
    // right.
    if (input.motion) {
        update_x11_pointer_position(x, y, client);
        sent = 1;
    }
    if (input.button) {
        update_x11_pointer_mask(mask, client);
        sent = 1;
    }
    // Xlib buffers requests, so they are pushed out here when there is no framebuffer polling or
    // when the wait for held-back events has run out.
    if (dpy && ((sent && nofb) || want_flush)) {
        X_LOCK;
        XFlush_wr(dpy);
        X_UNLOCK;
        if (debug_pointer) rfbLog("pointer(): calling XFlush+%.4f\n", dnowx());
    }
    INPUT_UNLOCK;
}

