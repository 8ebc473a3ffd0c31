#ifndef TAMREL_CORE_MACOSXCG_H
#define TAMREL_CORE_MACOSXCG_H
// Stand-in of the macOS console back end; never active on this platform.

void macosxCG_dummy(void);

#endif
