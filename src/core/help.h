#ifndef TAMREL_CORE_HELP_H
#define TAMREL_CORE_HELP_H

#endif
