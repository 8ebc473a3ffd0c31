#ifndef TAMREL_INPUT_KEY_STANDINS_H
#define TAMREL_INPUT_KEY_STANDINS_H
// Temporary stand-in for a service of the input pipe that is not declared
// yet; replaced by the real call once it exists.

static inline int kb_check_pipeinput(void) { return 1; }

#endif
