#ifndef TAMREL_REMOTE_TKTAMREL_H
#define TAMREL_REMOTE_TKTAMREL_H
// The control-panel script (tktamrel.tcl beside this file), embedded at
// build time byte for byte.

extern const char tktamrel_code[];

#endif
