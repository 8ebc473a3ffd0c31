#ifndef TAMREL_INPUT_SELECTION_H
#define TAMREL_INPUT_SELECTION_H
// Clipboard and selections: viewer cut text into PRIMARY, CLIPBOARD and
// CUT_BUFFER0, and X selection text back to the viewers.

#include <X11/Xlib.h>
#include <rfb/rfb.h>

#include <string>

#define SEL_MAX 262144  // bytes of text kept from each X source

extern char cutbuffer_str[SEL_MAX + 1], primary_str[SEL_MAX + 1], clipboard_str[SEL_MAX + 1];
extern int cutbuffer_len, primary_len, clipboard_len;
extern char *xcut_str_primary, *xcut_str_clipboard;
extern int own_primary, own_clipboard;
extern int set_cutbuffer;   // our own CUT_BUFFER0 write: do not echo it back
extern Window selwin;       // hidden selection window, 0 until created
extern Atom clipboard_atom;
extern int sel_waittime;    // quiet seconds after a viewer connects
extern int sel_sent_once;   // text went to viewers (or was found unneeded) after a connect

// LibVNCServer's cut-text hooks: Latin-1 text, and UTF-8 text from
// extended-clipboard viewers.
void xcut_receive(char *text, int len, rfbClientPtr cl);
void xcut_receive_utf8(char *text, int len, rfbClientPtr cl);

// Both take the X lock themselves.
void initialize_clipboard_atom(void);
void initialize_selwin(void);

// The event pump's hand-offs; the caller holds the X lock.
void selection_send(XEvent *ev);
void cutbuffer_send(void);
void selection_request(XEvent *ev, const char *type);
void selection_after_connect(void);
void cutbuffer_changed(void);
void selection_events(void);

void resend_selection(const char *type);
int check_sel_direction(const char *dir, const char *label, const char *sel, int len);

// Latin-1 bytes as UTF-8 (viewer cut text is Latin-1).
std::string latin1_to_utf8(const char *in, int len);
// UTF-8 as Latin-1: characters beyond it become '?', stray bytes stay.
std::string utf8_to_latin1(const char *in, int len);

// Extended-clipboard text (NUL-terminated, CRLF line ends) as X keeps it:
// cut at the first NUL, CRLF as LF.  And X text with LF line ends as CRLF.
std::string extended_text_to_x(const char *in, int len);
std::string x_text_to_extended(const std::string &in);

#endif
