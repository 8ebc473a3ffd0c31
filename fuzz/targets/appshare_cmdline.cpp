// The application-sharing controller: its command line (one word a line)
// and the commands typed to it, with their "#N" / "%N" client references.
#include <cstdlib>

#include "appshare.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    if (size == 0) return 0;
    std::vector<std::string> words = fuzz_lines(data + 1, size - 1);
    fuzz_exited([&] {
        if (data[0] % 2 == 0) {
            appshare::reset_settings();
            std::vector<std::string> args = {"tamrel-appshare"};
            args.insert(args.end(), words.begin(), words.end());
            std::vector<char *> argv;
            for (auto &w : args) argv.push_back(w.data());
            argv.push_back(nullptr);
            std::string msg;
            appshare::parse_options((int)args.size(), argv.data(), &msg);
            appshare::reset_settings();
            // -env and -display change this process's environment: undo it,
            // or it grows with every input.
            unsetenv("DISPLAY");
            for (size_t i = 1; i + 1 < args.size(); i++) {
                std::string w = args[i].rfind("--", 0) == 0 ? args[i].substr(1) : args[i];
                if (w == "-env") unsetenv(args[i + 1].substr(0, args[i + 1].find('=')).c_str());
            }
            return;
        }
        for (const std::string &w : words) {
            std::string arg;
            appshare::command_word(w.c_str(), &arg);
            appshare::client_slot_ref(w.c_str());
            appshare::client_slot_ref(arg.c_str());
        }
    });
    return 0;
}
