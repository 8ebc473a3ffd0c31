#ifndef TAMREL_CORE_UTIL_H
#define TAMREL_CORE_UTIL_H

#endif
