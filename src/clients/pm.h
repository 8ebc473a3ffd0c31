#ifndef TAMREL_CLIENTS_PM_H
#define TAMREL_CLIENTS_PM_H

#endif
