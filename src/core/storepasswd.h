#ifndef TAMREL_CORE_STOREPASSWD_H
#define TAMREL_CORE_STOREPASSWD_H
// Stored VNC passwords: the classic password file in LibVNCServer's format.

// Asks for a password twice on the terminal and stores it in file (NULL:
// ~/.vnc/passwd, creating ~/.vnc).  Ends the program: 0 stored, 1 not.
[[noreturn]] void store_homedir_passwd(char *file);

// -storepasswd [pass] [file]: args are the words after it, to the end of
// the option vector.  Ends the program.
[[noreturn]] void storepasswd_oneshot(int nargs, char **args);

// -showrfbauth file: prints the stored password.  Ends the program.
[[noreturn]] void showrfbauth_oneshot(const char *file);

// -usepw: when no other password method was given, uses ~/.vnc/passwd
// (adding -rfbauth to the library words) or ~/.vnc/passwdfile, or asks for
// a new ~/.vnc/passwd; ends the program when no password can be had.
void apply_usepw(void);

#endif
