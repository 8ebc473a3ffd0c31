// Writes tamrel.1 to the file named by its argument (at build time).

#include <rfb/rfb.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "manpage.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s output-file\n", argv[0]);
        return 2;
    }
    // rfbUsage() writes to standard error: catch it in a temporary file.
    FILE *tmp = tmpfile();
    if (!tmp) {
        perror("tmpfile");
        return 1;
    }
    fflush(stderr);
    const int saved = dup(2);
    dup2(fileno(tmp), 2);
    rfbUsage();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::vector<std::string> usage;
    rewind(tmp);
    char buf[4096];
    while (fgets(buf, sizeof(buf), tmp)) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        usage.push_back(line);
    }
    fclose(tmp);

    const std::string page = man_page(usage);
    FILE *out = fopen(argv[1], "w");
    if (!out || fwrite(page.data(), 1, page.size(), out) != page.size() || fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
