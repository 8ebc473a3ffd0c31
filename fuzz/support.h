#ifndef TAMREL_FUZZ_SUPPORT_H
#define TAMREL_FUZZ_SUPPORT_H
// What every fuzz target shares: quiet logging, no terminal input, no name
// lookups, and a guard for the code that ends the process on bad input.

#include <rfb/rfb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Sets up once per process; every target calls it first.
void fuzz_setup();
// Runs f; an exit() inside it comes back here (true when it did).
bool fuzz_exited(const std::function<void()> &f);
// Like fuzz_exited, on a thread of its own that an exit() ends by unwinding:
// the destructors of the frames it leaves run, so a run that ends often
// does not pile up what the frames held.
bool fuzz_exited_unwinding(const std::function<void()> &f);
// The input as text (cut at the first NUL, as a C caller would see it).
std::string fuzz_text(const uint8_t *data, size_t size);
// The input split at newlines.
std::vector<std::string> fuzz_lines(const uint8_t *data, size_t size);
// A path that reads back the given bytes (a memory file; no disk).
std::string fuzz_memfile(const std::string &bytes);
// An RFB screen of 64x48 with the library's own hooks, made once; the
// caller sets it as the program's screen.
rfbScreenInfoPtr fuzz_rfb_screen();
// A viewer past the handshake on one end of a socket pair; the other end
// gets the bytes and is closed, so that the reader meets the end of the
// input and a reply fails at once instead of filling a socket. The bytes
// are there before the library greets the viewer, so its wait for a
// web-socket start returns at once.
rfbClientPtr fuzz_viewer(const std::string &bytes);
// Closes and frees a viewer made by fuzz_viewer (null: nothing).
void fuzz_viewer_gone(rfbClientPtr cl);

#endif
