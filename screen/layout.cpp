// The fixed layout of the 80x25 screen: "Local disk:" on row 1, the list
// panel on rows 2 to 21, the message line on row 23, "Send: " and the typed
// text on row 24, and the grey status bar on row 25 with its red status
// field. Outside a frame being drawn the output window is the whole screen,
// and nothing is ever written to the screen's last cell, which would scroll
// the whole screen up one row.
#include <cstring>
#include <string>

#include "browser/browser.h"
#include "control/station.h"
#include "platform/console.h"
#include "screen/screen.h"

namespace korvel {

enum { STATUS_COL = 2, STATUS_COLS = 60, STATUS_ROW = 25 };

// Columns of the bar after the field that the last status text ran into.
static int status_overrun;

// Everything but the status field and the typed text; the message line is
// blank after it, except between stations of this version, where the peer's
// last line is drawn again as it was shown.
int draw_screen() {
    con_background(1);
    con_clear();
    con_textcolor(14);
    con_goto(15, 1);
    con_printf("Local disk:");
    con_textcolor(15);
    con_goto(1, 24);
    con_printf("Send: ");
    con_background(7);
    con_goto(1, STATUS_ROW);
    con_printf("%-79s", " ");  // the bar to column 79: column 80 of the last row would scroll
    status_overrun = 0;
    message_line_redraw();  // before the list, which leaves the cursor where it ends
    con_background(1);
    con_textcolor(14);
    draw_list(&view, entries);
    if (prompt_up()) {
        int x = con_where_x(), y = con_where_y();
        prompt_draw();  // a question asked stays asked
        con_goto(x, y);  // the cursor where the list left it, as after any redraw
    }
    return 1;
}

// A text longer than the field runs on into the bar, but stops at its last
// column (79): a character in column 80 of the last row would scroll the
// screen. What it left beyond the field is blanked by the next shorter text.
// The text last drawn and the grid's version right after: while a transfer
// repeats its progress text unchanged and nothing else was drawn, the field
// already shows it.
static std::string status_drawn;
static unsigned long status_drawn_version = ~0UL;

static int status_done() {
    con_background(1);
    con_textcolor(14);
    place_cursor();
    status_drawn_version = con.version;
    return 1;
}

const char* status_shown() { return status_drawn.c_str(); }

int show_status(const char* text) {
    if (!text) text = "F1: Send file";
    if (con.version == status_drawn_version && status_drawn == text) return status_done();
    status_drawn = text;
    std::string shown = utf8_cut(text, STATUS_TEXT_COLS, CUT_END);
    int chars = (int)utf8_columns(shown.c_str());
    con_goto(STATUS_COL, STATUS_ROW);
    con_textcolor(4);
    con_background(7);
    con_printf("%-60s", shown.c_str());
    int overrun = chars > STATUS_COLS ? chars - STATUS_COLS : 0;
    if (overrun < status_overrun) {
        con_goto(STATUS_COL + STATUS_COLS + overrun, STATUS_ROW);
        con_textcolor(15);
        for (int i = overrun; i < status_overrun; i++) con_putch(U' ');
    }
    status_overrun = overrun;
    return status_done();
}

// The typing line shows columns 7 to 79: a longer text shows its end, so
// the cursor after it never leaves the row.
size_t typed_shown_from() { return utf8_suffix_cols(typed_text, TYPED_COLS); }

int place_cursor() {
    if (prompt_cursor()) return 1;
    con_goto(7 + (int)utf8_columns(typed_text + typed_shown_from()), 24);
    return 1;
}

}  // namespace korvel
