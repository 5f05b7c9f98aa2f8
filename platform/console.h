// The text console: an 80x25 grid of cells with the DOS console's rules
// (output window, cursor, colour pair in force, wrap and scroll), the key
// queue that the terminal back end feeds, and "plain standard output".
// The grid is the truth; the terminal back end only ever copies it out.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum { SCREEN_COLS = 80, SCREEN_ROWS = 25 };

// The second cell of a character drawn two columns wide.
constexpr char32_t WIDE_TAIL = 0x110000;

struct Cell {
    char32_t ch;  // a character, or WIDE_TAIL
    uint8_t fg;  // 0-15
    uint8_t bg;  // 0-7
};

struct Console {
    Cell cells[SCREEN_ROWS][SCREEN_COLS];  // [row-1][col-1]
    int win_left, win_top, win_right, win_bottom;  // screen positions, 1-based
    int cur_x, cur_y;                              // screen position of the cursor
    int fg, bg;                                    // the colour pair in force
    int screen_up;          // 1 while the terminal shows the grid
    unsigned long version;  // bumped by every change, so the back end knows when to draw
};

extern Console con;

int con_reset();  // blank light grey on black, whole-screen window, cursor home
int con_window(int left, int top, int right, int bottom);
int con_clear();
int con_goto(int x, int y);  // window-relative; outside the window it does nothing
int con_where_x();           // window-relative cursor column
int con_where_y();
int con_textcolor(int colour);
int con_background(int colour);
int con_putch(char32_t ch);
int con_write(const char* utf8, size_t len);
int con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int con_stdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Measuring UTF-8 text as the grid shows it.
int utf8_decode(const unsigned char* s, size_t len, char32_t* out);  // bytes used, at least 1
int utf8_encode(char32_t ch, unsigned char* out);  // bytes written, 1 to 4
size_t utf8_columns(const char* s);  // display columns, as the grid shows the text
size_t utf8_prefix_cols(const char* s, size_t cols);  // bytes of the longest start within `cols` columns
char32_t cell_glyph(char32_t ch);   // what a cell shows for ch: one or two columns
int glyph_columns(char32_t glyph);  // 2 for a wide glyph, else 1

// Keys: a plain key reads as its code; an extended key as 0 then its scan code;
// a typed character as its UTF-8 bytes. The queue keeps whole keystrokes.
int con_kbhit();
int con_getch();
int con_push_key(int dos_key);  // 1-255 plain, 300 + scan code for an extended key
int con_queue_keystroke(const unsigned char* bytes, int n);  // 1 queued, 0 no room
int con_key_room();             // keystrokes the queue takes now
int con_flush_keys();
int con_esc_queued();  // 1 when an Esc waits among the queued keys
// A transfer holds the keys: they wait until it ends, at most 15 of them, and
// every Esc is kept.
int con_hold_keys(int on);
int con_keys_held();

}  // namespace korvel
