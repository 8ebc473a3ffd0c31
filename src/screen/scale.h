#ifndef TAMREL_SCREEN_SCALE_H
#define TAMREL_SCREEN_SCALE_H
// Change marking through the framebuffer chain: the 8-to-24-bit view, the
// scaler and the rotator, ending in LibVNCServer's modified regions.

extern int scaling_copyrect;              // copy rectangles are sent under scaling
extern int damage_time, damage_delay;     // a damage pause: start (0 none) and length, seconds

void mark_rect_as_modified(int x1, int y1, int x2, int y2, int force);
void mark_wrapper(int x1, int y1, int x2, int y2);
void scale_and_mark_rect(int X1, int Y1, int X2, int Y2, int mark);
void scale_rect(double factor_x, double factor_y, int blend, int interpolate, int Bpp, char *src_fb,
                int src_bytes_per_line, char *dst_fb, int dst_bytes_per_line, int Nx, int Ny, int nx, int ny, int X1,
                int Y1, int X2, int Y2, int mark);

void rotate_coords(int x, int y, int *xo, int *yo, int dxi, int dyi);
void rotate_coords_inverse(int x, int y, int *xo, int *yo, int dxi, int dyi);
void rotate_fb(int x1, int y1, int x2, int y2);
void rotate_curs(char *dst_0, char *src_0, int Dx, int Dy, int Bpp);

void parse_scale_string(char *str, double *factor_x, double *factor_y, int *scaling_, int *blend, int *nomult4,
                        int *pad, int *interpolate, int *numer, int *denom, int w_in, int h_in);
int parse_rotate_string(char *str, int *mode);
int scale_round(int len, double fac);

#endif
