// The terminal back end: the only user of ncurses. It copies the console grid
// to the terminal (only the cells that changed, when the program is about to
// wait) and turns terminal keys into DOS key codes for the key queue.
#pragma once

namespace korvel {

extern int term_active;  // 1 between term_start and term_stop

int term_start();  // 1 when the terminal shows the grid; 0, with a text on stderr, when it cannot
int term_stop();   // puts the terminal back as it was found; safe to call twice
int term_draw();   // copies the changed cells to the terminal
int term_pump();   // moves waiting terminal keys to the key queue, never blocking; returns how many
int term_wait(int fd, int ms);  // draws, then waits up to ms for fd (or -1) or a key; 1 when fd is readable
int term_key_to_dos(int curses_key);  // the key table: a DOS key code, or 0 for a key with none

}  // namespace korvel
