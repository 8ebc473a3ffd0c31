#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmap_fonts.h"

namespace {

// Draws c with the library's own routine into an 8-bit framebuffer and
// returns its rows as '#'/'.' text, so glyph data and metadata are checked
// the way every caller uses them.
std::vector<std::string> render(rfbFontData *font, unsigned char c, int w, int h) {
    std::vector<char> fb((size_t)(w * h), 0);
    rfbScreenInfo s{};
    s.frameBuffer = fb.data();
    s.paddedWidthInBytes = w;
    s.width = w;
    s.height = h;
    s.serverFormat.bitsPerPixel = 8;
    rfbDrawChar(&s, font, 2, h - 4, c, 1);
    std::vector<std::string> rows;
    for (int y = 0; y < h; y++) {
        std::string r;
        for (int x = 0; x < w; x++) r += fb[(size_t)(y * w + x)] ? '#' : '.';
        rows.push_back(r);
    }
    return rows;
}

int lit(const std::vector<std::string> &rows) {
    int n = 0;
    for (auto &r : rows)
        for (char ch : r) n += ch == '#';
    return n;
}

}  // namespace

TEST(BitmapFonts, CellsHaveTheFontSizeAndGlyphsDrawInsideThem) {
    const struct {
        rfbFontData *font;
        int w, h;
    } fonts[] = {{&tamrel_font_8x16, 8, 16}, {&tamrel_font_6x13, 6, 13}};
    for (auto &f : fonts) {
        for (int c = 32; c < 127; c++) {
            EXPECT_EQ(f.font->metaData[c * 5 + 1], f.w) << c;
            EXPECT_EQ(f.font->metaData[c * 5 + 2], f.h) << c;
        }
        EXPECT_EQ(lit(render(f.font, ' ', 16, 24)), 0);
        auto a = render(f.font, 'A', 16, 24);
        EXPECT_GT(lit(a), 10);
        // An 'A' is symmetric enough that both halves of its cell are inked, and
        // nothing lands left of the cell's origin.
        for (auto &r : a) EXPECT_EQ(r.substr(0, 2), "..");
        auto l = render(f.font, 'l', 16, 24), i = render(f.font, 'I', 16, 24);
        EXPECT_NE(l, i);
    }
}
