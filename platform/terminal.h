// The terminal back end: with terminal_panel.cpp, the only user of ncurses.
// It copies the console grid to the terminal (only the cells that changed,
// when the program is about to wait) and feeds the key queue from the
// terminal (platform/keys.cpp decodes).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

extern int term_active;  // 1 between term_start and term_stop

int term_start();  // 1 when the terminal shows the grid; 0, with a text on stderr, when it cannot
int term_stop();   // puts the terminal back as it was found; safe to call twice
int term_draw();   // copies the changed cells to the terminal
int term_pump();   // moves waiting terminal keys to the key queue, never blocking
// While a transfer runs the loop reads no keys: this pumps when KEY_READ_MS
// have passed since the last pump, so Esc is seen in time. 1 when it pumped.
int term_pump_due();
enum { KEY_READ_MS = 20 };
// Pumps when ms have passed since the last pump: a loop that asks for keys
// on every turn while messages stream in looks at the terminal that often. 1 when it pumped.
int term_pump_every(int ms);
int term_wait(int fd, int ms);  // draws, then waits up to ms for fd (or -1) or a key; 1 when fd is readable
int term_wait_for(int fd, short events, int ms);  // the same for the poll events given; 1 when fd is ready
int term_draw_due();  // draws when the grid changed and the last draw is old enough
// Whether this terminal can show the station, asked by the host before it waits
// for a partner: 1, or 0 with the reason in why (a sentence, no program name).
int term_usable(char* why, int size);
int term_size(int* cols, int* rows);  // the terminal's size; 0 when it has none
int term_recover();  // the host's repair of a terminal a killed station left behind

// How the 16 x 8 DOS colours reach a terminal. With 16 colours and 128 pairs
// every combination has its own pair; with 8 colours and 64 pairs a bright
// text colour is its dark one drawn bold; with fewer, no colour at all.
// Pair 0 is light grey on black in both colour schemes.
enum { TERM_MONO = 0, TERM_8 = 1, TERM_16 = 2 };
int term_scheme(int colours, int pairs);
int term_pair(int scheme, int fg, int bg);         // the curses pair for a DOS fg/bg
int term_colour(int scheme, int dos_colour);       // the curses colour number for a DOS colour
int term_bold(int scheme, int fg);                 // 1 when a bright fg must be drawn bold

// The companion panel: what the station shows in a terminal larger than
// 80x25, beside or below the grid and never through it. A source above this
// layer builds its lines; the back end places them, draws them when they may
// have changed (and on a timer while something moves, a few times a second at
// most) and keeps the terminal's title.
struct PanelLine {
    std::string text;  // UTF-8; a wide character takes two columns
    uint8_t fg, bg;
};
struct PanelSource {
    unsigned long (*version)();  // changes whenever what the panel shows may have changed
    int (*busy)();               // 1 while a transfer is under way
    int (*build)(int cols, int rows, std::vector<PanelLine>* lines, std::string* title);
};
enum { PANEL_RIGHT_FROM = 120, PANEL_BELOW_ROWS = 8, PANEL_BUSY_MS = 250 };
int term_panel(const PanelSource* source);  // null: no panel and no title
// The panel's text area in a terminal of cols x rows (0-based); 0 when there is no room.
int panel_area(int cols, int rows, int* x, int* y, int* w, int* h);

}  // namespace korvel
