#ifndef TAMREL_CORE_EXTENSIONS_H
#define TAMREL_CORE_EXTENSIONS_H
// Probing the X extensions at start-up and setting up what depends on them.

// The -onetile setting as it stood after the start-up shared-memory check.
extern int single_copytile_orig;

// Asks the X server for each extension in a fixed order, records the
// presence flags, switches off what cannot work and prints the notices of
// the start-up information block (closing it with a line of dashes).
// Ends the program when MIT-SHM is missing and -noshm was not given.
void probe_x_extensions(void);

// tamrel-alt: registers LibVNCServer's TightVNC file-transfer extension
// when -tightfilexfer is on and unregisters it otherwise; nothing in tamrel.
void setup_tightfilexfer(void);

#endif
