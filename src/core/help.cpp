/*
 * Builds and prints the usage text, the licence, the advice for a display that cannot be opened
 * and the no-password banner. One table of option rows feeds the usage output: append_entry sets a
 * row in two columns for usage_text, usage_docs hands out the same rows without columns, and the
 * option word lists come from the same fields. The markers in the texts are filled by expand from
 * usage_values during the call, so the result follows the option variables as they stand then. The
 * -remote and -query rows pull in keyword listings, and the former looks back into the table for
 * its notes. print_help and print_license end the process.
 */
#include "help.h"

#include <rfb/rfb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cursor.h"
#include "options.h"
#include "remote_keywords.h"
#include "scan.h"
#include "tamrel_defs.h"

namespace {

// One entry of the usage text.  field is the option word and its argument
// placeholder (column 1), pair a negative word that shares the text (NULL
// when none), aliases other words with the same effect (NULL when none).
// In text, "\n" breaks a line, a line that begins with a blank is printed
// as it stands, and "{=name}" shows a current setting (see usage_values).
struct usage_row {
    // The option word ends at the first blank, which is where row_words cuts; the rest is shown to
    // the reader but not parsed. Keep the whole field below 23 characters if the description is to
    // start on the same line: "-allow host1[,host2..]" has 22 and just fits. The word must begin
    // with "-", or it is left out of the option lists and of the short listing of print_help.
    const char *field;
    // A row with a pair prints two heading lines, the field alone and then the pair with the
    // description beside it. So "-threads" stands by itself and "-nothreads" carries the text,
    // which has to make sense for both words.
    const char *pair;
    // Several words are separated by commas or blanks, as in "-R, -r, -remote-control". The string
    // is also printed as it stands, either behind the field or in a closing "Same as:" sentence,
    // so it should read well there and carry no full stop of its own.
    const char *aliases;
    // A marker that fills a whole line by itself stands for a ready-made listing, and its value is
    // taken over line by line; a marker inside a sentence is wrapped with the words around it. So
    // "{=remote_keywords}" needs a line break before and after it. A name unknown to usage_values
    // is printed with its braces and reported by usage_unknown_markers.
    const char *text;
};

// clang-format off
const usage_row usage_rows[] = {
    // Display, run-control file and the program itself.
    {"-display disp", nullptr, nullptr,
     "X11 server display to connect to, usually :0.  The X server process must be running on "
     "the same machine and support MIT-SHM.  Equivalent to setting the DISPLAY environment "
     "variable.  A value beginning with \"WAIT:\" first waits for a viewer to connect (see "
     "-find and -create)."},
    {"-auth file", nullptr, "-xauth",
     "Set the X authority file to be \"file\", equivalent to setting the XAUTHORITY environment "
     "variable.  Use \"-auth guess\" to have tamrel find the authority file of the display "
     "itself (see also -findauth)."},
    {"-rc filename", nullptr, nullptr,
     "Use \"filename\" instead of $HOME/.tamrelrc for the run-control file."},
    {"-norc", nullptr, nullptr, "Do not process any run-control file."},
    {"-printgui", nullptr, nullptr,
     "Print the script of the control panel (see -gui) to stdout and exit."},
    {"-env VAR=VALUE", nullptr, nullptr,
     "Set the environment variable VAR to VALUE at start-up, before any other option is "
     "processed.  May be given more than once."},
    {"-prog /path/to/tamrel", nullptr, nullptr,
     "Set the full path to the tamrel program for the cases when it cannot be determined "
     "from argv[0] (it runs copies of itself, e.g. for -auth guess)."},
    {"-sleepin n", nullptr, nullptr,
     "At start-up sleep n seconds while parsing the options.  n may be a range \"a-b\" "
     "(integers or decimals): a random time between a and b is then chosen."},
    {"-inetd", nullptr, nullptr,
     "Launched by inetd(8): stdio instead of a listening socket.  The viewer connection is "
     "on standard input and output; -q is suggested.  Implies -once and -noshared."},
    {"-help", nullptr, "-h", "Print this help text."},
    {"-opts", nullptr, "-?", "Only list the tamrel options."},
    {"-version", nullptr, "-V", "Print the version of tamrel."},
    {"-license", nullptr, "-copying, -warranty", "Print the license (GNU GPL version 2) of tamrel."},
    {"-quiet", nullptr, "-q",
     "Be quiet by printing less informational output to stderr.  Also switches "
     "LibVNCServer's logging off."},
    {"-noquiet", nullptr, nullptr, "Turn -quiet off."},
    {"-verbose", nullptr, "-v",
     "Print out more information to stderr, among it a summary of the settings at start-up."},
    {"-macnodim", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnosleep", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnosaver", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnowait", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macwheel n", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnoswap", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnoresize", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-maciconanim n", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macmenu", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macuskbd", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnoopengl", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},
    {"-macnorawfb", nullptr, nullptr, "Accepted and stored for compatibility; no effect here."},

    // Log file, passwords, shutdown and process control.
    {"-o logfile", nullptr, "-logfile",
     "Write stderr messages to file \"logfile\" instead of to the terminal.  Same as "
     "\"-logfile file\".  \"%VNCDISPLAY\" in the name is replaced by this host's name, \":\" "
     "and the VNC port; \"%HOME\" by your home directory."},
    {"-oa logfile", nullptr, "-logappend", "Same as -o, but append to the file instead of truncating it."},
    {"-nopw", nullptr, nullptr,
     "Disable the big warning message printed when you use tamrel without some sort of "
     "password protection."},
    {"-usepw", nullptr, nullptr,
     "If no other password method was supplied on the command line, first look for "
     "~/.vnc/passwd and if found use it with -rfbauth; next, look for ~/.vnc/passwdfile and use "
     "it with -passwdfile; otherwise, prompt the user for a VNC password and store it in "
     "~/.vnc/passwd (exiting when none can be had)."},
    {"-storepasswd pass file", nullptr, nullptr,
     "Store password \"pass\" as the VNC password in the file \"file\".  Once the password is "
     "stored the program exits.  Use the password file via \"-rfbauth file\".  With only a "
     "file the password is prompted for; with no arguments it is stored in ~/.vnc/passwd.  "
     "The file is readable only by you, in the format that other VNC programs read."},
    {"-showrfbauth filename", nullptr, nullptr,
     "Print the password stored in the VNC password file \"filename\" and exit."},
    {"-dbg", nullptr, nullptr,
     "Run a crash shell on standard input when a fatal error or signal is trapped."},
    {"-nodbg", nullptr, nullptr, "No crash shell (the default)."},
    {"-sigpipe string", nullptr, "-sig",
     "Broken pipe (SIGPIPE) handling.  \"string\" can be \"ignore\" or \"exit\".  For \"ignore\" "
     "LibVNCServer handles the abrupt loss of a client and continues, for \"exit\" tamrel "
     "terminates immediately upon receiving a SIGPIPE.  \"skip\" does nothing.  A list "
     "\"ignore:SIG1,SIG2\" or \"exit:SIG1,...\" applies to other signals too."},
    {"-reopen", nullptr, nullptr,
     "If the X server connection is lost, try to reopen the X display (up to one time) "
     "instead of exiting."},
    {"-rmflag file", nullptr, nullptr,
     "At start-up write the process id to \"file\" and remove it when tamrel exits.  A "
     "\"create:\" prefix forces the file to be created, \"nocreate:\" never creates it."},
    {"-flag file", nullptr, nullptr,
     "Write the \"PORT=NNNN\" (e.g. PORT=5900) string to \"file\" in addition to stdout."},
    {"-allinput", nullptr, nullptr,
     "Have tamrel read all available client input (e.g. keystrokes) before sending "
     "framebuffer updates."},
    {"-noallinput", nullptr, nullptr, "Turn -allinput off."},
    {"-input_eagerly", nullptr, nullptr,
     "Similar to -allinput but use LibVNCServer's own eager event handling."},
    {"-noinput_eagerly", nullptr, nullptr, "Turn -input_eagerly off."},
    {"-threads", "-nothreads", nullptr,
     "Whether or not to use the threaded LibVNCServer algorithm.  Default: {=threads}"},
    {"-bg", nullptr, "-background",
     "Go into the background after screen setup.  Messages to stdout are lost unless -o "
     "logfile is used."},
    {"-loop", nullptr, "-loopbg",
     "Create an outer loop restarting the tamrel process whenever it terminates.  -bg and "
     "-inetd are ignored in this mode.  -loopN waits N msec (default 2000) between runs; "
     "-loopN,M stops after M runs.  -loopbg runs each server in the background (and waits "
     "500 msec by default), closing its listening sockets so that the next one can listen."},
    {"-ssh user@host:disp", nullptr, nullptr,
     "Create a remote port redirection for this server using ssh: a listening port for VNC "
     "display \"disp\" on the remote machine leads back to this server.  Forms: "
     "[user@]host:N, [user@]host:sshport:N, optionally followed by +secs, the time the "
     "tunnel waits for a first connection (default 300).  N from 0 to 200 is a display "
     "number, a negative N is the port -N, anything else the port itself.  The command "
     "run is $SSH, else \"ssh\"."},

    // Main loop and pacing.
    {"-wait time", nullptr, nullptr,
     "Time in milliseconds to pause between screen polls.  Used to cut down on load.  "
     "Default: {=wait}"},
    {"-wait_ui factor", nullptr, nullptr,
     "Factor by which to cut the -wait time if there has been recent user input (pointer "
     "or keyboard).  Default: {=wait_ui}"},
    {"-nowait_bog", nullptr, nullptr,
     "Do not detect if the screen polling is \"bogging down\" and sleep more."},
    {"-defer time", nullptr, nullptr,
     "Time in milliseconds to wait for updates before sending to the client (deferUpdateTime).  "
     "Default: {=defer}"},
    {"-setdefer n", nullptr, nullptr,
     "When the pause is cut for user input, a positive n sets the deferral time to the cut "
     "pause, a negative n sets it to 0, 0 leaves it alone.  Default: 1"},
    {"-extra_fbur n", nullptr, nullptr,
     "Perform extra LibVNCServer event passes per screen poll.  Default: 1"},
    {"-nodragging", nullptr, nullptr,
     "Do not update the display while a mouse button is pressed."},
    {"-freeze_when_obscured", nullptr, nullptr,
     "With -id or -sid: do not poll the window while it is obscured."},
    {"-timeout n", nullptr, nullptr,
     "Exit unless a client connects within the first n seconds after start-up.  Also bounds "
     "each reverse connection attempt."},

    // The RFB screen.
    {"-autoport n", nullptr, nullptr,
     "Automatically probe for a free VNC port starting at n.  The default is to start "
     "probing at 5900.  Use this to stay away from other VNC servers near 5900."},
    {"-N", nullptr, nullptr,
     "Make the VNC display number the same as the X display number.  E.g. for DISPLAY :10 "
     "the VNC port is 5910."},
    {"-shared", "-noshared", nullptr,
     "VNC display is shared, i.e. more than one viewer can connect at the same time "
     "(NOTE: -shared may be disabled by LibVNCServer's -nevershared).  Default: {=shared}"},
    {"-avahi", nullptr, nullptr,
     "Advertise the VNC service on the local network through mDNS (Avahi, Bonjour or "
     "zeroconf), with the desktop name as the service name."},
    {"-mdns", nullptr, nullptr, "Same as -avahi."},
    {"-zeroconf", nullptr, nullptr, "Same as -avahi."},
    {"-flashcmap", nullptr, nullptr,
     "In 8bpp indexed color, let the installed colormap flash as the pointer moves from "
     "window to window (slow)."},
    {"-shiftcmap n", nullptr, nullptr,
     "Rare problem, but some 8bpp displays use less than 256 colorcells (e.g. 16-color "
     "grayscale); also copy each color to the entry n places higher."},
    {"-notruecolor", nullptr, nullptr,
     "For 8bpp displays, force indexed color (i.e. a colormap) even if it looks like 8bpp "
     "TrueColor (rare problem)."},
    {"-chatwindow", nullptr, nullptr,
     "Place a local chat window on the X display when a viewer starts a text chat "
     "(UltraVNC).  Also sets -rfbversion 3.6 for the viewers."},
    {"-httpdir dir", nullptr, nullptr,
     "Directory of the Java viewer applet served over HTTP (see -http)."},
    {"-ultrafilexfer", nullptr, nullptr,
     "Allow UltraVNC file transfer (sets -rfbversion 3.6 and -permitfiletransfer for "
     "LibVNCServer)."},
    {"-desktop name", nullptr, nullptr,
     "The desktop name sent to viewers.  Default: a title made from the display and host."},
    {"-rfbport str", nullptr, nullptr,
     "The VNC port to listen on (a LibVNCServer option).  0 opens no TCP port.  \"PROMPT\" "
     "asks for the port in a small dialog."},
    {"-listen ipaddr", nullptr, nullptr,
     "Listen for connections only on the network interface with address ipaddr (a "
     "LibVNCServer option).  Also -listen6 for IPv6."},
    {"-rfbauth passwd-file", nullptr, nullptr,
     "Use the VNC password stored in passwd-file (see -storepasswd) to authenticate "
     "viewers (a LibVNCServer option)."},
    {"-passwd string", nullptr, nullptr,
     "Use \"string\" as the VNC password (a LibVNCServer option).  It is removed from the "
     "visible process arguments, but other local users may still see it for a moment: "
     "prefer -rfbauth or -passwdfile."},
    {"-rfbwait ms", nullptr, nullptr,
     "Time in milliseconds to wait for a viewer to read data (a LibVNCServer option)."},
    {"-deferupdate ms", nullptr, nullptr, "Same as -defer (also handed to LibVNCServer)."},
    {"-alwaysshared", nullptr, nullptr,
     "Always treat new viewers as shared (a LibVNCServer option)."},
    {"-nevershared", nullptr, nullptr,
     "Never treat new viewers as shared (a LibVNCServer option)."},
    {"-httpport port", nullptr, nullptr,
     "Port for the HTTP service of the Java viewer (a LibVNCServer option)."},

    // What is read from the display.
    {"-id windowid", nullptr, nullptr,
     "Show the window corresponding to \"windowid\", not the entire display.  New windows "
     "like popup menus, transient toplevels, etc, may not be seen or may be clipped.  "
     "Use \"-id pick\" to select the window by clicking on it.  The id may be hexadecimal "
     "(0x...) or decimal."},
    {"-sid windowid", nullptr, nullptr,
     "As -id, but instead of using the window directly it shifts a root view to it: this "
     "shows saveunders, menus, etc, although they will be clipped if they extend beyond "
     "the window."},
    {"-waitmapped", nullptr, nullptr,
     "With -id or -sid, wait until the window is mapped before reading it."},
    {"-clip WxH+X+Y", nullptr, nullptr,
     "Only show the sub-region of the full display that corresponds to the rectangle "
     "geometry with size WxH and offset +X+Y.  \"xinerama0\", \"xinerama1\", ... select "
     "the region of one Xinerama screen."},
    {"-overlay", nullptr, nullptr,
     "Handle multiple depth visuals on one screen through the overlay extension.  Not "
     "available on this platform: the option is accepted and switched off."},
    {"-overlay_nocursor", nullptr, nullptr, "Same as -overlay, without drawing the cursor."},
    {"-overlay_yescursor", nullptr, nullptr, "Same as -overlay, drawing the cursor."},
    {"-24to32", nullptr, nullptr,
     "Serve a depth 24 display with 32 bits per pixel (\"TrueColor:32\")."},
    {"-visual n", nullptr, nullptr,
     "This option probably does not do what you think.  It forces the visual (e.g. "
     "\"TrueColor\", \"TrueColor:24\" or a visual id) that tamrel assumes the screen has."},
    {"-noshm", nullptr, nullptr,
     "Do not use the MIT-SHM extension for the polling.  Remote displays can be polled "
     "this way: be careful, this can use large amounts of network bandwidth."},
    {"-xcomposite", "-noxcomposite", nullptr,
     "Whether or not to read an -id window through the X COMPOSITE extension when it is "
     "available."},
    {"-padgeom WxH", nullptr, "-padgeometry",
     "Whenever a new viewer connects, the framebuffer is first padded to the size WxH "
     "(black), so that viewers that cannot follow size changes get a fixed size."},
    {"-snapfb", nullptr, nullptr,
     "Instead of polling the screen directly, keep a full-screen snapshot that is read "
     "from when the screen changes; useful for slow framebuffers."},

    // Tile polling.
    {"-fs f", nullptr, nullptr,
     "If the fraction of changed tiles in a poll is greater than f, the whole screen is "
     "updated.  Default: {=fs}"},
    {"-gaps n", nullptr, nullptr,
     "Heuristic to fill in gaps in rows or cols of n or less tiles.  Used to improve "
     "text paging.  Default: {=gaps}"},
    {"-grow n", nullptr, nullptr,
     "Heuristic to grow islands of changed tiles n or wider by checking the tile near the "
     "boundary.  Default: {=grow}"},
    {"-fuzz n", nullptr, nullptr,
     "Tolerance in pixels to mark a tiles edges as changed.  Default: {=fuzz}"},
    {"-slow_fb time", nullptr, nullptr,
     "Floating point time in seconds to delay all screen polling.  For special purpose "
     "usage where the screen changes rarely.  Default: 0 (no delay)"},
    {"-debug_tiles", nullptr, "-dbt",
     "Print debugging output for tiles, fb updates, etc.  Each use raises the level."},
    {"-onetile", nullptr, nullptr,
     "Do not use the new copy_tiles() framebuffer mechanism, just use 1 shm tile for "
     "polling.  Limits shm segments used to 3."},
    {"-nap", "-nonap", nullptr,
     "Monitor activity and if it is low take longer naps between screen polls to really "
     "cut down load when idle.  Default: {=naps}"},
    {"-sb time", nullptr, nullptr,
     "Time in seconds after no activity to consider the screen blanked and take longer "
     "naps (0 to turn off).  Default: {=sb}"},
    {"-ping n", nullptr, nullptr,
     "Every n seconds send a 1x1 framebuffer update to all clients, to keep connections "
     "through firewalls or NAT alive."},
    {"-readtimeout n", nullptr, nullptr,
     "Set LibVNCServer's read timeout for a viewer to n seconds.  Default: {=readtimeout}"},

    // Scaling and rotation.
    {"-scale fraction", nullptr, "-geometry",
     "Scale the framebuffer by factor \"fraction\".  Values less than 1 shrink the fb, "
     "larger ones expand it.  The fraction may be a decimal number, a ratio \"m/n\", or a "
     "size WxH.  After a \":\" the sub-options \"nb\" (no blending), \"fb\", \"n4\", \"in\" "
     "(interpolate), \"pad\", \"nocr\" and \"cr\" may follow; the copy-rectangle mode is "
     "{=scale_cr} by default."},
    {"-scale_cursor frac", nullptr, nullptr,
     "Scale the cursor shapes by \"frac\" (the -scale forms); by default the cursor follows "
     "-scale."},
    {"-rotate string", nullptr, nullptr,
     "Rotate or flip the framebuffer: \"x\", \"y\", \"xy\", \"+90\", \"-90\", \"+90x\", "
     "\"+90y\" and the like.  An \"nc:\" prefix leaves the cursor shapes alone."},

    // X calls.
    {"-xtrap", nullptr, nullptr,
     "Use the DEC-XTRAP extension for keystroke and mouse input instead of XTEST.  Not "
     "built into this program: injected events are dropped."},
    {"-ungrabboth", nullptr, nullptr,
     "Whenever there is a mouse button press or key press, release both the keyboard and "
     "the pointer grab (with -grabkbd or -grabptr)."},
    {"-speeds rd,bw,lat", nullptr, nullptr,
     "Use the given framebuffer read rate (MB/sec), network bandwidth (KB/sec) and "
     "latency (ms) instead of measuring them; \"modem\", \"dsl\" and \"lan\" are "
     "shorthands.  Empty fields are measured."},

    // XDAMAGE, blackouts, Xinerama and XRANDR.
    {"-xdamage", "-noxdamage", nullptr,
     "Use or do not use the X DAMAGE extension, when available, as hints for where to "
     "poll the screen.  Default: use it."},
    {"-xd_area A", nullptr, nullptr,
     "Set the largest DAMAGE rectangle area \"A\" (in pixels: width * height) to trust as "
     "truly damaged.  Default: {=xd_area}"},
    {"-xd_mem f", nullptr, nullptr,
     "Set how long DAMAGE rectangles should be \"remembered\", in units of the "
     "{=scan_cycle}-scanline polling cycle.  Default: {=xd_mem}"},
    {"-debug_xdamage", nullptr, nullptr, "Print debugging output for X DAMAGE.  Each use raises the level."},
    {"-blackout string", nullptr, nullptr,
     "Black out rectangles on the screen.  \"string\" is a comma separated list of WxH+X+Y "
     "type geometries; the item \"noptr\" also keeps the pointer out of them."},
    {"-xinerama", "-noxinerama", nullptr,
     "If your screen is composed of multiple monitors glued together via XINERAMA, and "
     "that screen is not a rectangle, this option will try to guess the areas to black out.  "
     "Default: {=xinerama}"},
    {"-xrandr [mode]", nullptr, nullptr,
     "If the display supports the XRANDR extension, trap XRANDR events and follow the "
     "screen's size changes.  \"mode\" is \"resize\" (the default), \"newfbsize\" or \"exit\"."},
    {"-noxrandr", nullptr, nullptr,
     "Do not watch for XRANDR events at all."},

    // Framebuffers that do not come from X.
    {"-rawfb string", nullptr, nullptr,
     "Instead of polling X, poll the memory object specified in \"string\", e.g. "
     "\"shm:163840\", \"map:/dev/fb0@1024x768x16\", \"file:...\", \"console\", "
     "\"video\" or \"vnc:host:N\".  A leading \"+\" keeps the X display open for input."},
    {"-reflect host:N", nullptr, nullptr,
     "Reflect the VNC server at host:N: the same as -rawfb vnc:host:N -shared."},
    {"-rand", nullptr, nullptr,
     "Serve a framebuffer of random pixels (a test source); implies -nopw."},
    {"-nofb", nullptr, nullptr,
     "Ignore the video framebuffer: only process keyboard and pointer."},
    {"-flipbyteorder", nullptr, nullptr,
     "Swap the byte order of the pixels of the raw framebuffer (only with -noshm)."},
    {"-noviewonly", nullptr, nullptr,
     "With -rawfb, keep the X display open and keep injecting viewer input into it."},
    {"-8to24 [opts]", nullptr, nullptr,
     "Try this option if -overlay is not supported on your OS, and you have a legacy 8bpp "
     "app that you want to view on a multi-depth display with default depth 24.  The "
     "polling interval of the 8bpp windows is {=poll_8to24} seconds by default; \"opts\" is "
     "a comma separated list of sub-options."},
    {"-freqtab file", nullptr, nullptr,
     "For video capture devices: a file of station names and frequencies."},
    {"-solid [color]", nullptr, nullptr,
     "To improve performance, when VNC clients are connected try to change the desktop "
     "background to a solid color.  The color can be specified in X11 form, e.g. "
     "\"darkblue\" or \"#123456\".  Default: {=solid_default}"},
    {"-wmdt string", nullptr, nullptr,
     "For some features, e.g. -solid, tamrel guesses the running desktop; \"string\" names "
     "it instead: \"gnome\", \"kde\", \"xfce\", \"cde\" or \"root\"."},

    // Clients and access.
    {"-once", nullptr, nullptr,
     "Exit after the first successfully connected viewer disconnects (the default)."},
    {"-forever", nullptr, "-many",
     "Keep listening for more connections rather than exiting as soon as the first viewer "
     "disconnects."},
    {"-viewonly", nullptr, nullptr,
     "All VNC clients can only watch (default {=viewonly})."},
    {"-grabkbd", nullptr, nullptr,
     "When VNC viewers are connected, attempt to grab the keyboard so a (non-malicious) "
     "user sitting at the physical display is not able to enter keystrokes."},
    {"-grabptr", nullptr, nullptr, "As -grabkbd, but for the mouse pointer."},
    {"-grabalways", nullptr, nullptr,
     "Apply both -grabkbd and -grabptr even when no VNC viewers are connected."},
    {"-accept string", nullptr, nullptr,
     "Run a command (possibly to prompt the user at the X11 display) to decide whether an "
     "incoming client should be allowed to connect or not.  \"string\" is an external "
     "command run via system(3) (exit 0 accepts), \"popup\" for a built-in popup window "
     "(\"popupmouse\", \"popupkey\", an optional :N timeout and +X+Y position), or "
     "\"xmessage\".  The client is described by the RFB_* environment variables."},
    {"-afteraccept string", nullptr, nullptr,
     "As -accept, except the command is run after a client has been accepted and "
     "initialized.  Its exit status is ignored."},
    {"-gone string", nullptr, nullptr,
     "As -accept, except the command is run when a client disconnects; \"popup\" forms show "
     "a built-in notice."},
    {"-advertise_truecolor", nullptr, nullptr,
     "Advertise a TrueColor pixel format to viewers of an indexed-color display; with "
     "\"reset\" the framebuffer is rebuilt shortly after each new viewer."},
    {"-tightfilexfer", "-notightfilexfer", nullptr,
     "Whether or not to allow the TightVNC file transfer extension (only in tamrel-alt)."},
    {"-allow host1[,host2..]", nullptr, nullptr,
     "Only allow client connections from hosts matching the comma separated list of "
     "hostnames or numerical addresses; an address prefix such as \"192.168.100.\" matches "
     "a network.  The list may also be read from a file when given as a path."},
    {"-localhost", nullptr, nullptr,
     "Basically the same as \"-allow 127.0.0.1\", and also listen only on the loopback "
     "interface.  Use it with an ssh tunnel."},
    {"-deny_all", nullptr, nullptr,
     "For use with the remote control: refuse every new connection until \"nodeny\" is sent."},
    {"-nocmds", nullptr, nullptr,
     "No external commands (e.g. system(3), popen(3), exec(3)) will be run by the server."},
    {"-allowedcmds list", nullptr, nullptr,
     "\"list\" contains a comma separated list of the only external command classes that may "
     "be run (e.g. \"accept,gone,ssh\")."},
    {"-6", "-no6", nullptr,
     "Listen on IPv6 beside IPv4 (the default).  -no6 switches the IPv6 listening off."},
    {"-listen6 str", nullptr, nullptr,
     "The IPv6 interface to listen on, e.g. \"localhost\" or an address."},
    {"-noipv6", nullptr, nullptr, "Do not try to use IPv6 for any listening or connecting sockets."},
    {"-noipv4", nullptr, nullptr, "Do not try to use IPv4 for any listening or connecting sockets."},
    {"-nolookup", nullptr, nullptr,
     "Do not use gethostbyname() or gethostbyaddr() to look up host names or IP numbers."},
    {"-unixsock str", nullptr, nullptr,
     "Also listen on the Unix domain socket path \"str\" for viewers."},
    {"-connect string", nullptr, nullptr,
     "For use with \"vncviewer -listen\" reverse connections.  If \"string\" has the form "
     "\"host\" or \"host:port\" the connection is made once at start-up; a comma separated "
     "list makes several.  If \"string\" contains \"/\" it is a file that is checked for "
     "hosts to connect to (and for remote-control requests)."},
    {"-connect_or_exit str", nullptr, "-coe",
     "As -connect, except if none of the reverse connections succeed, then tamrel shuts "
     "down immediately."},
    {"-proxy string", nullptr, nullptr,
     "Use a proxy (or a chain of them, separated by commas) for the reverse connections: "
     "\"http://host:port\", \"socks://host:port\", \"socks5://host:port\" or "
     "\"ssh://user@host\"."},
    {"-vncconnect", "-novncconnect", nullptr,
     "Monitor the VNC_CONNECT X property set by the standard VNC program vncconnect(1), "
     "and the remote-control property.  Default: {=vncconnect}"},
    {"-users list", nullptr, nullptr,
     "If tamrel is started as root it may switch to another user: \"list\" names the "
     "candidate users; a leading \"=\" switches at once, \"lurk=\" waits for a user to log "
     "in, \"+\" entries are tried as the display's owner, and \"user.group\" picks the group."},
    {"-passwdfile filename", nullptr, nullptr,
     "Specify the VNC password(s) in a file \"filename\": the first line is the full-access "
     "password, the rest view-only after a line \"__BEGIN_VIEWONLY__\".  \"rm:\", \"read:\", "
     "\"cmd:\" and \"custom:\" prefixes change how the passwords are found."},
    {"-viewpasswd string", nullptr, nullptr,
     "Supply a 2nd password for view-only logins.  The -passwd option must also be supplied."},
    {"-unixpw [list]", nullptr, nullptr,
     "Use Unix username and password authentication: a login panel on the served screen "
     "asks each viewer for a Unix user name and password, checked with su(1).  The "
     "optional \"list\" names the users allowed (with \":\"-separated per-user options such "
     "as \"viewonly\").  Requires -ssl or a local channel (ssh)."},
    {"-unixpw_nis [list]", nullptr, nullptr,
     "As -unixpw, but check the password hash from getpwnam(3) (NIS) instead of su(1)."},
    {"-unixpw_cmd cmd", nullptr, "-unixpw_cmd_unsafe",
     "As -unixpw, but run the command \"cmd\" to check the user name and password (given "
     "on its standard input).  The _unsafe form also drops the SSL and localhost "
     "requirements."},
    {"-nounixpw", nullptr, nullptr, "Cancel every earlier -unixpw form."},
    {"-unixpw_system_greeter", nullptr, nullptr,
     "In the XDMCP create modes, allow the viewer to press Escape for the system greeter."},
    {"-tsd list", nullptr, nullptr,
     "Run as the terminal-services redirector daemon for the display (serves no viewers)."},
    {"-dpms", "-nodpms", nullptr,
     "Keep the monitor powered on while viewers are connected (-nodpms), or leave DPMS alone "
     "(-dpms).  Default: {=dpms}"},
    {"-forcedpms", nullptr, nullptr, "Keep the monitor powered off by DPMS."},
    {"-clientdpms", nullptr, nullptr, "Keep the monitor powered off while viewers are connected."},
    {"-fbpm", "-nofbpm", nullptr,
     "Framebuffer power management; stored only on this platform.  Default: {=fbpm}"},
    {"-noserverdpms", nullptr, nullptr,
     "Do not let viewers switch the monitor off through the UltraVNC server-input request."},
    {"-noultraext", nullptr, nullptr, "Disable the UltraVNC extensions (server input, DPMS)."},

    // Waiting for a viewer and finding or creating the display.
    {"-find", nullptr, nullptr,
     "Find the user's display using FINDDISPLAY.  Shorthand for -display WAIT:cmd=FINDDISPLAY."},
    {"-finddpy [user]", nullptr, nullptr,
     "Run the FINDDISPLAY program, print the display it finds and exit."},
    {"-listdpy", nullptr, nullptr, "As -finddpy, listing all displays of the user."},
    {"-findauth [disp]", nullptr, nullptr,
     "Find the X authority file of display \"disp\" (default: $DISPLAY), print "
     "\"XAUTHORITY=file\" and exit."},
    {"-create", nullptr, nullptr,
     "First try to find the user's display using FINDDISPLAY, if that does not work create "
     "one with Xvfb.  Shorthand for -display WAIT:cmd=FINDCREATEDISPLAY-Xvfb."},
    {"-create_xsrv str", nullptr, nullptr,
     "As -create, with the X server types in \"str\" (e.g. \"Xvfb,Xvnc\")."},
    {"-torvak", nullptr, nullptr, "As -create, with the dummy-driver X server Torvak."},
    {"-torvak_xvfb", nullptr, nullptr, "As -create, with Torvak and then Xvfb."},
    {"-xvnc", nullptr, nullptr, "As -create, with Xvnc."},
    {"-xvnc_redirect", nullptr, nullptr, "As -create, with Xvnc in redirect mode."},
    {"-redirect port", nullptr, nullptr,
     "Redirect the viewer to the VNC server at host:port (a relay) after login."},
    {"-svc", nullptr, "-service",
     "Terminal services mode: shorthand for -display WAIT:cmd=FINDCREATEDISPLAY-Xvfb "
     "-unixpw -users unixpw= -ssl SAVE."},
    {"-svc_torvak", nullptr, nullptr, "As -svc with Torvak."},
    {"-svc_torvak_xvfb", nullptr, nullptr, "As -svc with Torvak and then Xvfb."},
    {"-svc_xvnc", nullptr, nullptr, "As -svc with Xvnc."},
    {"-xdmsvc", nullptr, "-xdm_service",
     "As -svc, creating an Xvfb session that logs in through XDMCP."},
    {"-sshxdmsvc", nullptr, nullptr,
     "As -xdmsvc, but for use through an ssh tunnel: -allow 127.0.0.1, no SSL."},

    // Keyboard.
    {"-modtweak", "-nomodtweak", nullptr,
     "Option -modtweak automatically tries to adjust the AltGr and Shift modifiers for "
     "differing language keyboards between client and host.  Otherwise, only a single key "
     "press/release of a Keycode is simulated (i.e. ignoring the state of the modifiers: "
     "this usually works for identical keyboards).  Also useful in resolving cases where a "
     "Keysym is bound to multiple keys (e.g. \"<\" + \">\" and \",\" + \"<\" keys).  Default: "
     "{=modtweak}"},
    {"-isolevel3", nullptr, nullptr,
     "When in modtweak mode, always send ISO_Level3_Shift to the X server instead of "
     "Mode_switch (AltGr)."},
    {"-capslock", nullptr, nullptr,
     "When in modtweak mode, do not shift A to Z while the Caps Lock is on."},
    {"-skip_lockkeys", "-noskip_lockkeys", nullptr,
     "Have tamrel ignore all Caps_Lock, Shift_Lock, Num_Lock, Scroll_Lock keysyms received "
     "from viewers."},
    {"-skip_dups", "-noskip_dups", nullptr,
     "Some VNC viewers send impossible repeated key events, e.g. key-down, key-down, "
     "key-up, key-up all for the same key, or 20 downs in a row for the same modifier key!  "
     "Setting -skip_dups means to skip these duplicated key events.  Default: {=skip_dups}"},
    {"-add_keysyms", "-noadd_keysyms", nullptr,
     "If a Keysym is received from a VNC viewer and that Keysym does not exist in the X "
     "server, then add the Keysym to the X server's keyboard mapping on an unused key.  "
     "Added Keysyms are removed periodically and when tamrel exits.  Default: "
     "{=add_keysyms}"},
    {"-sloppy_keys", nullptr, nullptr,
     "Experimental option that tries to correct some \"sloppy\" key behavior (e.g. a "
     "shifted key released after Shift)."},
    {"-debug_keyboard", nullptr, "-dk",
     "Print debugging output for keystrokes.  Each use raises the level."},
    {"-xkb", "-noxkb", nullptr,
     "When in modtweak mode, use the XKEYBOARD extension (if the X display supports it) to "
     "do the modifier tweaking.  This is powerful and should be tried if there are still "
     "keymapping problems when using -modtweak.  -noxkb never switches to it automatically."},
    {"-xkbcompat", nullptr, nullptr,
     "Ignore the XKEYBOARD extension.  Use as a workaround for some keyboard mapping "
     "problems.  Also disables the bell."},
    {"-skip_keycodes string", nullptr, nullptr,
     "Ignore the comma separated list of decimal keycodes of \"string\" when assigning "
     "keysyms to keycodes in -xkb mode."},
    {"-remap string", nullptr, nullptr,
     "Read Keysym remappings from file named \"string\".  Format is one pair of Keysyms per "
     "line (can be name or hex value) separated by a space.  If no file named \"string\" "
     "exists, it is instead interpreted as the pairs \"key1-key2,key3-key4,...\"."},
    {"-norepeat", "-repeat", nullptr,
     "Option -norepeat disables X server key auto repeat when VNC clients are connected "
     "and VNC keyboard input is not idle for more than 5 minutes.  An optional count after "
     "-norepeat limits how many times the setting is re-applied.  Default: {=norepeat}"},
    {"-clear_mods", nullptr, nullptr,
     "At startup and exit clear the modifier keys by sending KeyRelease for each one."},
    {"-clear_keys", nullptr, nullptr,
     "As -clear_mods, except try to release any pressed key."},
    {"-clear_all", nullptr, nullptr,
     "As -clear_keys, except try to release any CapsLock, NumLock, etc. locks as well."},
    {"-input string", nullptr, nullptr,
     "Fine tuning of allowed user input: \"string\" holds the letters K (keystroke), M "
     "(mouse motion), B (button clicks), C (clipboard) and F (file transfer) that viewers "
     "may use; after a \",\" those for view-only viewers.  Default: KMBCF"},

    // Pointer, bell and selections.
    {"-buttonmap string", nullptr, nullptr,
     "String to remap mouse buttons.  Format: IJK-LMN, this maps buttons I -> L, etc., "
     "e.g. -buttonmap 13-31; a button can also be mapped to keystrokes, e.g. "
     "4-:Up+Up+Up:."},
    {"-xwarppointer", "-noxwarppointer", nullptr,
     "Move the pointer with XWarpPointer(3X) instead of the XTEST extension.  Use this as a "
     "workaround for Xinerama screens and XTEST problems."},
    {"-always_inject", nullptr, nullptr,
     "Even if the pointer position did not change, inject the motion event."},
    {"-debug_pointer", nullptr, "-dp",
     "Print debugging output for every pointer event.  Each use raises the level."},
    {"-multiptr", nullptr, nullptr,
     "Give every viewer its own pointer and keyboard through XInput 2 master devices."},
    {"-pipeinput cmd", nullptr, nullptr,
     "Instead of sending user input to the X display, send it to the standard input of the "
     "command \"cmd\" (e.g. for -rawfb); \"UINPUT:...\", \"CONSOLE\" and \"VID\" are "
     "built-in targets."},
    {"-nobell", nullptr, nullptr,
     "Do not watch for XBell events.  (The default is to watch for them and send them to "
     "the viewers when the XKEYBOARD extension is present.)"},
    {"-nosel", nullptr, nullptr,
     "Do not manage exchange of X selection/cutbuffer between VNC viewers and the X server "
     "at all."},
    {"-noprimary", nullptr, nullptr,
     "Do not poll the PRIMARY selection for changes to send back to clients."},
    {"-noclipboard", nullptr, nullptr,
     "Do not poll the CLIPBOARD selection for changes to send back to clients."},
    {"-nosetprimary", nullptr, nullptr,
     "Do not set the PRIMARY selection for changes received from VNC clients."},
    {"-nosetclipboard", nullptr, nullptr,
     "Do not set the CLIPBOARD selection for changes received from VNC clients."},
    {"-seldir string", nullptr, nullptr,
     "If direction string is \"send\", only send the selection to viewers, and if it is "
     "\"recv\" only receive it from viewers.  \"debug\" traces the exchange."},
    {"-debug_sel", nullptr, nullptr, "Print debugging output for the selection exchange."},
    {"-xrefresh time", nullptr, nullptr,
     "Periodically refresh the X screen every \"time\" seconds (creates a temporary window "
     "over the screen)."},
    {"-grab_buster", "-nograb_buster", nullptr,
     "Run a helper that periodically breaks X server grabs that would freeze tamrel."},

    // Cursor.
    {"-arrow n", nullptr, nullptr,
     "Choose an alternate \"arrow\" cursor from a set of some common ones.  n can be 1 to "
     "{=arrow_max}.  Default is: {=arrow}"},
    {"-xfixes", "-noxfixes", nullptr,
     "Use the XFIXES extension to draw the exact cursor shape even if it changes."},
    {"-alphacut n", nullptr, nullptr,
     "When using the XFIXES extension for the cursor shape, cursors with transparency will "
     "not be displayed exactly (but opaque).  Cut off the alpha channel below \"n\".  "
     "Default: {=alphacut}"},
    {"-alphafrac fraction", nullptr, nullptr,
     "With the threshold in -alphacut some cursors will become nearly completely "
     "transparent; keep at least this fraction of the cursor opaque.  Default: {=alphafrac}"},
    {"-alpharemove", nullptr, nullptr,
     "By default, XFIXES cursors pixels with transparency have the alpha factor multiplied "
     "in; this option removes it."},
    {"-noalphablend", nullptr, nullptr,
     "Do not send the alpha channel of cursor shapes to viewers."},
    {"-cursor [mode]", nullptr, nullptr,
     "Sets how the pointer cursor shape (little icon at the mouse pointer) should be "
     "handled: \"default\", \"arrow\", \"X\", \"some\", \"most\" or \"none\".  With XFIXES the "
     "default becomes \"most\" (the exact shape)."},
    {"-nocursor", nullptr, nullptr, "Do not display a cursor.  Same as \"-cursor none\"."},
    {"-cursor_drag", "-nocursor_drag", nullptr,
     "Follow cursor shape changes also while a mouse button is held."},
    {"-nocursorshape", nullptr, nullptr,
     "Do not use the TightVNC CursorShapeUpdate mechanism to send the cursor shape to "
     "viewers; draw it into the framebuffer instead."},
    {"-cursorpos", "-nocursorpos", nullptr,
     "Option -cursorpos enables sending the X cursor position back to all VNC clients that "
     "support the TightVNC CursorPosUpdates extension.  Default: {=cursorpos}"},

    // Pointer pacing, wireframes and scroll detection.
    {"-pointer_mode n", nullptr, "-pm",
     "Various pointer motion update schemes.  \"n\" can be 1 to {=pointer_mode_max}; an "
     "optional \":skip\" after n sets -input_skip.  Default: {=pointer_mode}"},
    {"-input_skip n", nullptr, nullptr,
     "For the pointer handling when non-threaded: try to read n user input events before "
     "scanning display.  n < 0 means to act as though there is always user input.  "
     "Default: {=input_skip}"},
    {"-wireframe [str]", "-nowireframe", "-wf, -nowf",
     "Try to detect window moves or resizes when a mouse button is held down and show a "
     "wireframe instead of the full opaque window.  \"str\" tunes it: "
     "shade,linewidth,percent,T+B+L+R,mod,t1+t2+t3+t4.  Default: {=wireframe}; parameters "
     "{=wireframe_parms}"},
    {"-nowireframelocal", nullptr, "-nowfl",
     "Do not watch the local display's button presses and motion for -wireframe."},
    {"-wirecopyrect mode", "-nowirecopyrect", "-wcr, -nowcr",
     "Since the -wireframe mechanism evidently tracks moving windows, accelerate the VNC "
     "update by a CopyRect of the window at its new position: \"never\", \"top\" or "
     "\"always\".  Default: {=wirecopyrect}"},
    {"-debug_wireframe", nullptr, "-dwf",
     "Print debugging output for -wireframe.  Each use raises the level."},
    {"-fixscreen string", nullptr, nullptr,
     "Periodically \"repair\" the screen: \"string\" is a list like \"V=2.0,C=3.0\" (full "
     "refresh, copyrect repairs, X refresh, scroll repairs every so many seconds)."},
    {"-scrollcopyrect mode", "-noscrollcopyrect", "-scr, -noscr",
     "Like -wirecopyrect, but use heuristics to try to guess if a window has scrolled its "
     "contents (either vertically or horizontally), using the RECORD extension: \"never\", "
     "\"keys\", \"mouse\" or \"always\".  Default: {=scrollcopyrect}"},
    {"-scr_area n", nullptr, nullptr,
     "Set the minimum area in pixels for a rectangle to be considered for the "
     "-scrollcopyrect detection scheme.  Default: {=scr_area}"},
    {"-scr_skip list", nullptr, nullptr,
     "Skip scroll detection for applications matching the comma separated list of "
     "strings in \"list\".  Default: {=scr_skip}"},
    {"-scr_inc list", nullptr, nullptr,
     "Opposite of -scr_skip: this list is consulted first and if there is a match the "
     "window will be monitored via RECORD for scrolls irrespective of -scr_skip."},
    {"-scr_keys list", nullptr, nullptr,
     "For keystroke scroll detection, only apply the RECORD heuristics to the keystrokes "
     "in \"list\".  Default: every key but the modifiers"},
    {"-scr_term list", nullptr, nullptr,
     "Padding for the scroll detection in terminal windows matching \"list\".  Default: "
     "{=scr_term}"},
    {"-scr_keyrepeat lo-hi", nullptr, nullptr,
     "If a key is held down (or otherwise repeats rapidly) and this induces a rapid "
     "sequence of scrolls, skip some of them to keep up.  Default: {=scr_keyrepeat}"},
    {"-scr_parms string", nullptr, nullptr,
     "Set various parameters for the scroll detection heuristics.  Default: {=scr_parms}"},
    {"-debug_scroll", nullptr, "-ds",
     "Print debugging output for -scrollcopyrect.  Each use raises the level."},
    {"-debug_grabs", nullptr, nullptr, "Print debugging output for X server grabs."},
    {"-noxrecord", nullptr, nullptr,
     "Disable any use of the RECORD extension (used by -scrollcopyrect)."},

    // Client-side caching.
    {"-ncache n", nullptr, "-nc",
     "Client-side caching scheme: the framebuffer is extended to n times its height below "
     "the screen, and window contents are cached there for fast restores.  Without a value "
     "n is 10; an odd n is raised by one.  Default: off."},
    {"-noncache", nullptr, "-nonc", "Disable the -ncache client-side caching."},
    {"-ncache_cr", nullptr, "-nc_cr",
     "With -ncache, show window drags as opaque copy rectangles."},
    {"-ncache_no_moveraise", nullptr, "-nc_no_moveraise",
     "With -ncache, do not assume a moved window is raised."},
    {"-ncache_no_dtchange", nullptr, "-nc_no_dtchange",
     "With -ncache, do not treat desktop switches specially."},
    {"-ncache_no_rootpixmap", nullptr, "-nc_no_rootpixmap",
     "With -ncache, do not cache the root background pixmap."},
    {"-ncache_keep_anims", nullptr, "-nc_keep_anims",
     "With -ncache, do not turn off window manager animations."},
    {"-ncache_old_wm", nullptr, "-nc_old_wm",
     "With -ncache, heuristics for window managers that move windows off screen instead of "
     "unmapping them."},
    {"-ncache_pad n", nullptr, "-nc_pad",
     "With -ncache, make every cached rectangle n pixels larger on each side."},
    {"-debug_ncache", nullptr, nullptr, "Print debugging output for -ncache.  Each use raises the level."},

    // Encryption.
    {"-ssl [pem]", nullptr, nullptr,
     "Use the OpenSSL library to provide an SSL encrypted channel for all viewer "
     "connections on the VNC port.  \"pem\" is the certificate file (PEM format) to use; "
     "\"SAVE\" (the default) creates and keeps a self-signed one, \"TMP\" a temporary one, "
     "\"ANON\" uses anonymous Diffie-Hellman without a certificate."},
    {"-nossl", nullptr, nullptr, "Turn -ssl off (and stop any SSL-only option from requiring it)."},
    {"-stunnel [pem]", nullptr, "-stunnel3",
     "Use the stunnel(8) program to provide the SSL encrypted channel; \"pem\" as for -ssl.  "
     "LibVNCServer then listens on localhost only."},
    {"-sslnofail", nullptr, nullptr, "Exit at the first SSL connection failure."},
    {"-sslonly", nullptr, nullptr,
     "Do not allow the VeNCrypt or ANONTLS security types: plain SSL connections only."},
    {"-vencrypt mode", nullptr, nullptr,
     "Whether and how to offer the VeNCrypt security type on the SSL port: \"never\", "
     "\"support\", \"only\" or \"force\", with the extras \"nodh\", \"nox509\", \"newdh\", "
     "\"plain\" and \"noplain\"."},
    {"-anontls mode", nullptr, nullptr,
     "As -vencrypt for the ANONTLS security type (modes and \"newdh\")."},
    {"-sslverify path", nullptr, nullptr,
     "For either of the -ssl or -stunnel modes, use \"path\" to provide certificates to "
     "authenticate incoming VNC client connections."},
    {"-sslCRL path", nullptr, nullptr, "Certificate revocation list for -sslverify."},
    {"-dhparams file", nullptr, nullptr, "Diffie-Hellman parameters for the anonymous modes."},
    {"-ssldir dir", nullptr, nullptr,
     "Use \"dir\" as the certificate directory (default ~/.vnc/certs) for -ssl SAVE and the "
     "certificate tools."},
    {"-ssltimeout n", nullptr, nullptr,
     "Timeout in seconds for the SSL handshake of a connection."},
    {"-enc cipher:keyfile", nullptr, nullptr,
     "Encrypt the VNC traffic with a symmetric cipher relay instead of SSL (\"none\" for no "
     "encryption, e.g. for -http_oneport)."},
    {"-http_oneport", nullptr, nullptr,
     "Serve the Java viewer over HTTP on the VNC port itself (sets \"-enc none\")."},
    {"-http", nullptr, nullptr,
     "Serve the Java VNC viewer applet over HTTP (see -httpdir, -httpport)."},
    {"-http_ssl", nullptr, nullptr, "As -http, for the SSL-enabled Java viewer."},
    {"-https [port]", nullptr, nullptr,
     "Serve the Java viewer over HTTPS on \"port\" (or a free one); needs -ssl."},
    {"-httpsredir [port]", nullptr, nullptr,
     "Redirect HTTP requests of the Java viewer to the HTTPS port."},
    {"-sslGenCA [dir]", nullptr, nullptr,
     "Generate your own Certificate Authority private key, certificate, and other files in "
     "directory \"dir\" (default ~/.vnc/certs) and exit."},
    {"-sslGenCert type name", nullptr, nullptr,
     "Generate a VNC server or client certificate and private key pair signed by the CA "
     "created previously with -sslGenCA; \"type\" is \"server\" or \"client\".  Then exit."},
    {"-sslEncKey pem", nullptr, nullptr,
     "Add or remove a passphrase protecting the private key of \"pem\" and exit."},
    {"-sslCertInfo pem", nullptr, nullptr,
     "Print information about the certificate \"pem\" (\"LIST\" lists the certificates in "
     "the certificate directory) and exit."},
    {"-sslDelCert pem", nullptr, nullptr, "Delete the certificate \"pem\" and its files, then exit."},
    {"-sslScripts", nullptr, nullptr, "Print the scripts used to generate certificates and exit."},

    // Remote control and the control panel.
    {"-remote command", nullptr, "-R, -r, -remote-control",
     "Remotely control some aspects of an already running tamrel server.  \"-R\" and "
     "\"-r\" are aliases for \"-remote\".  After the remote control command is sent to the "
     "running server via the TAMREL_REMOTE X property on the root window (or the -connect "
     "file), the command exits.\n"
     "\n"
     "The following -remote/-R commands are supported:\n"
     "\n"
     "{=remote_keywords}\n"
     "The vncconnect(1) command from standard VNC\n"
     "distributions may also be used if string is prefixed with \"cmd=\" E.g. "
     "'vncconnect cmd=stop'."},
    {"-query variable", nullptr, "-Q",
     "Like -remote, except just query the value of \"variable\".  \"-Q\" is an alias for "
     "\"-query\".  Multiple queries can be done by separating variables by commas.  The "
     "answers are printed as \"ans=var:value\" (or \"aro=\" for read-only values).\n"
     "\n"
     "{=query_keywords}"},
    {"-QD variable", nullptr, nullptr,
     "As -query, but answer from the built-in defaults without any running server."},
    {"-sync", "-nosync", nullptr,
     "By default -remote commands are run asynchronously; -sync waits for the running "
     "server to acknowledge each command."},
    {"-query_retries str", nullptr, nullptr,
     "If a -query or -remote fails, retry: \"str\" is n[:t][/match], up to n more tries "
     "t seconds apart (0.5 by default), until the answer contains \"match\"."},
    {"-yesremote", "-noremote", nullptr,
     "Do not process any remote control commands or queries (-noremote).  Default: "
     "{=remote}"},
    {"-unsafe", nullptr, nullptr,
     "A few remote commands are disabled by default (e.g. running arbitrary shell "
     "commands) because they are potentially unsafe; -unsafe enables them."},
    {"-safer", nullptr, nullptr,
     "Equivalent to: -novncconnect -noremote and the prohibition of the control panel."},
    {"-privremote", nullptr, nullptr,
     "Perform some sanity checks and disable remote control commands if it appears that "
     "other users on the system can also send them."},
    {"-remote_prefix str", nullptr, nullptr,
     "Viewer cut text that begins with \"str\" is taken as a remote control command."},
    {"-gui [gui-opts]", nullptr, nullptr,
     "Start up a simple Tcl/Tk control panel to view and change the settings of the "
     "running server; \"gui-opts\" is a comma separated list like \"tray\", \"icon\", "
     "\"simple\", \"setp\"."},
    {"-appshare", nullptr, nullptr,
     "Application sharing mode: serve single application windows (own options; see "
     "\"tamrel -appshare -help\")."},
};
// clang-format on

// The GNU General Public License, version 2, as printed by -license.
const char *const license_text[] = {
R"GPL(                    GNU GENERAL PUBLIC LICENSE
                       Version 2, June 1991

 Copyright (C) 1989, 1991 Free Software Foundation, Inc.,
 51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA
 Everyone is permitted to copy and distribute verbatim copies
 of this license document, but changing it is not allowed.

                            Preamble

  The licenses for most software are designed to take away your
freedom to share and change it.  By contrast, the GNU General Public
License is intended to guarantee your freedom to share and change free
software--to make sure the software is free for all its users.  This
General Public License applies to most of the Free Software
Foundation's software and to any other program whose authors commit to
using it.  (Some other Free Software Foundation software is covered by
the GNU Lesser General Public License instead.)  You can apply it to
your programs, too.

  When we speak of free software, we are referring to freedom, not
price.  Our General Public Licenses are designed to make sure that you
have the freedom to distribute copies of free software (and charge for
this service if you wish), that you receive source code or can get it
if you want it, that you can change the software or use pieces of it
in new free programs; and that you know you can do these things.

  To protect your rights, we need to make restrictions that forbid
anyone to deny you these rights or to ask you to surrender the rights.
These restrictions translate to certain responsibilities for you if you
distribute copies of the software, or if you modify it.

  For example, if you distribute copies of such a program, whether
gratis or for a fee, you must give the recipients all the rights that
you have.  You must make sure that they, too, receive or can get the
source code.  And you must show them these terms so they know their
rights.

  We protect your rights with two steps: (1) copyright the software, and
(2) offer you this license which gives you legal permission to copy,
distribute and/or modify the software.

  Also, for each author's protection and ours, we want to make certain
that everyone understands that there is no warranty for this free
software.  If the software is modified by someone else and passed on, we
want its recipients to know that what they have is not the original, so
that any problems introduced by others will not reflect on the original
authors' reputations.

  Finally, any free program is threatened constantly by software
patents.  We wish to avoid the danger that redistributors of a free
program will individually obtain patent licenses, in effect making the
program proprietary.  To prevent this, we have made it clear that any
patent must be licensed for everyone's free use or not licensed at all.

  The precise terms and conditions for copying, distribution and
modification follow.

                    GNU GENERAL PUBLIC LICENSE
   TERMS AND CONDITIONS FOR COPYING, DISTRIBUTION AND MODIFICATION

  0. This License applies to any program or other work which contains
a notice placed by the copyright holder saying it may be distributed
under the terms of this General Public License.  The "Program", below,
refers to any such program or work, and a "work based on the Program"
means either the Program or any derivative work under copyright law:
that is to say, a work containing the Program or a portion of it,
either verbatim or with modifications and/or translated into another
language.  (Hereinafter, translation is included without limitation in
the term "modification".)  Each licensee is addressed as "you".

)GPL",
R"GPL(Activities other than copying, distribution and modification are not
covered by this License; they are outside its scope.  The act of
running the Program is not restricted, and the output from the Program
is covered only if its contents constitute a work based on the
Program (independent of having been made by running the Program).
Whether that is true depends on what the Program does.

  1. You may copy and distribute verbatim copies of the Program's
source code as you receive it, in any medium, provided that you
conspicuously and appropriately publish on each copy an appropriate
copyright notice and disclaimer of warranty; keep intact all the
notices that refer to this License and to the absence of any warranty;
and give any other recipients of the Program a copy of this License
along with the Program.

You may charge a fee for the physical act of transferring a copy, and
you may at your option offer warranty protection in exchange for a fee.

  2. You may modify your copy or copies of the Program or any portion
of it, thus forming a work based on the Program, and copy and
distribute such modifications or work under the terms of Section 1
above, provided that you also meet all of these conditions:

    a) You must cause the modified files to carry prominent notices
    stating that you changed the files and the date of any change.

    b) You must cause any work that you distribute or publish, that in
    whole or in part contains or is derived from the Program or any
    part thereof, to be licensed as a whole at no charge to all third
    parties under the terms of this License.

    c) If the modified program normally reads commands interactively
    when run, you must cause it, when started running for such
    interactive use in the most ordinary way, to print or display an
    announcement including an appropriate copyright notice and a
    notice that there is no warranty (or else, saying that you provide
    a warranty) and that users may redistribute the program under
    these conditions, and telling the user how to view a copy of this
    License.  (Exception: if the Program itself is interactive but
    does not normally print such an announcement, your work based on
    the Program is not required to print an announcement.)

These requirements apply to the modified work as a whole.  If
identifiable sections of that work are not derived from the Program,
and can be reasonably considered independent and separate works in
themselves, then this License, and its terms, do not apply to those
sections when you distribute them as separate works.  But when you
distribute the same sections as part of a whole which is a work based
on the Program, the distribution of the whole must be on the terms of
this License, whose permissions for other licensees extend to the
entire whole, and thus to each and every part regardless of who wrote it.

Thus, it is not the intent of this section to claim rights or contest
your rights to work written entirely by you; rather, the intent is to
exercise the right to control the distribution of derivative or
collective works based on the Program.

In addition, mere aggregation of another work not based on the Program
with the Program (or with a work based on the Program) on a volume of
a storage or distribution medium does not bring the other work under
the scope of this License.

  3. You may copy and distribute the Program (or a work based on it,
under Section 2) in object code or executable form under the terms of
Sections 1 and 2 above provided that you also do one of the following:

    a) Accompany it with the complete corresponding machine-readable
    source code, which must be distributed under the terms of Sections
    1 and 2 above on a medium customarily used for software interchange; or,

)GPL",
R"GPL(    b) Accompany it with a written offer, valid for at least three
    years, to give any third party, for a charge no more than your
    cost of physically performing source distribution, a complete
    machine-readable copy of the corresponding source code, to be
    distributed under the terms of Sections 1 and 2 above on a medium
    customarily used for software interchange; or,

    c) Accompany it with the information you received as to the offer
    to distribute corresponding source code.  (This alternative is
    allowed only for noncommercial distribution and only if you
    received the program in object code or executable form with such
    an offer, in accord with Subsection b above.)

The source code for a work means the preferred form of the work for
making modifications to it.  For an executable work, complete source
code means all the source code for all modules it contains, plus any
associated interface definition files, plus the scripts used to
control compilation and installation of the executable.  However, as a
special exception, the source code distributed need not include
anything that is normally distributed (in either source or binary
form) with the major components (compiler, kernel, and so on) of the
operating system on which the executable runs, unless that component
itself accompanies the executable.

If distribution of executable or object code is made by offering
access to copy from a designated place, then offering equivalent
access to copy the source code from the same place counts as
distribution of the source code, even though third parties are not
compelled to copy the source along with the object code.

  4. You may not copy, modify, sublicense, or distribute the Program
except as expressly provided under this License.  Any attempt
otherwise to copy, modify, sublicense or distribute the Program is
void, and will automatically terminate your rights under this License.
However, parties who have received copies, or rights, from you under
this License will not have their licenses terminated so long as such
parties remain in full compliance.

  5. You are not required to accept this License, since you have not
signed it.  However, nothing else grants you permission to modify or
distribute the Program or its derivative works.  These actions are
prohibited by law if you do not accept this License.  Therefore, by
modifying or distributing the Program (or any work based on the
Program), you indicate your acceptance of this License to do so, and
all its terms and conditions for copying, distributing or modifying
the Program or works based on it.

  6. Each time you redistribute the Program (or any work based on the
Program), the recipient automatically receives a license from the
original licensor to copy, distribute or modify the Program subject to
these terms and conditions.  You may not impose any further
restrictions on the recipients' exercise of the rights granted herein.
You are not responsible for enforcing compliance by third parties to
this License.

  7. If, as a consequence of a court judgment or allegation of patent
infringement or for any other reason (not limited to patent issues),
conditions are imposed on you (whether by court order, agreement or
otherwise) that contradict the conditions of this License, they do not
excuse you from the conditions of this License.  If you cannot
distribute so as to satisfy simultaneously your obligations under this
License and any other pertinent obligations, then as a consequence you
may not distribute the Program at all.  For example, if a patent
license would not permit royalty-free redistribution of the Program by
all those who receive copies directly or indirectly through you, then
the only way you could satisfy both it and this License would be to
refrain entirely from distribution of the Program.

)GPL",
R"GPL(If any portion of this section is held invalid or unenforceable under
any particular circumstance, the balance of the section is intended to
apply and the section as a whole is intended to apply in other
circumstances.

It is not the purpose of this section to induce you to infringe any
patents or other property right claims or to contest validity of any
such claims; this section has the sole purpose of protecting the
integrity of the free software distribution system, which is
implemented by public license practices.  Many people have made
generous contributions to the wide range of software distributed
through that system in reliance on consistent application of that
system; it is up to the author/donor to decide if he or she is willing
to distribute software through any other system and a licensee cannot
impose that choice.

This section is intended to make thoroughly clear what is believed to
be a consequence of the rest of this License.

  8. If the distribution and/or use of the Program is restricted in
certain countries either by patents or by copyrighted interfaces, the
original copyright holder who places the Program under this License
may add an explicit geographical distribution limitation excluding
those countries, so that distribution is permitted only in or among
countries not thus excluded.  In such case, this License incorporates
the limitation as if written in the body of this License.

  9. The Free Software Foundation may publish revised and/or new versions
of the General Public License from time to time.  Such new versions will
be similar in spirit to the present version, but may differ in detail to
address new problems or concerns.

Each version is given a distinguishing version number.  If the Program
specifies a version number of this License which applies to it and "any
later version", you have the option of following the terms and conditions
either of that version or of any later version published by the Free
Software Foundation.  If the Program does not specify a version number of
this License, you may choose any version ever published by the Free Software
Foundation.

  10. If you wish to incorporate parts of the Program into other free
programs whose distribution conditions are different, write to the author
to ask for permission.  For software which is copyrighted by the Free
Software Foundation, write to the Free Software Foundation; we sometimes
make exceptions for this.  Our decision will be guided by the two goals
of preserving the free status of all derivatives of our free software and
of promoting the sharing and reuse of software generally.

                            NO WARRANTY

  11. BECAUSE THE PROGRAM IS LICENSED FREE OF CHARGE, THERE IS NO WARRANTY
FOR THE PROGRAM, TO THE EXTENT PERMITTED BY APPLICABLE LAW.  EXCEPT WHEN
OTHERWISE STATED IN WRITING THE COPYRIGHT HOLDERS AND/OR OTHER PARTIES
PROVIDE THE PROGRAM "AS IS" WITHOUT WARRANTY OF ANY KIND, EITHER EXPRESSED
OR IMPLIED, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF
MERCHANTABILITY AND FITNESS FOR A PARTICULAR PURPOSE.  THE ENTIRE RISK AS
TO THE QUALITY AND PERFORMANCE OF THE PROGRAM IS WITH YOU.  SHOULD THE
PROGRAM PROVE DEFECTIVE, YOU ASSUME THE COST OF ALL NECESSARY SERVICING,
REPAIR OR CORRECTION.

  12. IN NO EVENT UNLESS REQUIRED BY APPLICABLE LAW OR AGREED TO IN WRITING
WILL ANY COPYRIGHT HOLDER, OR ANY OTHER PARTY WHO MAY MODIFY AND/OR
REDISTRIBUTE THE PROGRAM AS PERMITTED ABOVE, BE LIABLE TO YOU FOR DAMAGES,
INCLUDING ANY GENERAL, SPECIAL, INCIDENTAL OR CONSEQUENTIAL DAMAGES ARISING
OUT OF THE USE OR INABILITY TO USE THE PROGRAM (INCLUDING BUT NOT LIMITED
TO LOSS OF DATA OR DATA BEING RENDERED INACCURATE OR LOSSES SUSTAINED BY
YOU OR THIRD PARTIES OR A FAILURE OF THE PROGRAM TO OPERATE WITH ANY OTHER
PROGRAMS), EVEN IF SUCH HOLDER OR OTHER PARTY HAS BEEN ADVISED OF THE
POSSIBILITY OF SUCH DAMAGES.

                     END OF TERMS AND CONDITIONS

            How to Apply These Terms to Your New Programs

)GPL",
R"GPL(  If you develop a new program, and you want it to be of the greatest
possible use to the public, the best way to achieve this is to make it
free software which everyone can redistribute and change under these terms.

  To do so, attach the following notices to the program.  It is safest
to attach them to the start of each source file to most effectively
convey the exclusion of warranty; and each file should have at least
the "copyright" line and a pointer to where the full notice is found.

    <one line to give the program's name and a brief idea of what it does.>
    Copyright (C) <year>  <name of author>

    This program is free software; you can redistribute it and/or modify
    it under the terms of the GNU General Public License as published by
    the Free Software Foundation; either version 2 of the License, or
    (at your option) any later version.

    This program is distributed in the hope that it will be useful,
    but WITHOUT ANY WARRANTY; without even the implied warranty of
    MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
    GNU General Public License for more details.

    You should have received a copy of the GNU General Public License along
    with this program; if not, write to the Free Software Foundation, Inc.,
    51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA.

Also add information on how to contact you by electronic and paper mail.

If the program is interactive, make it output a short notice like this
when it starts in an interactive mode:

    Gnomovision version 69, Copyright (C) year name of author
    Gnomovision comes with ABSOLUTELY NO WARRANTY; for details type `show w'.
    This is free software, and you are welcome to redistribute it
    under certain conditions; type `show c' for details.

The hypothetical commands `show w' and `show c' should show the appropriate
parts of the General Public License.  Of course, the commands you use may
be called something other than `show w' and `show c'; they could even be
mouse-clicks or menu items--whatever suits your program.

You should also get your employer (if you work as a programmer) or your
school, if any, to sign a "copyright disclaimer" for the program, if
necessary.  Here is a sample; alter the names:

  Yoyodyne, Inc., hereby disclaims all copyright interest in the program
  `Gnomovision' (which makes passes at compilers) written by James Hacker.

  <signature of Ty Coon>, 1 April 1989
  Ty Coon, President of Vice

This General Public License does not permit incorporating your program into
proprietary programs.  If your program is a subroutine library, you may
consider it more useful to permit linking proprietary applications with the
library.  If this is what you want to do, use the GNU Lesser General
Public License instead of this License.
)GPL",
};


// The start of the usage text, before the option entries.
const char *const usage_intro =
    "\n"
    "tamrel: allow VNC connections to real X11 displays. {=version}\n"
    "\n"
    "(to get a list of only the options type: \"tamrel -opts\")\n"
    "\n"
    "Typical usage is:\n"
    "\n"
    "   Run this command in a shell on the remote machine \"far-host\"\n"
    "   with X session you wish to view:\n"
    "\n"
    "       tamrel -display :0\n"
    "\n"
    "   Then run this in another window on the machine you are sitting at:\n"
    "\n"
    "       vncviewer far-host:0\n"
    "\n"
    "Once tamrel establishes connections with the X11 server and starts listening\n"
    "as a VNC server it will print out a string: PORT=XXXX where XXXX is typically\n"
    "5900 (the default VNC server port).  One would next run something like\n"
    "this on the local machine: \"vncviewer hostname:N\" where \"hostname\" is\n"
    "the name of the machine running tamrel and N is XXXX - 5900, i.e. usually\n"
    "\"vncviewer hostname:0\".\n"
    "\n"
    "By default tamrel will not allow the screen to be shared and it will exit\n"
    "as soon as the client disconnects.  See -shared and -forever below to override\n"
    "these protections.\n"
    "\n"
    "For a safer connection tunnel the VNC traffic through ssh and let tamrel\n"
    "listen on the local interface only:\n"
    "\n"
    "    ssh -t -L 5900:localhost:5900 far-host 'tamrel -localhost -display :0'\n"
    "\n"
    "and then \"vncviewer localhost:0\" on the machine you are sitting at.  Also\n"
    "use a VNC password (see -rfbauth and -passwdfile below).  See the\n"
    "documentation that comes with tamrel for more information.\n"
    "\n"
    "Rather than putting a lot of options on the command line, you can put them\n"
    "in a file $HOME/.tamrelrc (use -rc to name another file, -norc for none).\n"
    "One option per line, the leading \"-\" is optional, and the rest of the line\n"
    "after the option word is its value.  Comments begin with \"#\" (use \"\\#\"\n"
    "for a literal \"#\"), white space around the words is trimmed, and a line\n"
    "ending in \"\\\" continues on the next line.  Options on the command line come\n"
    "after, and so override, those of the file.\n"
    "\n"
    "Options:\n"
    "\n";

// A heading shares its line with the description only when it is shorter than this, which leaves
// at least one blank between the two. The short listing of print_help cuts lines at the same
// column to separate headings from text, so both depend on this one value.
constexpr int desc_col = 23;   // the description starts in column 24
// Descriptions are wrapped to 79 - 23 = 56 characters. The nested listings take their own columns
// off that: 56 - 20 = 36 for the notes of the -remote keywords and 56 - 5 = 51 for the word lists
// of -query.
constexpr int text_width = 79;

// Any nonzero value counts as on, so flags that hold levels or counts can be passed as well.
std::string onoff(int v) { return v ? "on" : "off"; }

// Fixed-point text with prec digits after the point, for example fmt(0.05, 2) gives "0.05".
// Rounding is that of printf, so a setting with more digits than prec is shown rounded and not
// exactly as it was given.
std::string fmt(double d, int prec) {
    // The result is limited to 63 characters and the closing null; snprintf cuts a longer number
    // instead of writing past the buffer.
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", prec, d);
    return buf;
}

// A null pointer and an empty string are treated alike, so a string option that was never set or
// was cleared shows dflt instead of leaving a hole in the sentence. The pointer is tested before
// it is read.
std::string str_or(const char *s, const char *dflt) { return s && *s ? s : dflt; }

// The lines of a text, as getline reads them.
std::vector<std::string> split_lines(const std::string &text) {
    // Empty lines in the middle are kept, while a newline at the very end opens no further line:
    // "a\n\nb\n" gives "a", "" and "b". An empty text gives no lines at all. append_entry relies
    // on this, since the generated listings end in a newline and would otherwise add a blank line
    // after themselves.
    std::vector<std::string> out;
    size_t start = 0;
    // start moves past the newline just found in every round, so the loop ends even when newlines
    // follow one another. After a last line without a newline start becomes size + 1, which also
    // fails this test.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // A last line without a newline runs to the end of the text.
        if (nl == std::string::npos) nl = text.size();
        // The newline itself is left out. Two newlines in a row give a length of 0 here, which is
        // how a blank line survives as an empty string.
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Wraps words into lines for the description column.
void wrap_words(const std::string &text, int width, std::vector<std::string> &lines) {
    // The line being filled. It keeps the gap after its last word, so its size already counts the
    // blanks in front of the next word. The finished lines are appended to what the caller's
    // vector holds, which lets append_entry gather several paragraphs in one vector.
    std::string line;
    size_t i = 0;
    // Each round takes one word and the run of blanks behind it. Blanks at the start of the text
    // give an empty word and are dropped, so indented text must not come through here;
    // append_entry passes lines that begin with a blank around this function.
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        // The last word has no blank after it and ends with the text.
        if (j == std::string::npos) j = text.size();
        // Only a blank separates words. A newline would stay inside a word and upset the count,
        // which is why the callers split the text into lines first.
        std::string w = text.substr(i, j - i);
        // Two blanks after a sentence stay together with the word before.
        size_t k = j;
        while (k < text.size() && text[k] == ' ') k++;
        // Two or more blanks become exactly two, one stays one. "end.  Next" has j at the first
        // blank and k two further on, so the wider gap after a sentence is kept when both words
        // land on the same line.
        std::string gap = (k - j >= 2) ? "  " : " ";
        // The word is empty only where the text begins with blanks; skipping it keeps a stray gap
        // from starting the first line.
        if (!w.empty()) {
            // The size includes the gap already added, so the sum is the length the line would
            // have with the new word. With a width of 56 and 50 characters so far, a word of 6
            // still fits and one of 7 starts a new line. An empty line takes any word, so one
            // longer than the width stands alone, unbroken, instead of looping or being cut.
            if (!line.empty() && (int)(line.size() + w.size()) > width) {
                while (!line.empty() && line.back() == ' ') line.pop_back();
                // The gap added after the last word has been stripped by now, so the output
                // carries no trailing blanks.
                lines.push_back(line);
                // Starts the next line empty; the word that did not fit becomes its first word
                // below.
                line.clear();
            }
            line += w;
            // No gap is added after the last word of the text, as nothing follows that it could
            // separate.
            if (k < text.size()) line += gap;
        }
        // Goes on at the next non-blank character. This moves forward in every round: either the
        // word had at least one character, or the round began on a blank and k has passed it.
        i = k;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The last line is still unwritten when the loop ends. A text that is empty or all blanks
    // leaves it empty, and then no line is added, so the caller's vector may still be empty
    // afterwards.
    if (!line.empty()) lines.push_back(line);
}

// The keyword entries of the -remote help: one per keyword at the start of
// the description column, its value form and a short note.
std::string remote_keyword_block(void);
// The "ans=" and "aro=" lists of the -query help.
std::string query_keyword_block(void);

// Ties a marker name to a function that makes its text. A function is stored instead of a string
// because the value has to be read when the help is printed, after the options before it have been
// handled, and not when the table is set up.
struct usage_value {
    // The name as it stands between "{=" and "}" in the texts, matched exactly and with regard to
    // case.
    const char *name;
    // Returns finished text, so units and wording are settled here: readtimeout divides by 1000 to
    // show seconds, and flags come out as the option word that stands for their present state.
    // poll_8to24, scan_cycle, wireframe_parms and scr_parms return fixed texts that read the same
    // whatever options came before.
    std::string (*value)(void);
};

// The current settings that the usage text shows, so that "-help" after
// other options describes the settings in effect.
const usage_value usage_values[] = {
    {"version", [] { return std::string(lastmod); }},
    {"poll_8to24", [] { return fmt(0.05, 2); }},
    {"scale_cr", [] { return std::string(scaling_copyrect ? ":cr" : ":nocr"); }},
    {"viewonly", [] { return onoff(view_only); }},
    {"shared", [] { return onoff(shared); }},
    {"vncconnect", [] { return std::string(vnc_connect ? "-vncconnect" : "-novncconnect"); }},
    {"xinerama", [] { return std::string(xinerama ? "-xinerama" : "-noxinerama"); }},
    {"modtweak", [] { return std::string(use_modifier_tweak ? "-modtweak" : "-nomodtweak"); }},
    {"skip_dups", [] { return std::string(skip_duplicate_key_events ? "-skip_dups" : "-noskip_dups"); }},
    {"add_keysyms", [] { return std::string(add_keysyms ? "-add_keysyms" : "-noadd_keysyms"); }},
    {"norepeat", [] { return std::string(no_autorepeat ? "-norepeat" : "-repeat"); }},
    {"arrow_max", [] { return std::to_string(alt_arrow_max); }},
    {"arrow", [] { return std::to_string(alt_arrow); }},
    {"alphacut", [] { return std::to_string(alpha_threshold); }},
    {"alphafrac", [] { return fmt(alpha_frac, 2); }},
    {"cursorpos", [] { return std::string(cursor_pos_updates ? "-cursorpos" : "-nocursorpos"); }},
    {"wireframe", [] { return std::string(wireframe ? "-wireframe" : "-nowireframe"); }},
    {"wireframe_parms", [] { return std::string("0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125"); }},
    {"wirecopyrect", [] { return str_or(wireframe_copyrect_default, "always"); }},
    {"scrollcopyrect", [] { return str_or(scroll_copyrect_default, "always"); }},
    {"scr_area", [] { return std::to_string(scrollcopyrect_min_area); }},
    {"scr_skip", [] { return str_or(scroll_skip_str0, "(empty)"); }},
    {"scr_term", [] { return str_or(scroll_term_str0, "(empty)"); }},
    {"scr_keyrepeat", [] { return str_or(max_keyrepeat_str0, "(empty)"); }},
    {"scr_parms", [] { return std::string("0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0"); }},
    {"pointer_mode_max", [] { return std::to_string(pointer_mode_max); }},
    {"pointer_mode", [] { return std::to_string(pointer_mode); }},
    {"input_skip", [] { return std::to_string(ui_skip); }},
    {"defer", [] { return std::to_string(defer_update); }},
    {"wait", [] { return std::to_string(waitms); }},
    {"wait_ui", [] { return fmt(wait_ui, 2); }},
    {"naps", [] { return std::string(take_naps ? "take naps" : "no naps"); }},
    {"sb", [] { return std::to_string(screen_blank); }},
    {"readtimeout", [] { return std::to_string(rfbMaxClientWait / 1000); }},
    {"fbpm", [] { return std::string(watch_fbpm ? "-nofbpm" : "-fbpm"); }},
    {"dpms", [] { return std::string(watch_dpms ? "-nodpms" : "-dpms"); }},
    {"xd_area", [] { return std::to_string(xdamage_max_area); }},
    {"scan_cycle", [] { return std::to_string(32); }},
    {"xd_mem", [] { return fmt(xdamage_memory, 1); }},
    {"threads", [] { return std::string(use_threads ? "-threads" : "-nothreads"); }},
    {"fs", [] { return fmt(fs_frac, 2); }},
    {"gaps", [] { return std::to_string(gaps_fill); }},
    {"grow", [] { return std::to_string(grow_fill); }},
    {"fuzz", [] { return std::to_string(tile_fuzz); }},
    {"remote", [] { return std::string(accept_remote_cmds ? "-yesremote" : "-noremote"); }},
    {"solid_default", [] { return str_or(solid_default, "cyan4"); }},
    {"remote_keywords", remote_keyword_block},
    {"query_keywords", query_keyword_block},
};

// Finds the table entry of a marker name, or a null pointer when there is none. The pointer leads
// into the static table, so it stays valid and must not be freed.
const usage_value *find_value(const std::string &name) {
    for (const usage_value &v : usage_values) {
        // Compares whole names, so "wait" does not hit "wait_ui" and "arrow" does not hit
        // "arrow_max", whatever their order in the table.
        if (name == v.name) return &v;
    }
    return nullptr;
}

// Replaces every "{=name}" by its current value.
std::string expand(const std::string &text) {
    // The result is built beside the source, and the search goes on in the source behind each
    // marker. Text that came from a value is therefore not searched again, and a value containing
    // "{=" is printed as it is.
    std::string out;
    size_t i = 0;
    // For "Default: {=wait}" the marker opens at m = 9 and closes at e = 15. The nine characters
    // before it are copied, the name is the four characters from 11 on, and with a wait of 20 the
    // result is "Default: 20".
    while (i < text.size()) {
        size_t m = text.find("{=", i);
        // No further marker: whatever is left from i on is copied after the loop. A text without
        // markers comes back unchanged this way.
        if (m == std::string::npos) break;
        size_t e = text.find('}', m);
        // A marker without its closing brace ends the replacing. Nothing since i has been copied
        // yet, so the text before it and the open marker itself both come out as they stand.
        if (e == std::string::npos) break;
        out += text.substr(i, m - i);
        // The length e - m - 2 leaves out the two opening characters; the closing brace at e is
        // not part of the name either.
        const usage_value *v = find_value(text.substr(m + 2, e - m - 2));
        // An unknown name is put back with its braces instead of vanishing, so a misspelt marker
        // shows up in the printed help.
        out += v ? v->value() : text.substr(m, e - m + 1);
        i = e + 1;
    }
    // When the text ends with a marker, i equals its size here. substr allows that position and
    // returns an empty string.
    out += text.substr(i);
    return out;
}

// Declared ahead because keyword_note needs it, while its definition has to follow row_words and
// option_words further down.
bool documented_option(const std::string &word);

// Finds a short explanation for a remote keyword, or an empty string when there is nothing to say.
// The fixed notes come first and so win over the option table; keywords that share their name with
// an option are explained by pointing at that option. A keyword ending in ":" takes a value.
std::string keyword_note(const std::string &kw) {
    // The notes for keywords that are commands rather than settings, or that need more than a
    // pointer to an option. The colon is part of the key: "ping:" finds its note, "ping" would
    // not.
    static const struct {
        const char *kw;
        const char *note;
    } notes[] = {
        {"CR:", "copy the rectangle wxh+x+y by dx,dy (a test)"},
        {"stop", "terminate the server, same as \"quit\", \"exit\", \"shutdown\""},
        {"quit", "same as \"stop\""},
        {"exit", "same as \"stop\""},
        {"shutdown", "same as \"stop\""},
        {"ping:", "see if the server is alive; answers with the desktop name"},
        {"blacken", "try to push a black framebuffer to the viewers"},
        {"zero:", "clear the rectangle x1,y1,x2,y2 of the framebuffer (a test)"},
        {"refresh", "send the whole framebuffer to the viewers again"},
        {"reset", "rebuild the framebuffer"},
        {"close:", "close the viewer \"host\" or \"0x<id>\"; \"all\" closes every viewer"},
        {"disconnect:", "same as \"close:\""},
        {"deny", "refuse new connections (same as \"lock\")"},
        {"nodeny", "allow new connections again (same as \"unlock\")"},
        {"noop", "do nothing"},
        {"sleep:", "sleep n seconds (a test)"},
        {"keycode:", "inject keycode[,down] (a test)"},
        {"keysym:", "inject keysym[,down] (a test)"},
        {"ptr:", "inject the pointer event x,y[,mask] (a test)"},
        {"client_input:", "set the input rights of a viewer: id:KMBCF"},
    };
    // An exact match ends the search. "noop" has to be caught here, before the "no" prefix below
    // could take it for the opposite of another word.
    for (const auto &n : notes) {
        if (kw == n.kw) return n.note;
    }
    // A copy without the colon, since the option table holds plain words. kw itself is needed
    // whole for the comparison above.
    std::string base = kw;
    // The test for an empty string guards back(), which must not be called on one.
    bool value = !base.empty() && base.back() == ':';
    if (value) base.pop_back();
    // "wait:" becomes "-wait", which has a row, and gives "set -wait to the value". "nodragging"
    // has a row under its own name and gives "same as -nodragging", so an option that itself
    // begins with "no" is settled here and does not reach the rule below.
    if (documented_option("-" + base)) return value ? "set -" + base + " to the value" : "same as -" + base;
    // rfind with position 0 tests whether the word begins with "no". "noforever" has no row of its
    // own, but "-forever" has one, so the note is "disable -forever". For a bare "no" the word
    // looked up is "-", which option_words does not accept, so the lookup fails.
    if (base.rfind("no", 0) == 0 && documented_option("-" + base.substr(2))) {
        return "disable -" + base.substr(2);
    }
    // The empty result tells remote_keyword_block to print the keyword alone on its line.
    return "";
}

// Makes the keyword listing of the -remote entry as finished lines, already wrapped and indented
// within the description column. append_entry takes them over unchanged and puts its own 23 blanks
// in front. Notes are found through the option words of the table and not through its texts, so
// this can run while the text of the -remote row is being expanded.
std::string remote_keyword_block(void) {
    std::string out;
    // The forms come with a colon when the keyword takes a value. They must not be empty strings,
    // as back() is called on each of them.
    for (const std::string &kw : rc_keyword_forms(false)) {
        std::string form = kw;
        // Shows a placeholder for the value, so "close:" is listed as "close:str". The lookup of
        // the note below still uses kw, without the placeholder.
        if (form.back() == ':') form += "str";
        std::string note = keyword_note(kw);
        // Without a note the form is printed unpadded, which leaves no trailing blanks on the
        // line.
        if (note.empty()) {
            out += form + "\n";
            continue;
        }
        // The note in its own column, continued below itself.
        const size_t note_col = 20;
        // Pads the form to the note column: "close:str" has 9 characters and gets 11 blanks. A
        // form of 20 or more is not shortened, since resize would cut it; it gets one blank, and
        // its first note line begins further to the right.
        if (form.size() < note_col) form.resize(note_col, ' ');
        else form += " ";
        // Made anew for each keyword, because wrap_words appends and would otherwise repeat the
        // notes of earlier keywords.
        std::vector<std::string> lines;
        // Notes get 79 - 23 - 20 = 36 characters. The note of "stop" breaks after "terminate the
        // server, same as", which is 29 characters long, because the next word with its quotes and
        // comma would bring the line to 37.
        wrap_words(note, text_width - desc_col - (int)note_col, lines);
        for (size_t i = 0; i < lines.size(); i++) {
            // The first line carries the padded form and the others 20 blanks, so the note stays
            // in one column. The form is printed through this loop alone; a note that is not empty
            // has at least one word, so the loop runs at least once.
            out += (i ? std::string(note_col, ' ') : form) + lines[i] + "\n";
        }
    }
    // Each line ends in a newline, the last one too; split_lines turns that into plain lines
    // without an extra empty one.
    return out;
}

// Joins the words behind a lead such as "ans=" into one paragraph with a hanging indent. The order
// of the input is kept. With an empty list the lead is printed alone.
std::string word_list_block(const char *lead, const std::vector<std::string> &words) {
    std::vector<std::string> lines;
    // The lead is simply the first word of the paragraph, so wrap_words counts it like the others
    // and the first line needs no indent of its own.
    std::string text = lead;
    // Remembers what has been listed. A keyword that exists both with and without a value differs
    // only in its colon, and is shown once when that is gone.
    std::set<std::string> seen;
    // Takes a copy of each word because the colon is removed from it; the vector is passed as
    // const.
    for (std::string w : words) {
        // A query names the variable without a value, so the colon is dropped. back() requires
        // that no word in the list is empty.
        if (w.back() == ':') w.pop_back();
        // insert reports through second whether the word is new, so the test and the recording are
        // one step: "wait", "wait:" and "wait_ui:" give " wait wait_ui".
        if (seen.insert(w).second) text += " " + w;
    }
    const std::string hang(5, ' ');  // continuation lines indent past "ans= "
    // The width is reduced by the indent so that the continued lines end in time: 23 + 5 + 51 =
    // 79. The first line is held to the same 51 characters although it has no indent, since
    // wrap_words knows just one width.
    wrap_words(text, text_width - desc_col - (int)hang.size(), lines);
    std::string out;
    // The lines after the first start under the first keyword, because the indent is as long as
    // "ans=" or "aro=" and one blank.
    for (size_t i = 0; i < lines.size(); i++) out += (i ? hang : "") + lines[i] + "\n";
    return out;
}

// Makes the two lists of the -query entry, the names answered with "ans=" and those answered with
// "aro=", chosen by the flag given to rc_keyword_forms. Each list ends in a newline, so the second
// starts on a line of its own. Duplicates are removed within a list and not across the two.
std::string query_keyword_block(void) {
    std::string out = word_list_block("ans=", rc_keyword_forms(false));
    out += word_list_block("aro=", rc_keyword_forms(true));
    return out;
}

// Words of a field, pair or alias list that name options.
void option_words(const char *s, std::vector<std::string> &out) {
    // A null pointer adds nothing. Most rows have neither a pair nor aliases, so row_words can
    // pass those members on without testing them.
    if (!s) return;
    std::string cur;
    // The loop has no end condition of its own because the closing null must still be handled as a
    // separator; without that the last word would be lost.
    for (const char *p = s;; p++) {
        // The null, a blank and a comma each end a word. In "-R, -r" the comma stores "-R", and
        // the blank right after it ends an empty word that the next test throws away.
        if (*p == '\0' || *p == ' ' || *p == ',') {
            // Accepts words that begin with a dash and have something behind it. This drops the
            // empty pieces between separators, a lone "-" and plain words such as an argument
            // name.
            if (cur.size() > 1 && cur[0] == '-') out.push_back(cur);
            cur.clear();
            // Leaves the loop after the last word has been stored, and before p could step past
            // the end of the string.
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
}

// Collects the option words of one row in the order field, pair, aliases: the -wireframe row gives
// "-wireframe", "-nowireframe", "-wf" and "-nowf". The words keep their dash. The lookup and the
// public word list both go through here, so they agree on what counts as an option.
std::vector<std::string> row_words(const usage_row &row) {
    std::vector<std::string> words;
    std::string field = row.field;
    // Cuts off the argument placeholder, so that nothing in it can be taken for an option. Without
    // a blank find returns npos, and substr then gives the whole field. The temporary string lives
    // until the call returns, and option_words copies what it keeps.
    option_words(field.substr(0, field.find(' ')).c_str(), words);
    option_words(row.pair, words);
    option_words(row.aliases, words);
    return words;
}

// Tells whether the table has a row for the word, be it as a field, a pair or an alias. The word
// must carry its dash, and case matters: "-R" and "-r" are separate words.
bool documented_option(const std::string &word) {
    // The set is built at the first call and kept for the rest of the run. That is sound because
    // usage_rows is constant, and it spares keyword_note from parsing the whole table again for
    // each keyword.
    static const std::set<std::string> words = [] {
        std::set<std::string> all;
        for (const usage_row &row : usage_rows) {
            // A word that appears in two rows is held once, which is enough for a yes or no
            // answer.
            for (const std::string &w : row_words(row)) all.insert(w);
        }
        return all;
    }();
    // The argument is used as given; no dash is added and no argument is cut off.
    return words.count(word) > 0;
}

// The first line's words of an entry (the field, with the aliases when they
// fit); aliases that do not fit go into text.
std::string entry_first(const usage_row &row, std::string &text) {
    // Replaces whatever the caller had in text, so the string passed in need not be empty. It
    // receives the description with its markers still unexpanded.
    text = row.text ? row.text : "";
    std::string first = row.field;
    // A blank in the field means that a placeholder follows the option word. Aliases put behind it
    // would read as part of the argument.
    bool has_arg = first.find(' ') != std::string::npos;
    if (row.aliases) {
        std::string joined = first + ", " + row.aliases;
        // The aliases join the heading when there is no argument, no pair and room for a blank
        // before the description. "-debug_wireframe, -dwf" has 22 characters and fits; "-license"
        // with its two aliases comes to 29 and does not. With a pair the heading takes two lines,
        // and the aliases may belong to either of them.
        if (!has_arg && !row.pair && (int)joined.size() < desc_col) {
            first = joined;
        } else {
            // At the end of the first paragraph, before any listing.
            size_t end = text.find('\n');
            // A text of one paragraph takes the sentence at its very end.
            if (end == std::string::npos) end = text.size();
            // Two blanks set the sentence off from the one before, and none are added when the
            // paragraph is empty. For -auth the description then closes with "Same as: -xauth.".
            // For -remote it lands ahead of the keyword listing instead of far below it.
            text.insert(end, std::string(end ? "  " : "") + "Same as: " + row.aliases + ".");
        }
    }
    // In the other case the aliases are in text by now, so a caller has to use both results or
    // lose them.
    return first;
}

// Adds one finished entry to out: heading, description from column 24 on, and a blank line.
// Headings start with "-" in the first column and description lines with blanks; print_help
// depends on that to pick the headings out of the finished text.
void append_entry(std::string &out, const usage_row &row) {
    std::string text;
    std::string first = entry_first(row, text);
    if (row.pair) {
        // The field stands alone on its line, and the pair takes over as the heading that shares a
        // line with the description.
        out += first + "\n";
        first = row.pair;
    }

    // All lines of the description are gathered before any is printed, because the first one may
    // have to share its line with the heading.
    std::vector<std::string> lines;
    // Works through the raw text, before the markers are filled. A listing can then still be told
    // from a sentence, which would no longer be possible once its lines had been put in.
    for (const std::string &line : split_lines(text)) {
        // True when the whole line is one marker: it begins with "{=" and its first closing brace
        // is its last character. A line such as "{=a} {=b}" fails, as the first brace comes too
        // early. The size test makes sure there is a name between the braces. usage_docs repeats
        // this test, so change the two together.
        bool block = line.size() > 4 && line.rfind("{=", 0) == 0 && line.find('}') == line.size() - 1;
        if (block) {
            // The listing has its own columns and line breaks. Wrapping it would run its lines
            // together, so they are taken as they are and gain only the outer indent.
            for (const std::string &b : split_lines(expand(line))) lines.push_back(b);
        } else if (line.empty() || line[0] == ' ') {
            // Blank lines separate paragraphs, and a leading blank marks a line whose layout is to
            // be kept. wrap_words would drop both.
            lines.push_back(expand(line));
        } else {
            // The marker is filled before wrapping, so the real length of the value counts and not
            // that of its name.
            wrap_words(expand(line), text_width - desc_col, lines);
        }
    }

    // As wide as the heading column, so that continued lines stand under the first one.
    const std::string indent(desc_col, ' ');
    // Index of the first line still to be printed; it becomes 1 when the heading has taken the
    // first.
    size_t li = 0;
    // The strict comparison leaves a blank before the description even for a heading of 22
    // characters. An entry without any text has no first line to share, and lines[0] must not be
    // read then.
    if ((int)first.size() < desc_col && !lines.empty()) {
        // Fills the heading with blanks up to the column. The test above ensures that resize
        // lengthens it here and does not cut it.
        first.resize(desc_col, ' ');
        out += first + lines[0] + "\n";
        li = 1;
    } else {
        // A heading of 23 characters or more, or one without a description, gets its own line, and
        // the whole text follows below.
        out += first + "\n";
    }
    // Empty lines are written without the indent, which keeps trailing blanks out of the output.
    for (; li < lines.size(); li++) out += lines[li].empty() ? "\n" : indent + lines[li] + "\n";
    // One blank line closes every entry, including one without a description, so headings stay
    // apart.
    out += "\n";
}

}  // namespace

// Returns the complete help as one string, laid out for a width of 79. The settings are read anew
// at each call, so two calls can differ if an option changed in between. The text ends with the
// headline for LibVNCServer's options; the caller has to print that list itself, as print_help
// does with rfbUsage.
std::string usage_text(void) {
    // The introduction is already broken into lines by hand, so it is expanded but not wrapped.
    std::string out = expand(usage_intro);
    // Entries appear in table order; moving a row moves its entry in the help, in usage_docs and
    // in the word list.
    for (const usage_row &row : usage_rows) append_entry(out, row);
    // The library's own list follows this line.
    out += "\n";
    out += "These options are passed to LibVNCServer:\n";
    out += "\n";
    return out;
}

// Returns the option words with their dashes, in table order. In contrast to the set behind
// documented_option nothing is removed here, so a word present in two rows would appear twice,
// which lets a caller notice it.
std::vector<std::string> usage_option_words(void) {
    std::vector<std::string> words;
    for (const usage_row &row : usage_rows) {
        for (const std::string &w : row_words(row)) words.push_back(w);
    }
    return words;
}

// Returns the entries as data for output that does its own layout: a heading, the pair if there is
// one, and the lines of the description. Headings and aliases are settled by entry_first as in the
// printed help, so both show the same words.
std::vector<usage_doc> usage_docs(void) {
    std::vector<usage_doc> docs;
    for (const usage_row &row : usage_rows) {
        // A fresh record for each row, so no lines are left over from the one before.
        usage_doc d;
        std::string text;
        d.heading = entry_first(row, text);
        // An empty string stands for no pair. The test is needed because a std::string must not be
        // set from a null pointer.
        d.pair = row.pair ? row.pair : "";
        for (const std::string &line : split_lines(text)) {
            // The same test for a line that is one marker as in append_entry; the two have to
            // agree, or a listing would be laid out in one output and run together in the other.
            bool block = line.size() > 4 && line.rfind("{=", 0) == 0 && line.find('}') == line.size() - 1;
            if (!block) {
                // Ordinary paragraphs stay whole and unwrapped, however long they are. Blank lines
                // come through as empty strings, and lines laid out by hand keep their leading
                // blank.
                d.lines.push_back(expand(line));
                continue;
            }
            // Listing lines get a leading blank, the same sign that the table uses for text to be
            // kept as it stands. Without it the caller could not tell "stop" and its note from the
            // start of a paragraph.
            for (const std::string &b : split_lines(expand(line))) d.lines.push_back(" " + b);
        }
        // The record is not used again after this, so its strings and lines are moved instead of
        // copied.
        docs.push_back(std::move(d));
    }
    return docs;
}

// The introduction with its marker filled, one string per line. It begins and ends with a newline
// of its own, so the first element is empty, and so is the last, after "Options:".
std::vector<std::string> usage_intro_lines(void) { return split_lines(expand(usage_intro)); }

// Checks the table against usage_values and returns the names that have no value there; an empty
// result means that each marker in the rows can be filled. It reads the row texts alone, not the
// introduction, and calls none of the value functions.
std::vector<std::string> usage_unknown_markers(void) {
    std::vector<std::string> bad;
    for (const usage_row &row : usage_rows) {
        std::string t = row.text ? row.text : "";
        // Continues two characters behind the last opening and not behind its closing brace, so a
        // second "{=" that comes before the brace is looked at too. In contrast to expand, an
        // unclosed marker does not end the search.
        for (size_t m = t.find("{="); m != std::string::npos; m = t.find("{=", m + 2)) {
            size_t e = t.find('}', m);
            // An unclosed marker is reported with its "{=" and the rest of the text. No table name
            // begins that way, so the lookup below fails and the entry ends up in the result.
            std::string name = e == std::string::npos ? t.substr(m) : t.substr(m + 2, e - m - 2);
            // The same lookup that expand uses, so a name is reported exactly when the help would
            // show it with its braces. A name used in several places is listed once for each.
            if (!find_value(name)) bad.push_back(name);
        }
    }
    return bad;
}

// Prints the options and does not return. Mode 1 gives the names in three columns; any other value
// gives the full text. LibVNCServer's own options follow in both cases.
void print_help(int mode) {
    // The usage goes to standard output so that it can be piped.
    fflush(stderr);
    // rfbUsage writes to standard error, so descriptor 2 is pointed at standard output to keep its
    // list in the same stream. stderr is flushed first so that earlier messages still reach the
    // old target. The old descriptor is not kept, which does no harm as the process ends here.
    dup2(1, 2);
    // The short listing is taken from the full text as well, so both forms show the same headings.
    std::string text = usage_text();
    if (mode == 1) {
        // The loop below skips the introduction, so the title line is printed here.
        fprintf(stdout, "tamrel: allow VNC connections to real X11 displays. %s\n\ntamrel options:\n", lastmod);
        // Counts the names printed so far, to know when a row is full.
        int n = 0;
        for (const std::string &line : split_lines(text)) {
            // Headings are the lines with a dash in the first column: descriptions are indented by
            // 23 blanks, and no line of the introduction begins with a dash. The test for an empty
            // line comes first because line[0] is read next. An entry with a pair has two such
            // lines and so gives two names.
            if (line.empty() || line[0] != '-') continue;
            // Cuts off the description that shares the line. For "-display disp" the placeholder
            // stays, followed by the blanks that filled the column.
            std::string opt = line.substr(0, desc_col);
            // Pads headings that stand alone on their line, such as "-threads" above its pair,
            // which carry no blanks and would break the columns.
            opt.resize(desc_col, ' ');
            fprintf(stdout, "  %s", opt.c_str());
            // Three cells of 2 + 23 characters make a row of 75, within the 79 of the full text.
            // The count goes up before the test, so the break comes after the third name and not
            // after the first.
            if (++n % 3 == 0) fprintf(stdout, "\n");
        }
        // The first newline ends a row that was not filled. When the number of names is a multiple
        // of three the row has ended already, and one more blank line appears.
        fprintf(stdout, "\n\nLibVNCServer options:\n");
        // stdout may be buffered, for example into a pipe, while stderr is not. Both now lead to
        // the same place, so what was printed so far must go out before rfbUsage writes, or the
        // library's list would come first.
        fflush(stdout);
        rfbUsage();
        fflush(stderr);
        fprintf(stdout, "\n");
    } else {
        // Written with fputs because the text contains percent signs, as in "%VNCDISPLAY", which
        // printf would take for conversions.
        fputs(text.c_str(), stdout);
        fflush(stdout);
        // Continues the text directly: usage_text has ended with the headline that introduces this
        // list.
        rfbUsage();
        fflush(stderr);
    }
    fflush(stdout);
    // The status is 1 although help was asked for, so a script that runs -help sees a nonzero
    // exit.
    exit(1);
}

// Prints the licence to standard output and ends the process with status 1, like print_help.
void print_license(void) {
    // The pieces are written one after the other with nothing between them, as fputs adds no
    // newline. Each has to carry its own line ends, and a blank line where two pieces meet must be
    // inside one of them.
    for (const char *chunk : license_text) fputs(chunk, stdout);
    fflush(stdout);
    exit(1);
}

// Explains on standard error why the display could not be opened and what to try. It returns when
// done, in spite of the "cannot continue" in its message, so ending the program is left to the
// caller. disp may be null.
void xopen_display_fail_message(char *disp) {
    // The advice is one string built from adjacent literals; each line needs its own "\n", or it
    // would run into the next.
    static const char *const advice =
        "** An X server (the one you wish to view) must be running before you\n"
        "   start tamrel: tamrel does not start your X server for you (except\n"
        "   with -create, which makes a virtual one).\n"
        "\n"
        "** You must use -display <disp>, -OR- set and export your $DISPLAY\n"
        "   environment variable to refer to the display of the desired X server.\n"
        " - Usually the display is simply \":0\" (in fact tamrel uses this if you\n"
        "   forget to specify it), but in some multi-user situations it could be\n"
        "   \":1\", \":2\", or even \":137\".  Ask your administrator or a guru if\n"
        "   you are having difficulty determining what your X DISPLAY is.\n"
        "\n"
        "** Next, you need to have sufficient permissions (Xauthority)\n"
        "   to connect to the X DISPLAY.   Here are some Tips:\n"
        "\n"
        " - Often, you just need to run tamrel as the user logged into the X session.\n"
        "   So make sure to be that user when you type tamrel.\n"
        " - Being root is usually not enough because the incorrect MIT-MAGIC-COOKIE\n"
        "   file may be accessed.  The cookie file contains the secret key that\n"
        "   allows tamrel to connect to the desired X DISPLAY.\n"
        " - You can explicitly indicate which MIT-MAGIC-COOKIE file should be used\n"
        "   by the -auth option, e.g.:\n"
        "       tamrel -auth /home/someuser/.Xauthority -display :0\n"
        "       tamrel -auth /tmp/.gdmzndVlR -display :0\n"
        "   you must have read permission for the auth file.\n"
        "   See also '-auth guess' and '-findauth' discussed below.\n"
        "\n"
        "** If NO ONE is logged into an X session yet, but there is a greeter login\n"
        "   program like \"gdm\", \"kdm\", \"xdm\", or \"dtlogin\" running, you will need\n"
        "   to find and use the raw display manager MIT-MAGIC-COOKIE file.\n"
        "   Some examples for various display managers:\n"
        "\n"
        "     gdm:     -auth /var/gdm/:0.Xauth\n"
        "              -auth /var/lib/gdm/:0.Xauth\n"
        "     kdm:     -auth /var/lib/kdm/A:0-crWk72\n"
        "              -auth /var/run/xauth/A:0-crWk72\n"
        "     xdm:     -auth /var/lib/xdm/authdir/authfiles/A:0-XQvaJk\n"
        "     dtlogin: -auth /var/dt/A:0-UgaaXa\n"
        "\n"
        "   Sometimes the command \"ps wwwwaux | grep auth\" can reveal the file location.\n"
        "\n"
        "   You can have tamrel try to guess it by using:\n"
        "\n"
        "              -auth guess\n"
        "\n"
        "   (see also the tamrel -findauth option.)\n"
        "\n"
        "   Only root will have read permission for the file, and so tamrel must be run\n"
        "   as root (or copy it).  The random characters in the filenames will of course\n"
        "   change and the directory the cookie file resides in is system dependent.\n"
        "\n"
        "** See also the documentation that comes with tamrel.\n";
    fprintf(stderr, "\n");
    // A null name is shown as an empty pair of quotes, because handing a null pointer to "%s" is
    // undefined.
    fprintf(stderr, "*** tamrel was unable to open the X DISPLAY: \"%s\", it cannot continue.\n",
            disp ? disp : "");
    fprintf(stderr, "*** There may be \"Xlib:\" error messages above with details about the failure.\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Some tips and guidelines:\n");
    fprintf(stderr, "\n");
    // fputs prints the text as it is, so a percent sign added to the advice later would not be
    // taken for a conversion.
    fputs(advice, stderr);
    fflush(stderr);
}

namespace {

// Banner lines are 63 characters: "#@", 59 of text, "@#"; the text is
// centred, or set two blanks in.
void banner_line(const char *text, bool centred) {
    // The text is measured in bytes, so the frame lines up for plain ASCII text.
    std::string t = text;
    // The blanks to share out between both sides. The 59 is the 63 of the rules less the two frame
    // marks of two characters each.
    int room = 59 - (int)t.size();
    // A text longer than 59 is printed whole with no blanks around it, and its line sticks out of
    // the frame. Without this the negative count would turn into a huge length for the string of
    // blanks.
    if (room < 0) room = 0;
    // When centring an odd number the spare blank goes to the right: a text of 54 leaves 5, so 2
    // on the left and 3 on the right. When set from the left a text of 58 has one blank to give
    // and takes just that, so the right side cannot become negative.
    int left = centred ? room / 2 : (room < 2 ? room : 2);
    // left and room - left add up to room, so any text up to 59 characters makes a line of exactly
    // 63. An empty text gives a framed blank line.
    std::string line = "#@" + std::string(left, ' ') + t + std::string(room - left, ' ') + "@#";
    fprintf(stderr, "%s\n", line.c_str());
}

// Draws a full-width rule of 63 characters. '#' gives an unbroken row of that mark; any other
// character gives 61 '@' between two '#', so c selects the kind of rule and is not the mark that
// gets printed.
void banner_rule(char c) {
    std::string line = c == '#' ? std::string(63, '#') : "#" + std::string(61, '@') + "#";
    fprintf(stderr, "%s\n", line.c_str());
}

// Prints a list that ends with a null pointer. An empty string does not end it but gives a blank
// line in the frame, so each list needs its closing nullptr, or the loop would read past the
// array.
void banner_lines(const char *const *lines, bool centred) {
    for (; *lines; lines++) banner_line(*lines, centred);
}

}  // namespace

// Prints the framed warning to standard error. A nonzero gotloc adds the paragraph about
// -localhost. The call holds the program up for about one second, 750 ms after the headline and
// 250 ms at the end, whether the long text is printed or not.
void nopassword_warning_msg(int gotloc) {
    // Under inetd standard error may be the viewer's connection.
    if (inetd) return;

    // The headline, printed centred and shown even with -quiet. Lines may have up to 59
    // characters; the longest here has 57.
    static const char *const head[] = {
        "",
        "**  WARNING  **  WARNING  **  WARNING  **  WARNING  **",
        "",
        "YOU ARE RUNNING TAMREL WITHOUT A PASSWORD!!",
        "",
        "This means anyone with network access to this computer",
        "may be able to view and control your desktop.",
        "",
        ">>> If you did not mean to do this Press CTRL-C now!! <<<",
        "",
        nullptr,
    };
    // The long advice, set from the left and left out with -quiet. From the left, 57 characters
    // still get the full two blanks in front.
    static const char *const body[] = {
        "",
        "You can create a tamrel password file by running:",
        "",
        "     tamrel -storepasswd password /path/to/passfile",
        "or   tamrel -storepasswd /path/to/passfile",
        "or   tamrel -storepasswd",
        "",
        "(the last one will use ~/.vnc/passwd)",
        "",
        "and then starting tamrel via:",
        "",
        "     tamrel -rfbauth /path/to/passfile",
        "",
        "an existing ~/.vnc/passwd file from another VNC",
        "application will work fine too.",
        "",
        "You can also use the -passwdfile or -passwd options.",
        "(note -passwd is unsafe if local users are not trusted)",
        "",
        "Make sure any -rfbauth and -passwdfile password files",
        "cannot be read by untrusted users.",
        "",
        "Use tamrel -usepw to automatically use your",
        "~/.vnc/passwd or ~/.vnc/passwdfile password files.",
        "(and prompt you to create ~/.vnc/passwd if neither",
        "file exists.)  Under -usepw, tamrel will exit if it",
        "cannot find a password to use.",
        "",
        "",
        "Even with a password, the subsequent VNC traffic is",
        "sent in the clear.  Consider tunnelling via ssh(1):",
        "",
        "     ssh -L 5900:localhost:5900 far-host",
        "",
        "Or using the tamrel -ssl or -stunnel options.",
        "",
        "Please read the documentation that comes with tamrel",
        "for more info.",
        "",
        nullptr,
    };
    // Printed between the advice and the closing note, and only if the caller says that listening
    // was limited to this machine.
    static const char *const local[] = {
        "",
        "The -localhost option was specified: this is good,",
        "it works well with ssh port redirection.  But other",
        "users on this machine could redirect a port to it",
        "too, so still consider a password.",
        "",
        nullptr,
    };
    // Tells how to switch the warning off, and so comes last, after the optional paragraph.
    static const char *const tail[] = {
        "",
        "To disable this warning use the -nopw option, or put",
        "'nopw' on a line in your ~/.tamrelrc file.",
        "",
        nullptr,
    };

    fprintf(stderr, "\n");
    // The outer '#' rule opens the frame, and the '@' rule inside it gives the second edge. They
    // are closed in the reverse order at the end.
    banner_rule('#');
    banner_rule('@');
    banner_lines(head, true);
    banner_rule('@');
    // The headline has to be on the screen before the pause begins, or the pause would not help
    // the reader.
    fflush(stderr);
    // Gives the headline time to be seen, and Ctrl-C to be pressed, before the long text pushes it
    // up. The value stays below one million, the limit POSIX sets for usleep.
    usleep(750 * 1000);

    // With -quiet the frame is closed at once after the headline; the '@' rule above has already
    // been drawn, so just the outer rule is missing.
    if (quiet) {
        banner_rule('#');
        fprintf(stderr, "\n");
    } else {
        // Together with the rule printed before the pause this makes a double line between the
        // headline and the advice, so the frame continues without a gap.
        banner_rule('@');
        banner_lines(body, false);
        if (gotloc) banner_lines(local, false);
        banner_lines(tail, false);
        banner_rule('@');
        banner_rule('#');
    }
    // Sends out the rest before the second pause, so the whole banner is visible while the program
    // waits.
    fflush(stderr);
    // A short second pause keeps whatever the program prints next from following the banner at
    // once.
    usleep(250 * 1000);
}
