// Single-line frames. The edges are built as code page 437 line-drawing
// bytes in one 80-byte line, as the PC's screen knows them, and each byte
// becomes its Unicode character through one table on the way to the grid; a
// run of those bytes is not UTF-8 and is never decoded as such.
#include "platform/console.h"
#include "screen/screen.h"

namespace korvel {

enum : unsigned char {
    BOX_TOP_LEFT = 0xDA,
    BOX_TOP_RIGHT = 0xBF,
    BOX_BOTTOM_LEFT = 0xC0,
    BOX_BOTTOM_RIGHT = 0xD9,
    BOX_HORIZONTAL = 0xC4,
    BOX_VERTICAL = 0xB3,
};

static const struct {
    unsigned char cp437;
    char32_t glyph;
} box_glyphs[] = {
    {BOX_TOP_LEFT, U'\u250C'},    {BOX_TOP_RIGHT, U'\u2510'},  {BOX_BOTTOM_LEFT, U'\u2514'},
    {BOX_BOTTOM_RIGHT, U'\u2518'}, {BOX_HORIZONTAL, U'\u2500'}, {BOX_VERTICAL, U'\u2502'},
};

static char32_t box_glyph(unsigned char b) {
    for (const auto& g : box_glyphs)
        if (g.cp437 == b) return g.glyph;
    return b;  // a space, or any other byte below 0x80
}

static int put_line(const unsigned char* line) {
    for (; *line; line++) con_putch(box_glyph(*line));
    return 1;
}

// An edge or a side: `end` at both ends and `fill` between, w + 1 bytes.
static int build_line(unsigned char* line, int w, unsigned char start, unsigned char fill,
                      unsigned char end) {
    line[0] = start;
    for (int i = 1; i < w; i++) line[i] = fill;
    line[w] = end;
    line[w + 1] = 0;
    return 1;
}

// The frame's inside is cleared to blue and the call returns with the whole
// screen as the window, white on blue. The bottom edge is written with the
// whole screen as the window, since written inside the frame's window it
// would scroll it; a frame whose bottom-right corner would be the screen's
// last cell is refused for the same reason.
int draw_box(int x1, int y1, int x2, int y2) {
    int w = x2 - x1;
    if (x1 < 1 || x2 <= x1 || x2 > SCREEN_COLS || w > 78) return 0;
    if (y1 < 1 || y2 <= y1 || y2 > SCREEN_ROWS) return 0;
    if (x2 == SCREEN_COLS && y2 == SCREEN_ROWS) return 0;
    unsigned char line[80];
    con_window(x1, y1, x2, y2);
    con_background(1);
    con_clear();
    con_textcolor(15);
    con_goto(1, 1);
    build_line(line, w, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_TOP_RIGHT);
    put_line(line);
    build_line(line, w, BOX_VERTICAL, ' ', BOX_VERTICAL);
    for (int row = 2; row <= y2 - y1; row++) {
        con_goto(1, row);
        put_line(line);
    }
    con_window(1, 1, SCREEN_COLS, SCREEN_ROWS);
    con_goto(x1, y2);
    build_line(line, w, BOX_BOTTOM_LEFT, BOX_HORIZONTAL, BOX_BOTTOM_RIGHT);
    put_line(line);
    return 1;
}

}  // namespace korvel
