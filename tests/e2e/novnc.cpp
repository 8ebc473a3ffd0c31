/*
 * Drives a real browser as a VNC viewer and lets a test observe it through text output. start()
 * writes a page and a small Python server into a temporary directory, runs the server, learns its
 * port, then opens the page in chromium with all settings in the query string. What the page sees
 * travels back as POSTs that the server prints, and the waiting methods search that output.
 * Commands go the other way: a line appended to a shared file is fetched by number, and a counter
 * kept equal on both sides ties each acknowledgement to its command.
 */
#include "novnc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace e2e {

namespace {

// The page's loop starts its next round 100 ms after the last one ended, so commands run one at a
// time and in order. A pixel or cursor shape is reported only when it differs from the last value
// in seen. The counter is raised before the "done" report, so command 0 is acknowledged as "done"
// with value "1".
const char kPage[] = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body style="margin:0"><div id="screen"></div>
<script type="module">
import RFB from './novnc/core/rfb.js';
const q = new URLSearchParams(location.search);
const report = (kind, value) =>
    fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, value: value})});
const rfb = new RFB(document.getElementById('screen'),
                    q.get('scheme') + '://127.0.0.1:' + q.get('port') + q.get('path'),
                    {credentials: {password: q.get('password')}});
rfb.qualityLevel = 9;
rfb.addEventListener('connect', () => report('connect', ''));
rfb.addEventListener('disconnect', () => report('disconnect', ''));
rfb.addEventListener('securityfailure', (e) => report('securityfailure', String(e.detail.reason)));
rfb.addEventListener('clipboard', (e) => report('clipboard', e.detail.text));
const hex = (d) => [d[0], d[1], d[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
let seen = {}, next = 0;
async function tick() {
    const canvas = document.querySelector('#screen canvas');
    if (canvas && canvas.width > 0) {
        const ctx = canvas.getContext('2d');
        for (const p of q.get('points').split(';').filter((p) => p)) {
            const [x, y] = p.split(',').map(Number);
            const v = hex(ctx.getImageData(x, y, 1, 1).data);
            if (seen[p] !== v) { seen[p] = v; report('pixel ' + p, v); }
        }
        const c = rfb._cursor;
        const shape = c && c._canvas ? c._canvas.width + 'x' + c._canvas.height + '@' + c._hotSpot.x + ',' + c._hotSpot.y : '';
        if (seen.cursor !== shape) { seen.cursor = shape; report('cursor', shape); }
    }
    const r = await fetch('/command?n=' + next);
    if (r.status === 200) {
        next++;
        const [op, ...args] = (await r.text()).split(' ');
        if (op === 'key') rfb.sendKey(Number(args[0]), null);
        if (op === 'paste') rfb.clipboardPasteFrom(decodeURIComponent(args[0]));
        if (op === 'click') {
            const b = canvas.getBoundingClientRect();
            const at = {clientX: b.left + Number(args[0]) + 0.5, clientY: b.top + Number(args[1]) + 0.5, bubbles: true};
            for (const type of ['mousemove', 'mousedown', 'mouseup'])
                canvas.dispatchEvent(new MouseEvent(type, Object.assign({button: 0}, at)));
        }
        report('done', String(next));
    }
    setTimeout(tick, 100);
}
tick();
</script></body></html>
)html";

// Serves the page directory (noVNC through a link to the installed
// package), over TLS when given a PEM file, prints each report as a line
// "REPORT {json}" and hands out the lines of the command file by number.
const char kPageServer[] = R"py(
import http.server, ssl, sys, urllib.parse
root, commands, pem = sys.argv[1], sys.argv[2], sys.argv[3]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0))).decode()
        print('REPORT ' + body, flush=True)
        self.send_response(204)
        self.end_headers()
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path != '/command':
            return super().do_GET()
        n = int(urllib.parse.parse_qs(url.query)['n'][0])
        try:
            lines = [l for l in open(commands).read().split('\n') if l]
        except OSError:
            lines = []
        if n >= len(lines):
            self.send_response(204)
            self.end_headers()
            return
        data = lines[n].encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/plain')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if pem:
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(pem)
    server.socket = c.wrap_socket(server.socket, server_side=True)
print('LISTEN %d' % server.server_address[1], flush=True)
server.serve_forever()
)py";

// A file that cannot be opened also gives false, because the stream stays in its failed state
// through the write.
bool write_text(const std::string &path, const std::string &text) {
    std::ofstream f(path);
    f << text;
    return (bool)f;
}

bool have(const std::string &program) {
    return run_command({"sh", "-c", "command -v " + program}, {}, 5000).status == 0;
}

}  // namespace

// The unsigned type keeps bytes above 127 non-negative, as isalnum requires and so that they print
// as two digits: "/" becomes "%2F". The buffer holds just that: percent sign, two digits and the
// terminator.
std::string uri_escape(const std::string &s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (isalnum(c)) {
            out += (char)c;
        } else {
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string Novnc::missing() {
    // This is the module the page imports through the link that start() makes, so its presence
    // stands for the whole package.
    if (access("/usr/share/novnc/core/rfb.js", R_OK) != 0) return "novnc is not installed";
    if (!have("chromium")) return "chromium is not installed";
    if (!have("python3")) return "python3 is not installed";
    return "";
}

Novnc::~Novnc() {
    // The browser goes first because it keeps polling the page server. dir_ is destroyed only
    // after this body, so both stop calls come before the directory object goes.
    browser_.stop();
    web_.stop();
}

bool Novnc::start(const Options &o) {
    dir_ = std::make_unique<TempDir>();
    if (dir_->path.empty()) return false;
    const std::string pages = dir_->file("pages");
    commands_ = dir_->file("commands");
    if (mkdir(pages.c_str(), 0700) != 0 || symlink("/usr/share/novnc", (pages + "/novnc").c_str()) != 0 ||
        !write_text(pages + "/index.html", kPage) || !write_text(dir_->file("server.py"), kPageServer) ||
        !write_text(commands_, ""))
        return false;
    // tls_pem is passed even when empty: the script reads three arguments and takes an empty third
    // one as plain HTTP.
    if (!web_.start({"python3", dir_->file("server.py"), pages, commands_, o.tls_pem})) return false;
    std::string web_port;
    // The script binds port 0 and prints the port the system chose. The line comes after the
    // socket is listening, so the browser can be sent there at once.
    if (!web_.wait_line("LISTEN ", web_port, 10000)) return false;
    std::string points;
    // Two points give "10,20;30,40", which the page splits at ";" and then at ",".
    for (auto &p : o.points) points += (points.empty() ? "" : ";") + std::to_string(p.first) + "," + std::to_string(p.second);
    const bool tls = !o.tls_pem.empty();
    const std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + web_port +
                            "/index.html?scheme=" + (tls ? "wss" : "ws") + "&port=" + std::to_string(o.port) +
                            "&path=" + uri_escape(o.path.empty() ? "/" : o.path) +
                            "&password=" + uri_escape(o.password) + "&points=" + uri_escape(points);
    std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--user-data-dir=" + dir_->file("profile"), "--window-size=800,600"};
    // Lets chromium load the page and open the WebSocket with a test certificate that no known
    // authority signed.
    if (tls) argv.push_back("--ignore-certificate-errors");
    argv.push_back(url);
    // True means only that the browser was launched. Wait for the "connect" report before relying
    // on the session.
    return browser_.start(argv, {{"HOME", dir_->path}});
}

bool Novnc::reported(const std::string &kind, const std::string &value) {
    // Must match the output of JSON.stringify exactly: kind first, no spaces, and value in its
    // JSON-escaped form. The closing quote keeps "done" with value "1" from matching "10".
    const std::string line = "REPORT {\"kind\":\"" + kind + "\",\"value\":\"" + value + "\"}";
    return web_.stdout_text().find(line) != std::string::npos;
}

// A report already in the output satisfies this immediately, so waiting for a second identical
// event returns on the first.
bool Novnc::wait_reported(const std::string &kind, const std::string &value, int timeout_ms) {
    return wait_until([&] { return reported(kind, value); }, timeout_ms);
}

// The point must be among Options::points, or the page never reports it.
bool Novnc::wait_pixel_near(int x, int y, unsigned rgb, int tol, int timeout_ms) {
    // The page reports each new value of the point; noVNC asks for JPEG.
    const std::string key = "REPORT {\"kind\":\"pixel " + std::to_string(x) + "," + std::to_string(y) + "\",\"value\":\"";
    return wait_until([&] {
        const std::string out = web_.stdout_text();
        // Goes through all reports for the point, not just the newest, so a colour that was shown
        // briefly still counts.
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
            const long got = strtol(out.substr(at + key.size(), 6).c_str(), nullptr, 16);
            bool near = true;
            // Compares blue, green and red in turn. With rgb 0xff0000 and tol 8, a reported
            // "fa0307" passes, its differences being 5, 3 and 7.
            for (int shift : {0, 8, 16})
                near = near && std::abs((int)((got >> shift) & 0xff) - (int)((rgb >> shift) & 0xff)) <= tol;
            if (near) return true;
        }
        return false;
    }, timeout_ms);
}

// The line must not be empty, since the server skips blank lines when numbering. The page splits
// it at spaces and decodes the paste text, so "a b" has to be sent as "a%20b", which uri_escape
// produces.
bool Novnc::command(const std::string &line, int timeout_ms) {
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the wait begins. Appending keeps the numbers of earlier commands unchanged.
    std::ofstream(commands_, std::ios::app) << line << "\n";
    // sent_ rises even when the wait times out, because the line stays in the file and the page
    // will still count it.
    return wait_reported("done", std::to_string(++sent_), timeout_ms);
}

// The two outputs are joined one after the other, so their order says nothing about timing between
// page and browser.
std::string Novnc::reports() { return web_.stdout_text() + browser_.stderr_text(); }

}  // namespace e2e
