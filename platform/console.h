// The text console: an 80x25 grid of cells with the DOS console's rules
// (output window, cursor, colour pair in force, wrap and scroll), the key
// queue that the terminal back end feeds, and "plain standard output".
// The grid is the truth; the terminal back end only ever copies it out.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

enum { SCREEN_COLS = 80, SCREEN_ROWS = 25 };

// The second cell of a character drawn two columns wide.
constexpr char32_t WIDE_TAIL = 0x110000;

// Combining marks a cell keeps over its character; more are left out, which
// changes no width.
enum { CELL_MARKS = 4 };

struct Cell {
    char32_t ch;  // a character, or WIDE_TAIL
    uint8_t fg;  // 0-15
    uint8_t bg;  // 0-7
    char32_t marks[CELL_MARKS];  // combining marks drawn over ch, 0 after the last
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
// The length of the character a byte leads (2 to 4), or 0 when it leads
// none (ASCII, a continuation byte, or a byte no well-formed text holds).
int utf8_lead_length(unsigned char lead);
// A combining mark (a character of no width of its own) joins the character
// before it in the same text, as a terminal draws it; with none before it, it
// shows as U+FFFD.
size_t utf8_columns(const char* s);  // display columns, as the grid shows the text
size_t utf8_prefix_cols(const char* s, size_t cols);  // bytes of the longest start within `cols` columns, marks included
size_t utf8_suffix_cols(const char* s, size_t cols);  // where the longest end within `cols` columns begins
char32_t cell_glyph(char32_t ch);   // what a cell shows for ch alone: one or two columns
int glyph_columns(char32_t glyph);  // 2 for a wide glyph, else 1
int char_is_mark(char32_t ch);      // 1 for a combining mark, which joins the cell before it
// The text as the grid shows it, as UTF-8: control characters as the PC's
// glyphs, invalid bytes and characters a terminal cannot show as U+FFFD, marks
// kept with the character they join. Safe to hand to a terminal anywhere.
std::string utf8_shown(const char* s);
// The first character of s (len bytes, at least 1) with the marks that join
// it, as a cell shows them (the colours are left alone): the bytes they take.
size_t utf8_cell(const char* s, size_t len, Cell* cell);
// The text within `cols` columns: whole when it fits, else with "…" standing
// for what is left out at its end, in its middle or at its start. A wide
// character that the cut would halve is left out as well, so the result may
// be a column short.
enum { CUT_END = 0, CUT_MIDDLE = 1, CUT_START = 2 };
std::string utf8_cut(const char* s, size_t cols, int where);
// printf for a text that names a file: `name` fills the first `times` %s of
// fmt, the arguments fill the rest. When the text is wider than `cols` the
// name is cut in the middle ("QQQQ…QQQQ") by as much as it takes, down to
// NAME_MIN_COLS, so that the rest of the text (the reason, the size) shows whole.
enum { NAME_MIN_COLS = 9 };  // "QQQQ…QQQQ"
std::string text_naming(size_t cols, const char* name, int times, const char* fmt, ...);
std::string vtext_naming(size_t cols, const char* name, int times, const char* fmt, va_list ap);

// Keys: a plain key reads as its code; an extended key as 0 then its scan code;
// a typed character as its UTF-8 bytes. The queue keeps whole keystrokes.
int con_kbhit();
int con_getch();
// A key queued as if typed, for the tests and the bench that drive a station
// without a terminal: 1-255 plain, 300 + scan code for an extended key.
int con_push_key(int dos_key);
int con_queue_keystroke(const unsigned char* bytes, int n);  // 1 queued, 0 no room
int con_key_room();             // keystrokes the queue takes now
int con_flush_keys();
int con_esc_queued();  // 1 when an Esc waits among the queued keys
// Keystrokes read so far, and whether the last one read left the queue empty:
// what it changed is shown at once, without waiting for the next draw's turn.
unsigned con_keys_taken();
int con_keys_queued();
// A transfer holds the keys: they wait until it ends, at most 15 of them, and
// every Esc is kept.
int con_hold_keys(int on);
int con_keys_held();
// Runs transfer() with the keys held, then gives them back as they were (a
// transfer inside another keeps them held); transfer's result.
template <typename Transfer>
int con_holding_keys(Transfer transfer) {
    int was_held = con_keys_held();
    con_hold_keys(1);
    int result = transfer();
    con_hold_keys(was_held);
    return result;
}

}  // namespace korvel
