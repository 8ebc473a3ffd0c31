#ifndef TAMREL_ENUMS_H
#define TAMREL_ENUMS_H
// Results of scroll detection.

enum scroll_types {
    SCR_NONE = 0,
    SCR_MOUSE,
    SCR_KEY,
    SCR_FAIL,
    SCR_SUCCESS
};

#endif
