#ifndef TAMREL_CORE_HELP_H
#define TAMREL_CORE_HELP_H
// Usage text and start-up advice.

#include <string>
#include <vector>

// -help (mode 0: the whole usage text) and -opts (mode 1: the option
// list), on standard output, then LibVNCServer's options; exits 1.
[[noreturn]] void print_help(int mode);
// -license: the GNU GPL version 2; exits 1.
[[noreturn]] void print_license(void);
// Advice on standard error when the X display cannot be opened.
void xopen_display_fail_message(char *disp);
// The banner shown when the server runs without any password; gotloc is 1
// when viewers are limited to this machine.
void nopassword_warning_msg(int gotloc);

// The usage text as -help prints it before LibVNCServer's list, with the
// settings now in effect filled in.
std::string usage_text(void);
// Every option word the usage text documents (entry words, pairs, aliases).
std::vector<std::string> usage_option_words(void);
// One usage entry as documentation tools render it: the heading -opts lists,
// the negative word sharing the text (empty when none) and the text with the
// settings filled in; a line that begins with a blank stands as it is.
struct usage_doc {
    std::string heading, pair;
    std::vector<std::string> lines;
};
std::vector<usage_doc> usage_docs(void);
// The usage text's introduction, before the entries, line by line.
std::vector<std::string> usage_intro_lines(void);
// Setting names used by the usage entries that have no value (should be none).
std::vector<std::string> usage_unknown_markers(void);

#endif
