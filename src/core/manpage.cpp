/*
 * Builds a complete manual page as one roff string. man_page appends the sections in order: the
 * introduction and option entries come from the usage text, the keyword lists from the
 * remote-control keywords and LibVNCServer's options from the caller's lines. Such text goes
 * through roff() once on its way in, while the fixed text here already carries its escapes and
 * must not go through it again.
 */
#include "manpage.h"

#include <string>
#include <vector>

#include "help.h"
#include "remote_keywords.h"
#include "tamrel_defs.h"

namespace {

// Text safe for roff: backslashes and hyphens escaped, and a leading
// control character neutralised.
std::string roff(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // A dot or quote is a control character only at the start of a line, so text must be passed in
    // one output line at a time. The zero-width \& in front turns ".vnc" into "\&.vnc", which
    // prints as text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// An entry heading: option words bold, placeholders italic.
std::string heading(const std::string &h) {
    std::string out, word;
    // Ends the word gathered so far. An empty word is skipped, so several blanks in a row are
    // copied without font changes between them.
    auto flush = [&] {
        if (word.empty()) return;
        std::string trail;
        // The comma is set after the font is back to roman: "-q," becomes "\fB\-q\fR,".
        if (word.back() == ',') {
            trail = ",";
            word.pop_back();
        }
        out += (word[0] == '-' ? "\\fB" : "\\fI") + roff(word) + "\\fR" + trail;
        word.clear();
    };
    for (char c : h) {
        if (c == ' ') {
            flush();
            out += ' ';
        } else {
            word += c;
        }
    }
    // The last word has no blank behind it to end it.
    flush();
    return out;
}

// Lines of usage text: blank lines part paragraphs, lines that begin with a
// blank stand as they are, the others are filled.
void body(std::string &out, const std::vector<std::string> &lines, const char *para) {
    bool verbatim = false;
    for (const std::string &line : lines) {
        const bool pre = !line.empty() && line[0] == ' ';
        // The fill mode is switched only where the kind of line changes. An empty line counts as
        // not verbatim, so it closes a verbatim run before the paragraph macro is written.
        if (pre != verbatim) {
            out += pre ? ".nf\n" : ".fi\n";
            verbatim = pre;
        }
        if (line.empty()) out += verbatim ? "\n" : std::string(para) + "\n";
        else out += roff(line) + "\n";
    }
    // Without this a verbatim run at the end would leave filling off for the sections that follow.
    if (verbatim) out += ".fi\n";
}

void keyword_list(std::string &out, const std::vector<std::string> &words) {
    std::string line;
    // The words form one long input line, which roff fills and breaks between words.
    for (const std::string &w : words) line += (line.empty() ? "" : " ") + roff(w);
    out += line + "\n";
}

}  // namespace

std::string man_page(const std::vector<std::string> &library_usage) {
    std::string out;
    out += ".TH TAMREL 1 \"\" \"" + roff(lastmod) + "\" \"User Commands\"\n";
    out += ".nh\n";  // option and keyword words must not be broken
    out += ".SH NAME\ntamrel, tamrel\\-alt \\- allow VNC connections to real X11 displays\n";
    out += ".SH SYNOPSIS\n.B tamrel\n.RI [ options ]\n.br\n.B tamrel\\-alt\n.RI [ options ]\n";

    // The introduction of -help, without its title lines and its closing
    // "Options:" line.
    std::vector<std::string> intro = usage_intro_lines();
    size_t from = 0;
    while (from < intro.size() && intro[from].find("Typical usage") == std::string::npos) from++;
    // Without a "Typical usage" line the whole introduction is kept. The trimming below cannot
    // pass from, because that line is neither empty nor "Options:".
    if (from == intro.size()) from = 0;
    while (!intro.empty() && (intro.back().empty() || intro.back() == "Options:")) intro.pop_back();
    out += ".SH DESCRIPTION\n";
    body(out, std::vector<std::string>(intro.begin() + (long)from, intro.end()), ".PP");
    out += ".PP\ntamrel\\-alt is the variant build of the same program, with the same options.\n";

    out += ".SH OPTIONS\n";
    for (const usage_doc &d : usage_docs()) {
        out += ".TP\n" + heading(d.heading) + "\n";
        // .TQ puts a second heading on the entry that .TP opened, so both words share the text
        // below.
        if (!d.pair.empty()) out += ".TQ\n" + heading(d.pair) + "\n";
        body(out, d.lines, ".IP");
    }

    // LibVNCServer's own list: an entry line begins with its option, its
    // description starts in the second column and may go on below.
    out += ".SH LIBVNCSERVER OPTIONS\nThese options are passed to LibVNCServer.\n";
    for (const std::string &line : library_usage) {
        if (line.empty()) continue;
        if (line[0] == '-') {
            // Two blanks mark the column gap, since a single blank may part an option from its
            // argument. In "-a b  text" the gap is at 4, the heading is "-a b" and the description
            // starts at 6.
            size_t gap = line.find("  ");
            const std::string head = gap == std::string::npos ? line : line.substr(0, gap);
            // With no gap the start is set to the end of the line, and the test below then writes
            // no description.
            size_t text = gap == std::string::npos ? line.size() : line.find_first_not_of(' ', gap);
            out += ".TP\n" + heading(head) + "\n";
            if (text != std::string::npos && text < line.size()) out += roff(line.substr(text)) + "\n";
        } else {
            // A continuation line joins the description above it. Its indent is dropped because a
            // leading blank would make roff break the line.
            size_t text = line.find_first_not_of(' ');
            if (text != std::string::npos) out += roff(line.substr(text)) + "\n";
        }
    }

    out += ".SH REMOTE CONTROL\n"
           "A running server takes commands through \\fB\\-remote\\fR and queries through "
           "\\fB\\-query\\fR (see there).  Command keywords (a trailing \":\" takes a value):\n.PP\n";
    keyword_list(out, rc_keyword_forms(false));
    out += ".PP\nKeywords that can only be queried:\n.PP\n";
    keyword_list(out, rc_keyword_forms(true));

    out += ".SH FILES\n"
           ".TP\n.I ~/.tamrelrc\nThe run-control file: options, one a line (see \\fB\\-rc\\fR and \\fB\\-norc\\fR).\n"
           ".TP\n.I ~/.vnc/passwd\nThe VNC password file that \\fB\\-storepasswd\\fR writes and \\fB\\-usepw\\fR "
           "uses through \\fB\\-rfbauth\\fR.\n"
           ".TP\n.I ~/.vnc/passwdfile\nThe password list \\fB\\-usepw\\fR uses through \\fB\\-passwdfile\\fR "
           "when there is no ~/.vnc/passwd.\n";
    out += ".SH EXIT STATUS\n"
           ".TP\n0\nNormal end, also after SIGINT or a remote \"stop\".\n"
           ".TP\n1\nAn error, among them bad options, an X display that cannot be opened and an untrapped X "
           "error; also after \\fB\\-help\\fR and \\fB\\-opts\\fR.\n"
           ".TP\n2\nA fatal signal.\n"
           ".TP\n3\nThe X server connection was lost.\n"
           ".TP\n4\nA second further signal while shutting down.\n"
           ".PP\nThe password check exits 0 for a correct password, 1 for a wrong one and 2 for other errors.\n";
    out += ".SH SEE ALSO\n.BR vncviewer (1),\n.BR Xvfb (1)\n";
    return out;
}
