// The fixed layout of the text screen: the full redraw, the status field,
// the cursor's home on the typing line, and single-line frames.
#pragma once
#include <cstddef>
#include <string>

namespace korvel {

int draw_screen();
int show_status(const char* text);  // null means "F1: Send file"
const char* status_shown();         // the text the field shows now
int place_cursor();
enum { TYPED_COLS = 73 };  // the typing line's columns, 7 to 79
enum { STATUS_TEXT_COLS = 78 };  // a status text's columns, 2 to 79: the field and the bar after it
size_t typed_shown_from();  // where the part of typed_text the typing line shows begins
int draw_box(int x1, int y1, int x2, int y2);

}  // namespace korvel
