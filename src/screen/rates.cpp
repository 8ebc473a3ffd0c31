#include "rates.h"

int speeds_read_rate = 0, speeds_net_rate = 0, speeds_net_latency = 0;
int speeds_read_rate_measured = 0;
int speeds_net_rate_measured = 0;
int speeds_net_latency_measured = 0;
int measure_speeds = 1;

void initialize_speeds(void) {}
int get_read_rate(void) { return speeds_read_rate ? speeds_read_rate : speeds_read_rate_measured; }
int get_net_rate(void) { return speeds_net_rate ? speeds_net_rate : 20; }
int get_net_latency(void) { return speeds_net_latency ? speeds_net_latency : 20; }
int get_cmp_rate(void) { return 20; }
int get_raw_rate(void) { return 20; }

int link_rate(int *latency, int *netrate) {
    *latency = get_net_latency();
    *netrate = get_net_rate();
    return LR_UNKNOWN;
}

void measure_send_rates(int) {}
void measure_display_hook(rfbClientPtr) {}
