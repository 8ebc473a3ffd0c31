/*
 * Turns login options, FD_ environment settings and certificate text into the strings that
 * finding, creating and admitting a session need. A typed option string goes through
 * login_create_opts and login_skip_display, whose results fit the parameters of the two command
 * builders. Those builders put values between single quotes for the shell, so a value that itself
 * holds a single quote is emptied or left out. sslpeer_user and sslpeer_allowed form a separate
 * pair: the first extracts an account name, the second tests it against the -users list.
 */
#include "finddisplay.h"

#include <rfb/rfb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "options.h"
#include "util.h"

// Takes the text from the first occurrence of key up to the next comma or the end:
// "geom=800x600,cups=1" with "geom=" gives "800x600".
static std::string value_after(const std::string &text, const char *key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    std::string v = text.substr(at + strlen(key));
    return v.substr(0, v.find(','));
}

bool valid_session_tag(const std::string &tag) {
    if (tag.size() > 119) return false;
    for (char c : tag) {
        // isalnum is undefined for negative values, which a plain char can have, hence the cast.
        if (!isalnum((unsigned char)c) && c != '-' && c != '_') {
            rfbLog("bad tag char: '%c' in '%s'\n", c, tag.c_str());
            return false;
        }
    }
    return true;
}

// Typed by a viewer before any password (the greeter's Escape): the X
// server started for it is bounded like a sensible screen, 8192x8192 at most
// and a depth of up to 32.
static bool login_geom_size_ok(const std::string &g) {
    // The depth starts at 24 so that a plain WxH passes the depth test: "1024x768" is accepted,
    // "9000x700" is not.
    unsigned long w = 0, h = 0, d = 24;
    int n = sscanf(g.c_str(), "%lux%lux%lu", &w, &h, &d);
    if (n < 2) return true;  // the create script falls back to its default
    return w <= 8192 && h <= 8192 && d <= 32;
}

create_login_opts login_create_opts(const char *opts) {
    create_login_opts o;
    if (!opts) return o;
    std::string text = opts;
    static const char *const sessions[] = {"gnome", "kde",  "lxde",   "dtwm", "twm",           "fvwm",     "mwm",
                                           "cde",   "xterm", "wmaker", "xfce", "enlightenment", "Xsession", "failsafe"};
    // Table order decides, not the order in the text: "twm,kde" selects "kde". As words match
    // anywhere in the text, "dtwm" has to stand before "twm".
    for (const char *s : sessions) {
        if (text.find(s) != std::string::npos) {
            o.sess = s;
            break;
        }
    }
    for (const char *k : {"ge=", "geom=", "geometry="}) {
        if (text.find(k) == std::string::npos) continue;
        std::string g = value_after(text, k);
        if (!g.empty() && g.size() < 32 && g.find_first_not_of("0123456789x") == std::string::npos &&
            login_geom_size_ok(g)) {
            o.geom = g;
            if (!quiet) rfbLog("set create display geom: %s\n", g.c_str());
        }
        // The first key present settles the matter, even when its value was rejected; o.geom then
        // stays empty and FD_GEOM applies.
        break;
    }
    size_t at;
    // atoi stops at the comma after the number. Zero or less counts as unset in
    // create_display_command.
    if ((at = text.find("cups=")) != std::string::npos) o.cups = atoi(text.c_str() + at + 5);
    if ((at = text.find("esd=")) != std::string::npos) o.esd = atoi(text.c_str() + at + 4);
    if (text.find("tag=") != std::string::npos) {
        std::string t = value_after(text, "tag=");
        if (valid_session_tag(t)) o.tag = t;
    }
    return o;
}

std::string login_skip_display(const char *opts) {
    if (!opts) return "";
    std::string text = opts, v;
    for (const char *k : {"nd=", "nodisplay="}) {
        if (text.find(k) != std::string::npos) {
            v = value_after(text, k);
            break;
        }
    }
    if (v.find_first_of("[](){}`'\"$&*|<>") != std::string::npos) return "";
    // A comma would have ended the value in value_after, so the list is typed with plus signs:
    // "nd=:1+:2,cups=5" yields ":1,:2".
    for (char &c : v) {
        if (c == '+') c = ',';
    }
    return v;
}

// A setting for the create command line: single quotes never pass.
static std::string setting(const char *value, size_t limit) {
    std::string v = value ? value : "";
    // The cut comes before the quote test, so a quote beyond the limit does no harm to the part
    // that is kept.
    if (v.size() > limit) v.resize(limit);
    if (v.find('\'') != std::string::npos) v.clear();
    return v;
}

std::string create_display_command(const std::string &user, const std::string &file, const std::string &list,
                                   const create_login_opts &o) {
    struct row {
        const char *name;
        std::string value;
    };
    const char *extra = getenv("FD_EXTRA");
    if (extra && strchr(extra, '\'')) extra = nullptr;
    std::string cups = o.cups > 0 ? std::to_string(o.cups) : "", esd = o.esd > 0 ? std::to_string(o.esd) : "";
    // For the tag the environment wins, even when FD_TAG is set but empty; for geometry, session,
    // cups and esd the login option wins.
    std::string tag = getenv("FD_TAG") ? std::string(getenv("FD_TAG")) : o.tag;
    row rows[] = {
        {"FD_GEOM", setting(o.geom.empty() ? getenv("FD_GEOM") : o.geom.c_str(), 127)},
        {"FD_SESS", setting(o.sess.empty() ? getenv("FD_SESS") : o.sess.c_str(), 127)},
        {"FD_OPTS", setting(getenv("FD_OPTS"), 127)},
        {"FD_EXTRA", setting(extra, 255)},
        {"FD_PROG", setting(getenv("FD_PROG"), 127)},
        {"FD_XSRV", setting(getenv("FD_XSRV"), 127)},
        {"FD_CUPS", setting(cups.empty() ? getenv("FD_CUPS") : cups.c_str(), 127)},
        {"FD_ESD", setting(esd.empty() ? getenv("FD_ESD") : esd.c_str(), 127)},
        {"FD_NAS", setting(getenv("FD_NAS"), 127)},
        {"FD_SMB", setting(getenv("FD_SMB"), 127)},
        {"FD_TAG", setting(tag.c_str(), 127)},
        {"FD_XDMCP_IF", setting(getenv("FD_XDMCP_IF"), 127)},
        {"FD_TORVAK_RUN_AS_ROOT", setting(getenv("FD_TORVAK_RUN_AS_ROOT"), 127)},
    };
    std::string output;
    if (const char *out = getenv("CREATE_DISPLAY_OUTPUT")) {
        if (!strchr(out, '\'')) output = std::string("CREATE_DISPLAY_OUTPUT='") + out + "'";
    }
    std::string u = user.find('\'') == std::string::npos ? user : "";
    std::string l = list.find('\'') == std::string::npos ? list : "";
    std::string cmd;
    // Without a usable user name the command carries no settings, and the script gets them just
    // through the exports below.
    if (!u.empty()) {
        cmd = "env USER='" + u + "'";
        for (const row &r : rows) cmd += std::string(" ") + r.name + "='" + r.value + "'";
        cmd += " " + output + " /bin/sh " + file + " " + l;
    } else {
        cmd = "/bin/sh " + file + " " + l;
    }
    // The rows hold copies by now, so changing the environment cannot disturb strings that came
    // from getenv.
    for (const row &r : rows) set_env(r.name, r.value.c_str());
    return cmd;
}

std::string find_display_command(const std::string &skip, const std::string &tag, const std::string &file) {
    std::string output;
    if (const char *out = getenv("FIND_DISPLAY_OUTPUT")) {
        if (!strchr(out, '\'')) output = std::string(" FIND_DISPLAY_OUTPUT='") + out + "' ";
    }
    std::string s = skip.find('\'') == std::string::npos ? skip : "";
    // An unusable tag is left out altogether, while an unusable skip list is passed as an empty
    // one.
    if (!tag.empty() && tag.find('\'') == std::string::npos) {
        return "env TAMREL_SKIP_DISPLAY='" + s + "' FD_TAG='" + tag + "' " + output + " /bin/sh " + file;
    }
    return "env TAMREL_SKIP_DISPLAY='" + s + "' " + output + " /bin/sh " + file;
}

std::string sslpeer_user(const char *cert, bool use_cn) {
    if (!cert) return "";
    const char *subj = strstr(cert, "Subject: ");
    if (!subj) return "";
    std::string line = subj;
    line = line.substr(0, line.find('\n'));
    size_t cn = line.find("CN=");
    if (cn == std::string::npos) return "";
    std::string v = line.substr(cn + 3);
    // The e-mail address is preferred unless use_cn is set, with CN as the fallback:
    // "CN=bob/emailAddress=alice@host" gives "alice", or "bob" with use_cn. A subject without CN
    // was turned away above in both cases.
    if (!use_cn) {
        // skip is the length of the label found, 14 for "/emailAddress=" and 7 for "/Email=".
        size_t em = line.find("/emailAddress=");
        size_t skip = 14;
        if (em == std::string::npos) {
            em = line.find("/Email=");
            skip = 7;
        }
        if (em != std::string::npos) v = line.substr(em + skip);
    }
    v = v.substr(0, v.find_first_of(" @/"));
    size_t bad = 0;
    while (bad < v.size() && isalnum((unsigned char)v[bad])) bad++;
    return v.substr(0, bad);
}

// A bare "sslpeer=" admits whichever non-empty user is named; otherwise a whole list entry must
// equal the name, so "bob" does not match "bobby".
bool sslpeer_allowed(const char *users, const std::string &user) {
    if (!users || strncmp(users, "sslpeer=", 8) != 0 || user.empty()) return false;
    std::string list = users + 8;
    if (list.empty()) return true;
    size_t start = 0;
    // start may equal the list size after a trailing comma, giving an empty entry that cannot
    // match. After the last entry start is size + 1, which ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        if (list.compare(start, end - start, user) == 0) return true;
        start = end + 1;
    }
    return false;
}
