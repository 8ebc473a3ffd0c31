#ifndef TAMREL_SCREEN_V4L_H
#define TAMREL_SCREEN_V4L_H

#endif
