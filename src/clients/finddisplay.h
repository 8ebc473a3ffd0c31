#ifndef TAMREL_CLIENTS_FINDDISPLAY_H
#define TAMREL_CLIENTS_FINDDISPLAY_H
// Finding or creating the user's display: the command lines of the built-in
// find and create scripts, the login options that shape a created session
// and the user named by a viewer's certificate.

#include <string>

// What the typed login options ask of a created session.
struct create_login_opts {
    std::string sess;  // a session word ("kde", "twm", ...)
    std::string geom;  // WxH or WxHxD
    std::string tag;   // the session tag, when FD_TAG is unset
    int cups = 0, esd = 0;
};
create_login_opts login_create_opts(const char *opts);
// The "nd=" / "nodisplay=" list with "+" as ","; empty when none or when it
// holds a shell character.
std::string login_skip_display(const char *opts);
// A session tag: letters, digits, "-" and "_", at most 119 characters.
bool valid_session_tag(const std::string &tag);

// The create command run with the create script in file; also exports the
// session settings into the environment.
std::string create_display_command(const std::string &user, const std::string &file, const std::string &list,
                                   const create_login_opts &o);
// The find command for the find script in file.
std::string find_display_command(const std::string &skip, const std::string &tag, const std::string &file);

// The account name a viewer's certificate text names ("Subject: ...CN=..."
// or its e-mail address); empty when it names none.
std::string sslpeer_user(const char *cert, bool use_cn);
// Whether a "sslpeer=" -users value lets user in.
bool sslpeer_allowed(const char *users, const std::string &user);

#endif
