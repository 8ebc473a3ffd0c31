// The controller's usage text (-appshare -help).

#include <string>

#include "appshare_state.h"

namespace appshare {

// Returns the help text of the -appshare mode as one string, taken from a single raw literal.
// Nothing in it is worked out at run time: defaults such as the 0.5 second delay, the limit of 32
// windows in a list and the 8 client bits are typed in by hand. The options, commands, environment
// names and root-window properties it describes are therefore a promise to the user that has to be
// edited together with the code that carries them out. Each call builds a fresh std::string, which
// the caller owns.
std::string usage_text(void) {
    // The literal ends at the first closing parenthesis directly followed by a double quote, so
    // that pair must not appear in the text. The reverse order, as in the prompt example or after
    // "p", is harmless. Backslash escapes are not read here: a typed \n would be printed as two
    // characters, and line breaks and indentation come out exactly as they stand, so the option
    // columns are aligned with spaces. The line break right after the opening parenthesis belongs
    // to the string, which is why the help starts with an empty line.
    return R"(
tamrel -appshare: a mode that shares the windows of one or more applications
(not the whole desktop) with VNC viewers.

Usage:

    tamrel -appshare -id <window_id> -connect <viewer_host>[:<port>]
    tamrel -appshare -id pick        -connect <viewer_host>[:<port>]

The viewer must be in "listen" mode (for example "vncviewer -listen") on
<viewer_host>: each shared window reaches it through a reverse connection.

A controller process watches the X display for the top-level windows of the
chosen application: the one <window_id> belongs to, or the one you click on
with "pick".  For every such window that is mapped it starts a child tamrel
that exports that window alone (-id) and connects to the viewers; when the
window is unmapped or destroyed that child is stopped.  Small windows that
lie wholly inside a shared window (menus, popups) are left to its child.
When the last window of the application is gone the controller ends.

Additional options:

  -h, -help               print this text and exit.

  -id win                 the application window: a window id (hex with 0x,
  -sid win                or decimal), "pick" (or "p") to click it, or a
                          comma-separated list of up to 32 of these.  With
                          -sid the children run in -sid mode.

  -connect hosts          the listening viewers, comma separated, each a host
  -connect_or_exit hosts  with an optional :display or :port.  All three
  -coe hosts              spellings are the same here.

  -control file           a control file: lines in it are viewer hosts (the
                          list of viewers follows the file as you edit it)
                          and cmd=... lines are commands (see below).  The
                          file "file.cmd" is read once for commands and then
                          emptied.  With "-control internal" no file is used
                          and the viewers change only through commands.
                          "-control shell" is "-shell -control internal".

  -shell                  an interactive prompt ("appshare> ") on standard
                          input; needs "-control internal".

  -trackdir dir           the directory where each child's log file and
                          connect file are kept (default a new private
                          /tmp/tamrel-appshare-trackdir-tmp.XXXXXX, removed
                          at exit).  "none" uses no directory: then viewers
                          cannot be added or removed while children run.

  -display dpy            the X display (also passed to the children).

  -delay secs             how often the control channels are checked, in
                          seconds (default 0.5; at least 0.05).

  -args "string"          extra tamrel options for every child, for example
                          -args "-scale 3/4 -once".  With "-once" in them a
                          child ends when its viewers leave.

  -env VAR=VAL            put VAR=VAL into the environment of every child.

  -debug                  print events and decisions on standard error; give
                          it twice for more.

  -showmenus              give windows that lie inside a shared window a
                          child of their own too.

  -noexit                 keep running when no application window is left.

  -nocmds, -safer         ignored in -appshare mode.

Environment:  TAMREL_APPSHARE_DEBUG (debug level), TAMREL_APPSHARE_CLIENT_MASK
(for example 0x1fe00000) or TAMREL_APPSHARE_CLIENT_BITS (default 8): which bits
of a window id tell its X client, so which windows belong together;
TAMREL_APPSHARE_COMMAND_PROPNAME and TAMREL_APPSHARE_TICKER_PROPNAME: the names
of the two root-window properties below.

Commands:

  Each command is a line "cmd=..." in the control file, in its ".cmd" file,
  in the command property, or (without "cmd=") typed at the prompt:

    cmd=quit                 stop every child and end.
    cmd=wait                 (control file) skip the rest of the file, make
                             no viewer changes and no window checks for now.
    cmd=restart              stop and start every child again.
    cmd=noop                 nothing.
    cmd=add_window:win       share one more window (add:win, add:pick).
    cmd=del_window:win       stop sharing a window (del:win, del:pick,
                             del:all).
    cmd=add_app:win          share one more application (add_app:pick).
    cmd=del_app:win          stop sharing an application (del_app:pick,
                             del_app:all).
    cmd=add_client:host      (with -control internal) connect every child to
                             one more viewer (+host).
    cmd=del_client:host      (with -control internal) disconnect a viewer
                             (-host, -all, #N for the N-th slot).
    cmd=list_windows         list the watched windows (lw).
    cmd=list_apps            list the applications (la).
    cmd=list_clients         list the viewers (lc).
    cmd=list_all             all three lists (ls).
    cmd=print_logs           print the children's log files (pl).
    cmd=debug:n              set the debug level.
    cmd=showmenus:n          n != 0: windows inside shared ones get children.
    cmd=noexit:n             n != 0: keep running without application windows.
    cmd=use_forever:n        n = 0: later children run with -once.
    cmd=tree_depth:n         how deep later applications' windows are sought.
    cmd=tamrel_args:string   extra options for later children.
    cmd=env:VAR=VAL          put VAR=VAL into later children's environment.

  At the prompt also: "!cmd" runs a shell command, "!!" repeats the last
  line, "tamrel" or "ps" lists the running tamrel processes, "help" or "?"
  lists the commands.

Command property:

  With -control, commands can also be put into the root window property
  TAMREL_APPSHARE_COMMAND by any program on the display, for example:

    xprop -root -f TAMREL_APPSHARE_COMMAND 8s -set TAMREL_APPSHARE_COMMAND "cmd=lw"

  Several lines may be given, separated by newlines; the property reads
  "DONE" once they have been handled.  tamrel_args: and env: are refused
  when they come this way.

Limitations:

  - Only reverse connections: the viewers must listen.
  - Windows that overlap a shared window show through in it.
  - A viewer cannot move or resize the real windows by dragging its own
    window; a new size or position of the real window is followed.
  - Windows that are partly off the screen stop updating in that part.
  - Each window is its own VNC desktop: the viewer shows one window per
    shared application window, named after the window and its position.

)";
}

}  // namespace appshare
