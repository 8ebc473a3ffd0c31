#ifndef TAMREL_CORE_MACOSXCGP_H
#define TAMREL_CORE_MACOSXCGP_H
// Stand-in of the macOS console back end; never active on this platform.

void macosxCGP_unused(void);

#endif
