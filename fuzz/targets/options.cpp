// The command line and the run-control file: the input's first line holds
// the command-line words, the rest is the file read through -rc.
#include <cstdlib>
#include <sstream>

#include "options.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    const std::string all((const char *)data, size);
    // One-shot tools that write certificates or password files are no parsing.
    for (const char *tool : {"sslGen", "sslEnc", "sslScripts", "storepasswd"})
        if (all.find(tool) != std::string::npos) return 0;
    std::vector<std::string> lines = fuzz_lines(data, size);
    std::vector<std::string> words = {"tamrel", "-rc", ""};
    std::istringstream first(lines[0]);
    for (std::string w; first >> w && words.size() < 200;) words.push_back(w);
    std::string rc;
    for (size_t i = 1; i < lines.size(); i++) rc += lines[i] + "\n";
    words[2] = fuzz_memfile(rc);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    fuzz_exited([&] {
        read_rcfile_and_merge((int)words.size(), argv.data());
        parse_first_pass();
        parse_options();
    });
    reset_parse_for_tests();
    return 0;
}
