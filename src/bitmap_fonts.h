#ifndef TAMREL_BITMAP_FONTS_H
#define TAMREL_BITMAP_FONTS_H
// Fixed bitmap fonts for text drawn into the framebuffer (login panel, text
// consoles, the pixel-cache notice). Debian's LibVNCServer draws with
// rfbDrawString but ships no font table, so these are carried here, in its
// rfbFontData layout: for each of 256 characters (offset, width, height,
// x offset, y offset of the box's bottom row from the baseline), rows of
// whole bytes, most significant bit leftmost.

#include <rfb/rfb.h>

extern rfbFontData tamrel_font_8x16;
extern rfbFontData tamrel_font_6x13;

#endif
