#ifndef TAMREL_CLIENTS_PM_H
#define TAMREL_CLIENTS_PM_H
// Power management.

void check_pm(void);

#endif
