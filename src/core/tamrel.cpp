#include "tamrel.h"

#include <cstdio>
#include <cstring>

int tamrel_main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const char *w = (argv[i][0] == '-' && argv[i][1] == '-') ? argv[i] + 1 : argv[i];
        if (!strcmp(w, "-version") || !strcmp(w, "-V")) {
            printf("tamrel: %s\n", "0.9.16 lastmod: 2019-01-05");
            return 0;
        }
    }
    return 0;
}
