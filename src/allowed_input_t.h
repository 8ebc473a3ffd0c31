#ifndef TAMREL_ALLOWED_INPUT_T_H
#define TAMREL_ALLOWED_INPUT_T_H
// What one viewer may do, from its input letters K, M, B, C, F.

typedef struct allowed_input {
    int keystroke;
    int motion;
    int button;
    int clipboard;
    int files;
} allowed_input_t;

#endif
