#ifndef TAMREL_E2E_FIXTURE_H
#define TAMREL_E2E_FIXTURE_H
// End-to-end test support: a private Xvfb, a tamrel process, and a real
// libvncclient viewer. Every process started here is stopped by its owner's
// destructor, so a failing test leaves nothing behind.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _rfbClient;

namespace e2e {

using Clock = std::chrono::steady_clock;

// Polls pred every 20 ms until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &pred, int timeout_ms);

struct CommandResult {
    int status = -1;  // exit code, or 128+signal, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs argv (no shell) with extra environment, feeding stdin_text; bounded.
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env = {},
                          int timeout_ms = 10000, const std::string &stdin_text = "");

// Where a log stood at a moment: a wait from it sees only what came after.
using LogMark = size_t;

// The last few thousand characters of a log, for failure messages.
std::string log_tail(const std::string &log);

// The first sanitizer report (or caught crash signal) in a tamrel log, with
// the lines after it; empty when there is none.
std::string sanitizer_report(const std::string &log);

// A child process with its stdout on a pipe and stderr in a temporary file.
// A tamrel run this way has its log checked for sanitizer reports when it
// is replaced or destroyed: a report fails the running test.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {});
    pid_t pid() const { return pid_; }
    bool running();
    // Waits for a line on stdout that begins with prefix; returns the rest of it.
    bool wait_line(const std::string &prefix, std::string &rest, int timeout_ms);
    // Sends sig (if still running) and waits for the exit; returns the status as run_command does.
    int stop(int sig = 15, int timeout_ms = 10000);
    // Waits for the process to end by itself; -2 on timeout.
    int wait_exit(int timeout_ms);
    std::string stdout_text();
    std::string stderr_text() const;
    // The present end of the stderr log, and a wait for text written after mark.
    LogMark log_mark() const;
    bool wait_log(const std::string &text, LogMark mark, int timeout_ms = 10000) const;
    // Whether the owner saw the process end (running() false, wait_exit, stop).
    bool exit_seen() const { return exit_seen_; }

private:
    friend class Server;
    bool alive();
    int halt(int sig, int timeout_ms);
    int await_exit(int timeout_ms);
    void check_reports();
    void read_available(int timeout_ms);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_buf_;
    size_t out_pos_ = 0;
    std::string err_path_;
    int status_ = -1;
    bool exited_ = false;  // ended, but kept a zombie until release()
    bool reaped_ = false;
    bool exit_seen_ = false;
    bool check_reports_ = false;  // a tamrel: its log must hold no sanitizer report
    std::string command_;
    void release();
};

// A private Xvfb found through -displayfd.
class Xvfb {
public:
    explicit Xvfb(const std::string &screen = "640x480x24", const std::vector<std::string> &extra = {});
    ~Xvfb();
    bool ok() const { return !display_.empty(); }
    const std::string &display() const { return display_; }
    void kill_server();

private:
    Process proc_;
    std::string display_;
};

// A running tamrel serving a display; started with -rfbport from a free port
// unless the arguments already choose one. At destruction a server the test
// did not see end must have ended with status 0, or still run and end
// cleanly on SIGTERM, else the test fails with its log.
class Server {
public:
    Server() = default;
    ~Server();
    bool start(const std::string &display, const std::vector<std::string> &args,
               const std::map<std::string, std::string> &env = {}, bool alt = false, int timeout_ms = 20000);
    int port() const { return port_; }
    Process &proc() { return proc_; }
    int stop(int sig = 15, int timeout_ms = 10000) { return proc_.stop(sig, timeout_ms); }
    std::string log() const { return proc_.stderr_text(); }
    // Take the mark before the action whose line is awaited: a line an
    // earlier step printed must not satisfy the wait.
    LogMark log_mark() const { return proc_.log_mark(); }
    bool wait_log(const std::string &text, LogMark mark, int timeout_ms = 10000) const {
        return proc_.wait_log(text, mark, timeout_ms);
    }

private:
    bool start_once(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                    int timeout_ms);
    Process proc_;
    int port_ = -1;
};

// Waits for text anywhere in the log, from its start: for lines of the
// start-up or of a first step. A later step waits from a mark taken before
// it (wait_log), or a line an earlier step printed would satisfy it.
bool log_has(const Server &s, const std::string &text, int timeout_ms = 10000);
bool log_has(const Process &p, const std::string &text, int timeout_ms = 10000);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);

// A private directory under /tmp, removed with all it holds at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;  // empty when it could not be made
};

// Whether a server's log shows it failed on a port another test took
// between the choice and the bind.
bool port_was_taken(const std::string &log);
// Whether a server that started lost the IPv4 side of a port to another
// test: it listens there on IPv6 only, where the viewers do not connect.
bool ipv4_side_was_taken(const std::string &log);
// Calls start, which chooses its ports afresh each time (free_port), until
// it succeeds: at most five times, and only while s failed on a taken port.
bool start_retrying(Server &s, const std::function<bool()> &start);
// Starts the command argv_for(port) makes for a port free_port chose and
// returns the port its PORT= line names (0 on failure), taking another port
// while the server failed on one another test took first.
int start_on_free_port(Process &p, const std::function<std::vector<std::string>(const std::string &)> &argv_for,
                       const std::map<std::string, std::string> &env, int timeout_ms = 20000);

// The one source of ports the tests choose: a TCP port free on IPv4 and
// IPv6 at the time of asking, drawn at random from 22100-31999, below the
// kernel's ephemeral range and above the SSL helpers' loopback ports.
int free_port();
// A port 5900+N free at the time of asking, for viewers that take a
// display number N.
int free_display_port();
// A TCP port held by a listening socket on all IPv4 interfaces; the socket
// is stored in *fd (close it to free the port); -1 on failure.
int hold_port(int *fd);
std::string tamrel_binary(bool alt = false);
// Runs tamrel as a remote-control client of display (-R, -Q ...); bounded.
CommandResult tamrel_client(const std::string &display, const std::vector<std::string> &args,
                            const std::map<std::string, std::string> &env = {}, int timeout_ms = 15000);

// A libvncclient viewer running its message loop in a thread.
class Viewer {
public:
    Viewer();
    ~Viewer();
    // Connects and completes the handshake; false on failure.
    bool connect(int port, const std::string &host = "127.0.0.1", const std::string &password = "",
                 int timeout_ms = 20000);
    // Waits for one reverse connection on listen_fd (a listening socket the
    // caller owns) and completes the handshake on it, as a listening viewer.
    bool accept_reverse(int listen_fd, const std::string &password = "", int timeout_ms = 10000);
    bool connected() const { return client_ != nullptr && !dead_; }
    bool dead() const { return dead_; }
    int width();
    int height();
    // 0xRRGGBB of the viewer's framebuffer at (x, y); -1 outside.
    long pixel(int x, int y);
    // Waits until the framebuffer pixel equals rgb.
    bool wait_pixel(int x, int y, unsigned rgb, int timeout_ms);
    int updates() const { return updates_; }
    // CopyRect rectangles received: destination x, y, w, h and source x, y.
    struct CopyRect {
        int x, y, w, h, src_x, src_y;
    };
    std::vector<CopyRect> copy_rects();
    void request_full_update();
    void key(unsigned keysym, bool down);
    void type_key(unsigned keysym);
    void pointer(int x, int y, int mask);
    void cut_text(const std::string &text);
    std::string server_cut_text();
    int bells() const { return bells_; }
    int cursor_shapes() const { return cursor_shapes_; }
    int cursor_x() const { return cursor_x_; }
    int cursor_y() const { return cursor_y_; }
    // Encodings asked for, as libvncclient spells them ("tight zrle raw ...").
    void set_encodings(const std::string &enc) { encodings_ = enc; }
    // Asks for cursor shape and position updates (off by default).
    void set_remote_cursor(bool on) { remote_cursor_ = on; }
    void disconnect();

private:
    void loop();
    ::_rfbClient *make_client(int timeout_ms);
    bool start_client(::_rfbClient *c);
    ::_rfbClient *client_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> dead_{false};
    std::atomic<int> updates_{0};
    std::atomic<int> bells_{0};
    std::atomic<int> cursor_shapes_{0};
    std::atomic<int> cursor_x_{-1};
    std::atomic<int> cursor_y_{-1};
    std::mutex cut_mu_;
    std::string cut_;
    std::string password_;
    std::string encodings_;
    bool remote_cursor_ = false;
    std::mutex cr_mu_;
    std::vector<CopyRect> copy_rects_;

public:
    void (*lib_copy_rect)(::_rfbClient *, int, int, int, int, int, int) = nullptr;
    void on_copy_rect(int sx, int sy, int w, int h, int dx, int dy) {
        std::lock_guard<std::mutex> g(cr_mu_);
        copy_rects_.push_back({dx, dy, w, h, sx, sy});
    }
    // Used by the C callbacks.
    void on_update() { updates_++; }
    void on_cut(const char *t, int n);
    void on_bell() { bells_++; }
    void on_cursor_shape() { cursor_shapes_++; }
    void on_cursor_pos(int x, int y) { cursor_x_ = x; cursor_y_ = y; }
    const std::string &password() const { return password_; }
};

// Xlib helpers run in the test process.
// Fills a rectangle of the root window with rgb (24-bit TrueColor assumed by callers).
bool x_fill_rect(const std::string &display, int x, int y, int w, int h, unsigned rgb);
// The text of the display's first cut buffer.
std::string x_cut_buffer(const std::string &display);
// The pointer's position on the root window; false without a display.
bool x_pointer_at(const std::string &display, int *x, int *y);
// Waits for the pointer to be at (x, y): a viewer's move has reached X.
bool x_wait_pointer(const std::string &display, int x, int y, int timeout_ms = 5000);
// True while the X server reports the key of keysym as pressed.
bool x_key_is_down(const std::string &display, unsigned long keysym);
// Waits until a window named name is mapped and viewable; its root position
// and size go to *x, *y, *w, *h. False on time-out.
bool x_wait_viewable(const std::string &display, const std::string &name, int timeout_ms,
                     int *x, int *y, int *w = nullptr, int *h = nullptr);
// Moves the pointer to (x, y) by XTEST, then clicks button (if > 0) and
// types keysym (if not 0): events reach whatever window is there, with no
// need for an input focus.
bool x_xtest_at(const std::string &display, int x, int y, int button, unsigned long keysym = 0);

}  // namespace e2e

#endif
