/*
 * Lets parsers and RFB message handlers run many times in one fuzzing process. Its definitions of
 * process and network calls take the place of the C library's and fail, while exit() comes to
 * fuzz_exit_hook(), which returns to whichever guard the calling thread has set. fuzz_setup()
 * arranges the standard streams once and then seals them. The remaining helpers turn raw input
 * bytes into a string, lines, a file path or a connected client.
 */
#include "support.h"

#include <dlfcn.h>
#include <signal.h>
#include <netdb.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <rfb/rfb.h>

#include "connections.h"
#include "util.h"

namespace {
// Each thread has its own guard, because longjmp() may only return to a frame on the same thread's
// stack.
thread_local jmp_buf *exit_guard = nullptr;
thread_local bool exit_unwinds = false;  // exit() ends the thread, its frames unwound
bool sealed = false;  // set once fuzz_setup has arranged the standard streams
}

// A parser run in a fuzzer starts no program, opens no connection, listens
// nowhere, looks up no name and keeps its standard streams (sanitizer
// reports go to standard error): these calls fail here.
extern "C" {
pid_t fork(void) { errno = EAGAIN; return -1; }
pid_t vfork(void) { errno = EAGAIN; return -1; }
int system(const char *cmd) {
    // libFuzzer's -merge=1 runs its inner pass through system(); its outer
    // pass runs no input, so it alone may.
    static const bool merge_outer = [] {
        std::string args;
        if (FILE *f = fopen("/proc/self/cmdline", "r")) {
            // The arguments are separated by zero bytes, which become spaces; with the space added
            // at the end, " -merge=1 " matches only a whole argument, even the last one.
            for (int c; (c = fgetc(f)) != EOF;) args += c ? (char)c : ' ';
            fclose(f);
        }
        args += ' ';
        return args.find(" -merge=1 ") != std::string::npos && args.find(" -merge_inner=") == std::string::npos;
    }();
    if (!merge_outer) return -1;
    using system_fn = int (*)(const char *);
    // RTLD_NEXT skips this definition and finds the C library's.
    static system_fn real = (system_fn)dlsym(RTLD_NEXT, "system");
    return real ? real(cmd) : -1;
}
FILE *popen(const char *, const char *) { errno = EAGAIN; return nullptr; }
// The posix_spawn calls report an error through their return value, not through errno.
int posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                char *const[], char *const[]) { return EAGAIN; }
int posix_spawnp(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                 char *const[], char *const[]) { return EAGAIN; }
int execve(const char *, char *const[], char *const[]) { errno = EACCES; return -1; }
int execvp(const char *, char *const[]) { errno = EACCES; return -1; }
int execv(const char *, char *const[]) { errno = EACCES; return -1; }
int connect(int, const struct sockaddr *, socklen_t) { errno = ECONNREFUSED; return -1; }
int bind(int, const struct sockaddr *, socklen_t) { errno = EADDRINUSE; return -1; }
int getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **) { return EAI_NONAME; }
struct hostent *gethostbyname(const char *) { return nullptr; }
int dup2(int oldfd, int newfd) {
    if (sealed && newfd <= 2) {
        errno = EBADF;
        return -1;
    }
    // dup3() rejects equal descriptors, while dup2() must return newfd if it is open, so that case
    // is settled here. Calling dup2() below would only call this function again.
    if (oldfd == newfd) return fcntl(oldfd, F_GETFD) < 0 ? -1 : newfd;
    return dup3(oldfd, newfd, 0);
}
}

// Parsers end the process on bad input; inside fuzz_exited that returns to
// the guard instead, so that one run can try many inputs.
// Called by exit() (exit_hook.c).
extern "C" [[noreturn]] void fuzz_exit_hook(int status) {
    // Ends just this thread and runs the destructors of its C++ frames; the longjmp() below skips
    // those frames without running any.
    if (exit_unwinds) pthread_exit(nullptr);
    if (exit_guard) longjmp(*exit_guard, 1);
    using exit_fn = void (*)(int);
    static exit_fn real = (exit_fn)dlsym(RTLD_NEXT, "exit");
    real(status);
    _exit(status);
}

void fuzz_setup() {
    static bool done = false;
    if (done) return;
    done = true;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);  // nothing may wait for a terminal
        close(null_fd);
    }
    setenv("HOME", "/nonexistent-fuzz-home", 1);
    // Has to follow the dup2() above, which would be refused once this is set.
    sealed = true;
    install_logger();
    log_enable(0);
}

bool fuzz_exited(const std::function<void()> &f) {
    jmp_buf jb;
    // Guards can nest: the outer one is put back on both ways out. saved does not change after
    // setjmp(), so its value still holds after the jump.
    jmp_buf *saved = exit_guard;
    if (setjmp(jb)) {
        exit_guard = saved;
        return true;
    }
    exit_guard = &jb;
    f();
    exit_guard = saved;
    return false;
}

// Runs f on a thread of its own, because exit() then ends that thread and not the caller's. exited
// starts as true and is cleared only if f returns, which a thread ended by exit() never reaches.
bool fuzz_exited_unwinding(const std::function<void()> &f) {
    bool exited = true;
    std::thread t([&] {
        exit_unwinds = true;
        f();
        exited = false;
    });
    t.join();
    return exited;
}

// Cuts the input at its first zero byte, as a C string would end: "ab", a zero and "cd" give "ab".
std::string fuzz_text(const uint8_t *data, size_t size) {
    std::string s((const char *)data, size);
    s.resize(strlen(s.c_str()));
    return s;
}

// Drops zero bytes and always adds the last piece, even an empty one: "a\n" gives "a" and "", and
// empty input gives one empty line.
std::vector<std::string> fuzz_lines(const uint8_t *data, size_t size) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n') {
            out.push_back(cur);
            cur.clear();
        } else if (data[i] != '\0') {
            cur += (char)data[i];
        }
    }
    out.push_back(cur);
    return out;
}

// Reuses one memory file, so a path returned earlier shows the newest input. It is emptied first,
// or a shorter input would keep the tail of a longer one. On failure the path names no file, and
// opening it fails.
std::string fuzz_memfile(const std::string &bytes) {
    static int fd = -1;
    if (fd < 0) fd = memfd_create("fuzz-input", 0);
    if (fd < 0) return "/nonexistent";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != (ssize_t)bytes.size())
        return "/nonexistent";
    return "/proc/self/fd/" + std::to_string(fd);
}

rfbScreenInfoPtr fuzz_rfb_screen() {
    static rfbScreenInfoPtr s = nullptr;
    if (s) return s;
    // A reply written to a viewer whose other end is closed would otherwise kill the process.
    signal(SIGPIPE, SIG_IGN);
    int argc = 0;
    s = rfbGetScreen(&argc, nullptr, 64, 48, 8, 3, 4);
    s->frameBuffer = (char *)calloc(64 * 48, 4);
    return s;
}

// Puts the whole input into the socket before the client exists, then closes the sending end, so
// that reads past the input find the end of the stream instead of waiting.
rfbClientPtr fuzz_viewer(const std::string &bytes) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    int big = 1 << 20;
    // Nothing reads the other end during the writes below, so the input has to fit in the socket's
    // buffer.
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = write(sv[1], bytes.data() + off, bytes.size() - off);
        if (n <= 0) break;
        off += (size_t)n;
    }
    rfbClientPtr cl = rfbNewClient(fuzz_rfb_screen(), sv[0]);
    close(sv[1]);
    if (!cl) {
        close(sv[0]);
        return nullptr;
    }
    // Skips the handshake, so the input is read as ordinary client messages from its first byte.
    cl->state = rfbClientRec::RFB_NORMAL;
    ClientData *cd = (ClientData *)calloc(1, sizeof(ClientData));
    strcpy(cd->input, "-");
    cl->clientData = cd;
    return cl;
}

// Closes the socket, frees the ClientData that fuzz_viewer() allocated, then lets the library free
// the client, so cl must not be used afterwards. The pointer is cleared in between, so that
// nothing called during the last step finds freed memory.
void fuzz_viewer_gone(rfbClientPtr cl) {
    if (!cl) return;
    if (cl->sock != RFB_INVALID_SOCKET) rfbCloseClient(cl);
    free(cl->clientData);
    cl->clientData = nullptr;
    rfbClientConnectionGone(cl);
}
