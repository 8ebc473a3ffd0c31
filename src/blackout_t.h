#ifndef TAMREL_BLACKOUT_T_H
#define TAMREL_BLACKOUT_T_H

#endif
