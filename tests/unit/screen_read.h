// Reading the console grid back in tests: a row's characters, a span of
// cells with their marks, a cell's colours.
#pragma once
#include <string>

namespace korvel {

std::string screen_row(int row);                  // the characters of a row, as UTF-8
std::string screen_text(int col, int row, int n);  // n columns from col, each character with its marks (a wide character's second cell adds nothing)
int cell_fg(int col, int row);
int cell_bg(int col, int row);

}  // namespace korvel
