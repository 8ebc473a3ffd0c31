// The application-sharing controller: its command line (one word a line),
// or a file of its control lines ("cmd=..." commands with their "#N" / "%N"
// client references, and viewer lines) read as the control file, the
// one-shot file, the property or the prompt would have it. There is no
// display, so the commands that ask it about windows, and those that change
// the process (a restart, the environment), become comments.
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "appshare.h"
#include "appshare_state.h"
#include "support.h"

namespace {
std::string without_display_commands(const std::string &text) {
    static const char *const need_more[] = {"del_window:", "del:", "add_window:", "add:", "del_app:",
                                            "add_app:", "restart", "env:"};
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t lead = line.find_first_not_of(" \t");
        const char *word = lead != std::string::npos && !line.compare(lead, 4, "cmd=")
                               ? appshare::command_word(line.c_str() + lead + 4, nullptr)
                               : nullptr;
        for (const char *w : need_more)
            if (word && !strcmp(word, w)) line.insert(0, "#");
        out += line + "\n";
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0 || size > 65536) return 0;
    appshare::reset_settings();
    fuzz_exited([&] {
        if (data[0] % 2 == 0) {
            std::vector<std::string> words = fuzz_lines(data + 1, size - 1);
            std::vector<std::string> args = {"tamrel-appshare"};
            args.insert(args.end(), words.begin(), words.end());
            std::vector<char *> argv;
            for (auto &w : args) argv.push_back(w.data());
            argv.push_back(nullptr);
            std::string msg;
            appshare::parse_options((int)args.size(), argv.data(), &msg);
            // -env and -display change this process's environment: undo it,
            // or it grows with every input.
            unsetenv("DISPLAY");
            for (size_t i = 1; i + 1 < args.size(); i++) {
                std::string w = args[i].rfind("--", 0) == 0 ? args[i].substr(1) : args[i];
                if (w == "-env") unsetenv(args[i + 1].substr(0, args[i + 1].find('=')).c_str());
            }
            return;
        }
        static const appshare::source from[] = {appshare::source::control_file, appshare::source::cmd_file,
                                                appshare::source::property, appshare::source::prompt};
        // Viewer lines are the control file's own: "internal" lets the
        // commands add and drop viewers instead.
        if (data[0] & 8) appshare::control = "internal";
        const std::string path = fuzz_memfile(without_display_commands(std::string((const char *)data + 1, size - 1)));
        appshare::process_control(path, (data[0] & 2) != 0, from[(data[0] >> 4) % 4]);
    });
    appshare::reset_settings();
    return 0;
}
