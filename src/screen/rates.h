#ifndef TAMREL_SCREEN_RATES_H
#define TAMREL_SCREEN_RATES_H
// Rate measurement and link speed.

#include <rfb/rfb.h>

enum { LR_UNSET = 0, LR_UNKNOWN, LR_DIALUP, LR_BROADBAND, LR_LAN };

// -speeds values (0: not given) and the measured ones (20: not measured yet).
extern int speeds_read_rate, speeds_net_rate, speeds_net_latency;
extern int speeds_read_rate_measured;   // MB/s
extern int speeds_net_rate_measured;    // KB/s
extern int speeds_net_latency_measured; // ms
extern int measure_speeds;

void initialize_speeds(void);
int get_read_rate(void);
int get_net_rate(void);
int get_net_latency(void);
int get_cmp_rate(void);
int get_raw_rate(void);
int get_rate(int which);
int link_rate(int *latency, int *netrate);
void measure_send_rates(int init);
void measure_display_hook(rfbClientPtr cl);

#endif
