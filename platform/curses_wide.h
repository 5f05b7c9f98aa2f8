// ncurses with its wide-character calls, for the two files that draw on the
// terminal (terminal.cpp, terminal_panel.cpp).
#pragma once

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <curses.h>
#include <term.h>
