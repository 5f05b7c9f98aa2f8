// F9's list of keys, drawn over the screen until the next key. The screen
// under it is kept whole (cells, cursor, window, colours) and put back cell
// for cell. The station goes on meanwhile: before anything else may draw,
// the screen under the list is put back (help_lift) and, after, the list is
// drawn again over whatever changed (help_drop), so a message or a transfer's
// status that came meanwhile is there when the list goes.
#include <cstring>

#include "platform/console.h"
#include "screen/screen.h"

namespace korvel {

static const char* const HELP_LINES[] = {
    "Keys of the station                              any key: back",
    "",
    "Up, Down, PgUp, PgDn   move the highlight in the list",
    "Home, End              the first, the last entry of the list",
    "F1                     send the tagged entries, or the highlighted",
    "                       file; on a directory: enter it",
    "Insert                 tag or untag the highlighted entry, go down",
    "F5, F6                 tag every entry, clear every tag",
    "F2                     stop the batch sent or received here",
    "F3                     list only the names holding a text (Enter",
    "                       sets it, empty clears it, Esc leaves it)",
    "F9                     this list",
    "any text, Backspace    edit the line after \"Send: \"",
    "Enter                  send the typed line to the other station",
    "Esc                    end the run on both stations",
};

enum { HELP_LEFT = 6, HELP_TOP = 3, HELP_RIGHT = 75, HELP_BOTTOM = 20 };

static Console under;   // the screen the list covers
static Console over;    // the screen with the list, as last drawn
static int up;
static unsigned long lifted_version;

static int draw_help() {
    draw_box(HELP_LEFT, HELP_TOP, HELP_RIGHT, HELP_BOTTOM);
    int row = HELP_TOP + 1;
    for (const char* line : HELP_LINES) {
        con_goto(HELP_LEFT + 2, row++);
        con_textcolor(line == HELP_LINES[0] ? 14 : 15);
        con_printf("%s", line);
    }
    con_textcolor(14);
    return 1;
}

int help_up() { return up; }

int help_show() {
    under = con;
    draw_help();
    over = con;
    up = 1;
    return 1;
}

// Everything the station draws lives in the cells and these few fields.
static void put_back(const Console& from) {
    memcpy(con.cells, from.cells, sizeof con.cells);
    con.win_left = from.win_left;
    con.win_top = from.win_top;
    con.win_right = from.win_right;
    con.win_bottom = from.win_bottom;
    con.cur_x = from.cur_x;
    con.cur_y = from.cur_y;
    con.fg = from.fg;
    con.bg = from.bg;
}

int help_hide() {
    if (!up) return 0;
    put_back(under);
    con.version++;
    up = 0;
    return 1;
}

int help_lift() {
    if (!up) return 0;
    put_back(under);
    lifted_version = ++con.version;
    return 1;
}

// Nothing drawn while lifted: the list as it was, and the version the
// terminal last drew it under, so nothing is drawn again.
int help_drop() {
    if (!up) return 0;
    if (con.version == lifted_version) {
        put_back(over);
        con.version = over.version;
        return 1;
    }
    return help_show();
}

}  // namespace korvel
