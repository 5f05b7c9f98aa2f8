/*
 * Reads the shared console grid back as UTF-8 text and colour numbers; callers count columns and
 * rows from 1, the grid from 0.
 */
#include "screen_read.h"

#include "platform/console.h"

namespace korvel {

static void append_utf8(std::string& s, char32_t c) {
    unsigned char bytes[4];
    s.append((const char*)bytes, (size_t)utf8_encode(c, bytes));
}

std::string screen_text(int col, int row, int n) {
    std::string s;
    // A span past the last column is cut there, not wrapped.
    for (int x = col; x < col + n && x <= SCREEN_COLS; x++) {
        const Cell& c = con.cells[row - 1][x - 1];
        if (c.ch == WIDE_TAIL) continue;
        append_utf8(s, c.ch);
        // The first zero mark ends a cell's list.
        for (int i = 0; i < CELL_MARKS && c.marks[i]; i++) append_utf8(s, c.marks[i]);
    }
    return s;
}

std::string screen_row(int row) { return screen_text(1, row, SCREEN_COLS); }
int cell_fg(int col, int row) { return con.cells[row - 1][col - 1].fg; }
int cell_bg(int col, int row) { return con.cells[row - 1][col - 1].bg; }

}  // namespace korvel
