#ifndef TAMREL_INPUT_PIPEINPUT_H
#define TAMREL_INPUT_PIPEINPUT_H
// The input pipe: viewer input to an external command or a built-in target.
// initialize_pipeinput and check_pipeinput are declared in pointer.h; the
// stream and target variables live there too.

extern char *pipeinput_opts;  // the options prefix, kept when it holds a known word

// The comment block written at the top of the command's stream.
const char *pipeinput_header(void);

#endif
