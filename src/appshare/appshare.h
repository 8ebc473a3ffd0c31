#ifndef TAMREL_APPSHARE_APPSHARE_H
#define TAMREL_APPSHARE_APPSHARE_H
// The application-sharing controller: watches the windows of chosen X
// applications and serves each mapped one through a child server that
// connects to listening viewers.

#include <string>

int appshare_main(int argc, char **argv);

// The pure pieces, kept apart so they can be checked on their own.
namespace appshare {

// The client mask from TAMREL_APPSHARE_CLIENT_MASK / _BITS (either may be null).
unsigned long client_mask_from(const char *mask_env, const char *bits_env);

// Whether a window at (x, y) of size w x h lies inside the launched window
// (X, Y, W, H): its bottom edge must stay strictly above the other's.
bool inside_rect(int x, int y, int w, int h, int X, int Y, int W, int H);

// One shell word holding text exactly, whatever characters it has.
std::string shell_quote(const std::string &text);
// text as an extended regular expression that matches only itself.
std::string regex_quote(const std::string &text);

// The parts that make up one child server's command line.
struct child_line {
    std::string program;   // the controller's own program path
    std::string id_opt;    // "-id" or "-sid"
    unsigned long win = 0;
    int use_forever = 1;
    std::string targets;   // comma-joined viewer targets
    std::string tag;       // TAMREL_APPSHARE_TAG=...
    std::string trackdir;  // empty: none
    bool connect_file_written = false;  // the targets went into the connect file
    std::string extra;     // tamrel_args
};
std::string child_command(const child_line &c);

// The command word (as the command table spells it) that cmd matches, with
// its argument in *arg; nullptr when nothing matches.
const char *command_word(const char *cmd, std::string *arg);

// The client slot (0-based) that a "#N" or "%N" reference names; -1 when
// text is no such reference or N is out of range.
int client_slot_ref(const char *text);

// Whether a viewer target would be read by a child from its connect file
// as a remote-control request ("cmd=...", "qry=...") instead of a host.
bool is_request_target(const std::string &text);

// Parses the controller's command line into its settings: 0 to go on,
// 1 on an error (its message in *msg), 2 after -h (the usage text in *msg).
int parse_options(int argc, char **argv, std::string *msg);
// Puts the settings back to their defaults (for a second parse).
void reset_settings(void);

}  // namespace appshare

#endif
