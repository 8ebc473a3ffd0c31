#ifndef TAMREL_WINATTR_T_H
#define TAMREL_WINATTR_T_H

#endif
