#ifndef TAMREL_CORE_MACOSXCGS_H
#define TAMREL_CORE_MACOSXCGS_H
// Stand-in of the macOS console back end; never active on this platform.

void macosxCGS_unused(void);

#endif
