#ifndef TAMREL_E2E_NOVNC_H
#define TAMREL_E2E_NOVNC_H
// noVNC in headless Chromium, on a page of the test's own: the page
// connects to a server (ws://, or wss:// with the page itself served over
// HTTPS), reports what it sees (the pixels of given points, the cursor
// shape noVNC draws, cut text, connect and disconnect) to a small page
// server, and carries out the numbered commands it polls for (key, paste,
// click). Everything it started ends with the object.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace e2e {

class Novnc {
public:
    struct Options {
        int port = 0;                           // the server's RFB (or WebSocket) port
        std::string password;                   // "" for none
        std::string tls_pem;                    // certificate and key: HTTPS page and wss://
        std::string path;                       // the WebSocket path, "" for "/"
        std::vector<std::pair<int, int>> points;  // canvas points whose pixels are reported
    };
    // What the harness needs and this machine lacks, "" when nothing.
    static std::string missing();
    Novnc() = default;
    ~Novnc();
    Novnc(const Novnc &) = delete;
    Novnc &operator=(const Novnc &) = delete;
    bool start(const Options &o);
    // Whether the page reported kind with value ("connect", ""; "cursor",
    // "WxH@X,Y"; "clipboard", text ...).
    bool reported(const std::string &kind, const std::string &value);
    bool wait_reported(const std::string &kind, const std::string &value, int timeout_ms);
    // Waits until the point showed a colour within tol of rgb per channel.
    bool wait_pixel_near(int x, int y, unsigned rgb, int tol, int timeout_ms);
    // Sends one command ("key 97", "paste TEXT", "click X Y") and waits
    // until the page carried it out.
    bool command(const std::string &line, int timeout_ms = 10000);
    // Everything reported, and the browser's own messages, for a failure.
    std::string reports();

private:
    std::unique_ptr<TempDir> dir_;
    Process web_, browser_;
    std::string commands_;
    int sent_ = 0;
};

// "%xx" for every byte that is not a letter or digit.
std::string uri_escape(const std::string &s);

}  // namespace e2e

#endif
