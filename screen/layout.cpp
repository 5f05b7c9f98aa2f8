// Placeholder: the screen layout arrives with the browser.
#include "screen/screen.h"

namespace korvel {

int draw_screen() { return 1; }
int show_status(const char*) { return 1; }
int place_cursor() { return 1; }
int draw_box(int, int, int, int) { return 1; }

}  // namespace korvel
