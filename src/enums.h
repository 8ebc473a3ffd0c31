#ifndef TAMREL_ENUMS_H
#define TAMREL_ENUMS_H

#endif
