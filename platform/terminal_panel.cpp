// The companion panel on the terminal, and the terminal's title. The panel
// fills the space beyond the 80x25 grid (to its right from 120 columns, else
// below it when 8 rows are spare) with the lines its source builds, in the
// grid's colours; it never touches the grid's cells. It is drawn when what it
// shows may have changed, and while a transfer is under way also on a timer,
// at most every PANEL_BUSY_MS; an idle station costs two calls and a compare.
// The title is pushed on the terminal's title stack where the terminal keeps
// one, so the end of the run gives the old title back.
#include "platform/terminal_panel.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/curses_wide.h"

namespace korvel {

static const PanelSource* source;
static unsigned long drawn_version, drawn_con_version;
static int drawn_cols, drawn_rows, drawn_once;
static int64_t drawn_ms;

enum { TITLE_NONE = 0, TITLE_STATUS_LINE = 1, TITLE_XTERM = 2 };
static int title_mode;
static int title_pushed;
static std::string title_shown;

static const char TITLE_PUSH[] = "\033[22;0t";
static const char TITLE_POP[] = "\033[23;0t";

int term_panel(const PanelSource* s) {
    source = s;
    drawn_once = 0;
    return 1;
}

int panel_area(int cols, int rows, int* x, int* y, int* w, int* h) {
    if (cols >= PANEL_RIGHT_FROM && rows >= SCREEN_ROWS) {
        *x = SCREEN_COLS, *y = 0, *w = cols - SCREEN_COLS, *h = rows;
        return 1;
    }
    if (cols >= SCREEN_COLS && rows >= SCREEN_ROWS + PANEL_BELOW_ROWS) {
        *x = 0, *y = SCREEN_ROWS, *w = cols, *h = rows - SCREEN_ROWS;
        return 1;
    }
    return 0;
}

static const char* capability(const char* name) {
    char* s = tigetstr(name);
    return s == nullptr || s == (char*)-1 ? nullptr : s;
}

// ---- the title --------------------------------------------------------------------

int panel_title_begin() {
    title_mode = TITLE_NONE;
    title_pushed = 0;
    title_shown.clear();
    if (!source) return 0;
    const char* tsl = capability("tsl");
    if (tsl && capability("fsl"))
        title_mode = TITLE_STATUS_LINE;
    else if (tigetflag("XT") > 0)
        title_mode = TITLE_XTERM;
    // A status line that an escape to the emulator opens is an emulator's title.
    if (title_mode == TITLE_XTERM || (tsl && strncmp(tsl, "\033]", 2) == 0 && title_mode)) {
        putp(TITLE_PUSH);
        fflush(stdout);
        title_pushed = 1;
    }
    return title_mode != TITLE_NONE;
}

// Written through the terminal description's routine. The title leaves out
// whatever a terminal could take for a control: C0 and C1 characters (raw or
// as UTF-8), DEL, bytes that are not UTF-8, and curses' delay marks.
static int set_title(const std::string& title) {
    if (title_mode == TITLE_NONE || title == title_shown) return 0;
    title_shown = title;
    std::string clean;
    for (size_t i = 0; i < title.size();) {
        char32_t ch;
        int used = utf8_decode((const unsigned char*)title.data() + i, title.size() - i, &ch);
        int invalid = ch == 0xFFFD && used == 1;  // U+FFFD itself takes three bytes
        if (ch < 32 || (ch >= 127 && ch < 0xA0) || invalid || (ch == '$' && i + 1 < title.size() && title[i + 1] == '<'))
            clean += '?';
        else
            clean.append(title, i, (size_t)used);
        i += (size_t)used;
    }
    if (title_mode == TITLE_STATUS_LINE) {
        putp(capability("tsl"));
        putp(clean.c_str());
        putp(capability("fsl"));
    } else {
        putp(("\033]2;" + clean + "\007").c_str());
    }
    fflush(stdout);  // putp writes through stdio, not through the screen's buffer
    return 1;
}

std::string panel_leave_text() {
    if (title_pushed) return TITLE_POP;
    const char* dsl = capability("dsl");
    return title_mode == TITLE_STATUS_LINE && dsl ? dsl : "";
}

int panel_title_end() {
    std::string text = panel_leave_text();
    if (!text.empty()) putp(text.c_str());
    fflush(stdout);
    title_mode = TITLE_NONE;
    title_pushed = 0;
    return 1;
}

// ---- the panel --------------------------------------------------------------------

static int put(int y, int x, char32_t ch, int scheme, uint8_t fg, uint8_t bg, const char32_t* marks = nullptr) {
    wchar_t text[CELL_MARKS + 2] = {(wchar_t)ch};
    int n = 1;
    for (int i = 0; marks && i < CELL_MARKS && marks[i]; i++) text[n++] = (wchar_t)marks[i];
    text[n] = 0;
    attr_t attr = A_NORMAL;
    if (term_bold(scheme, fg)) attr |= A_BOLD;
    if (scheme == TERM_MONO && bg >= 2) attr |= A_REVERSE;
    cchar_t cc;
    setcchar(&cc, text, attr, (short)term_pair(scheme, fg, bg), nullptr);
    mvadd_wchnstr(y, x, &cc, 1);
    return 1;
}

// One row of the panel: a blank column, the text, blanks to the area's edge.
static int draw_row(int y, int x, int w, const PanelLine* line, int scheme) {
    int col = 0;
    put(y, x + col++, U' ', scheme, 15, 1);
    if (line) {
        const std::string& t = line->text;
        for (size_t i = 0; i < t.size() && col < w - 1;) {
            Cell c;
            i += utf8_cell(t.data() + i, t.size() - i, &c);
            if (glyph_columns(c.ch) == 2 && col + 2 <= w - 1) {
                put(y, x + col, c.ch, scheme, line->fg, line->bg, c.marks);
                col += 2;
            } else if (glyph_columns(c.ch) == 2) {
                put(y, x + col++, U' ', scheme, line->fg, line->bg);
            } else {
                put(y, x + col++, c.ch, scheme, line->fg, line->bg, c.marks);
            }
        }
    }
    while (col < w) put(y, x + col++, U' ', scheme, 15, 1);
    return 1;
}

// 1 when what the panel shows may have changed and, while a transfer runs,
// the last draw is PANEL_BUSY_MS old.
static int due(int force, unsigned long* v, int64_t* now) {
    *v = source->version();
    int changed = force || !drawn_once || *v != drawn_version || con.version != drawn_con_version ||
                  COLS != drawn_cols || LINES != drawn_rows;
    int busy = source->busy();
    if (!changed && !busy) return 0;
    *now = clock_ms();
    return !busy || force || !drawn_once || *now - drawn_ms >= PANEL_BUSY_MS;
}

int panel_due() {
    unsigned long v;
    int64_t now;
    return source && due(0, &v, &now);
}

int panel_draw(int scheme, int force) {
    if (!source) return 0;
    unsigned long v = 0;
    int64_t now = 0;
    if (!due(force, &v, &now)) return 0;
    drawn_version = v;
    drawn_con_version = con.version;
    drawn_cols = COLS;
    drawn_rows = LINES;
    drawn_ms = now;
    drawn_once = 1;
    int x = 0, y = 0, w = 0, h = 0;
    int room = panel_area(COLS, LINES, &x, &y, &w, &h);
    std::vector<PanelLine> built;  // not "lines": term.h takes that name
    std::string title;
    source->build(room ? w - 2 : 0, room ? h : 0, &built, &title);
    int titled = set_title(title);
    if (!room) return titled;
    for (int r = 0; r < h; r++) draw_row(y + r, x, w, r < (int)built.size() ? &built[(size_t)r] : nullptr, scheme);
    return 1;
}

}  // namespace korvel
