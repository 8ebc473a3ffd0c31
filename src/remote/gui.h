#ifndef TAMREL_REMOTE_GUI_H
#define TAMREL_REMOTE_GUI_H

#endif
