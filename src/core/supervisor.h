#ifndef TAMREL_CORE_SUPERVISOR_H
#define TAMREL_CORE_SUPERVISOR_H
// Restart supervisor, background mode and the ssh tunnel.

#include <string>

extern int ssh_pid;  // the ssh tunnel client, terminated at exit

// -loop[bg][N][,M]: when a loop word is present (or force) and this is not
// already a supervised run, becomes the supervisor and never returns.
void check_loop_mode(int argc, char **argv, int force);

// -ssh: asks ssh for a remote listening port that leads to lport.
// Returns once the tunnel is up; ends the program when it cannot be had.
void ssh_remote_tunnel(char *instr, int lport);

// -bg: close listeners in a -loopbg child, fork, setsid, /dev/null.
void fork_into_background(void);

// The loop settings found in the -loop words of argv (cut at their comma
// in place, as the supervisor does).
struct loop_settings {
    bool wanted = false;     // a -loop word was seen
    bool background = false; // -loopbg
    int pause_ms = 2000;     // pause between runs
    int max_runs = 0;        // 0: for ever
};
loop_settings parse_loop_words(int argc, char **argv);

// The parts of a -ssh value: login:[sshport:]N[+secs].
struct ssh_tunnel_target {
    std::string login;    // [user@]host
    int ssh_port = 0;     // 0: ssh's default
    int remote_port = 0;  // the port opened on the remote machine
    int wait_secs = 300;  // how long the remote side keeps the tunnel
};
// 1 on success, 0 when the value has no ":" or its login is not a plain
// [user@]host name (it is handed to ssh, which must not read it as an option).
int parse_ssh_tunnel_target(const char *instr, ssh_tunnel_target *out);

#endif
