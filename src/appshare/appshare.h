#ifndef TAMREL_APPSHARE_APPSHARE_H
#define TAMREL_APPSHARE_APPSHARE_H
// The application-sharing controller.

int appshare_main(int argc, char **argv);

#endif
