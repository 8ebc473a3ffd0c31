#ifndef TAMREL_SCREEN_8TO24_H
#define TAMREL_SCREEN_8TO24_H
// The 8-to-24-bit view of multi-depth displays.

// Redraws the view over the rectangle (right and bottom exclusive).
void bpp8to24(int x1, int y1, int x2, int y2);
// Looks for windows of other depths (every fourth scan pass).
void check_for_multivis(void);

#endif
