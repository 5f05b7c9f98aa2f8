// The message line: the peer's last line on row 23, or from row 22 when it
// is longer than the row. The screen owns it as it owns the rest of the
// layout; protocol/text.cpp hands it each line the peer sends. Between
// stations of this version a full redraw draws the line again, so a file
// landing does not take it away; with a seed peer the redraw leaves the
// row blank, as the seed's does.
#include <string>

#include "control/station.h"
#include "platform/console.h"
#include "screen/screen.h"

namespace korvel {

enum { MESSAGE_COLS = 70 };  // a text's columns on one row after "MESSAGE: "
static int message_rows = 1;
// The peer's last line as it was shown: a full redraw between stations of
// this version draws it again, so a file landing does not take it away.
static std::string last_message;
static int message_shown;

// The text on row 23, or a longer one from row 22, in yellow on blue.
static int draw_message(const char* text) {
    con_textcolor(14);
    con_background(1);
    if (utf8_columns(text) <= MESSAGE_COLS) {
        if (message_rows == 2) {
            con_goto(1, 22);
            con_printf("%-79s", "");
            con_goto(75, 23);
            con_printf("%-5s", "");
        }
        con_goto(1, 23);
        con_printf("MESSAGE: %-65s", text);
        message_rows = 1;
    } else {
        size_t head = utf8_prefix_cols(text, MESSAGE_COLS);
        std::string first(text, head), rest(text + head);
        rest = utf8_cut(rest.c_str(), MESSAGE_COLS, CUT_END);
        con_goto(1, 22);
        con_printf("MESSAGE: %-70s", first.c_str());
        con_goto(1, 23);
        con_printf("         %-70s", rest.c_str());
        message_rows = 2;
    }
    return 1;
}

int message_line_show(const char* text) {
    draw_message(text);
    last_message = text;
    message_shown = 1;
    return 1;
}

// After the screen was cleared: the peer's last line again, between
// stations of this version (the seed's redraw leaves the line blank). The
// screen was blank, so the line is drawn as on a clear screen.
int message_line_redraw() {
    if (!message_shown || peer_speaks == 0) return 0;
    message_rows = 1;
    return draw_message(last_message.c_str());
}

}  // namespace korvel
