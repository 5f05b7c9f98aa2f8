// The terminal back end, and the only file that uses ncurses. It owns the
// curses screen, a copy of the grid as last drawn (so a draw sends only the
// cells that changed), the colour scheme the terminal allows, and the
// handlers that put the terminal back when Ctrl+C or another fatal signal
// ends the program. Keys are read as raw bytes, never through curses, and
// decoded in platform/keys.cpp; this file only adds the sequences the
// terminal's description names to that table (DOS key numbers are written out
// here because the names in control/keys.h clash with the curses macros).
#include "platform/terminal.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/curses_wide.h"
#include "platform/keys.h"
#include "platform/process.h"
#include "platform/terminal_panel.h"

namespace korvel {

int term_active;

static SCREEN* term_screen;
static int scheme;
static Cell shown[SCREEN_ROWS][SCREEN_COLS];
static int shown_valid;  // 0: the next draw repaints every cell
static unsigned long shown_version;
static int shown_x, shown_y;
static int input_gone;  // the terminal hung up: stop polling it
static std::string saved_locale;

// ---- colours ----------------------------------------------------------------

int term_scheme(int colours, int pairs) {
    if (colours >= 16 && pairs >= 128) return TERM_16;
    if (colours >= 8 && pairs >= 64) return TERM_8;
    return TERM_MONO;
}

// Light grey text (7) maps to 0, so that light grey on black, the screen
// before and after the program, is pair 0.
int term_pair(int scheme_in_use, int fg, int bg) {
    if (scheme_in_use == TERM_MONO) return 0;
    int text = scheme_in_use == TERM_16 ? fg & 15 : fg & 7;
    return (text ^ 7) * 8 + (bg & 7);
}

int term_colour(int scheme_in_use, int dos_colour) {
    // DOS: black, blue, green, cyan, red, magenta, brown, light grey.
    static const int curses_order[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                        COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    int c = curses_order[dos_colour & 7];
    if (scheme_in_use == TERM_16 && (dos_colour & 8)) c += 8;
    return c;
}

int term_bold(int scheme_in_use, int fg) { return scheme_in_use != TERM_16 && fg >= 8; }

static int setup_colours() {
    scheme = TERM_MONO;
    if (!has_colors() || start_color() == ERR) return 1;
    scheme = term_scheme(COLORS, COLOR_PAIRS);
    if (scheme == TERM_MONO) return 1;
    // Pair 0 cannot be set with init_pair; where this fails it keeps the
    // terminal's own colours, which are light grey on black almost everywhere.
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    int texts = scheme == TERM_16 ? 16 : 8;
    for (int fg = 0; fg < texts; fg++)
        for (int bg = 0; bg < 8; bg++) {
            int pair = term_pair(scheme, fg, bg);
            if (pair > 0) init_pair((short)pair, (short)term_colour(scheme, fg), (short)term_colour(scheme, bg));
        }
    return 1;
}

// ---- keys -------------------------------------------------------------------

// The terminal description's sequence for a key capability, or null.
static const char* described(const char* capability) {
    char* s = tigetstr(capability);
    return s != nullptr && s != (char*)-1 ? s : nullptr;
}

static int learn_described_keys() { return keys_learn(described); }

static int build_leave_text();

// A resize is noticed by the signal and handled by the next pump.
static volatile sig_atomic_t resized;
static struct sigaction found_winch;
static int winch_installed;

static void note_resize(int) { resized = 1; }

static int watch_resizes() {
    struct sigaction act = process_signal_action(note_resize, 0);
    winch_installed = sigaction(SIGWINCH, &act, &found_winch) == 0;
    return winch_installed;
}

static int take_resize() {
    if (!resized) return 0;
    resized = 0;
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resizeterm(ws.ws_row, ws.ws_col);
    shown_valid = 0;
    build_leave_text();
    return 1;
}

// ---- leaving on a signal ------------------------------------------------------

// What endwin would send, prepared in advance: a signal handler may only
// write() it and reset the modes, nothing that allocates or uses stdio.
static char leave_text[512];
static size_t leave_length;
static struct termios found_modes[2];
static int have_found_modes[2];
static const int fatal_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
enum { FATAL_SIGNALS = sizeof fatal_signals / sizeof fatal_signals[0] };
static struct sigaction found_actions[FATAL_SIGNALS];
static int handler_installed[FATAL_SIGNALS];

static void leave_on_signal(int sig) {
    int saved_errno = errno;
    if (leave_length > 0) {
        ssize_t unused = write(STDOUT_FILENO, leave_text, leave_length);
        (void)unused;
    }
    for (int fd = 0; fd < 2; fd++)
        if (have_found_modes[fd]) tcsetattr(fd, TCSANOW, &found_modes[fd]);
    errno = saved_errno;
    // SA_RESETHAND put the default back: the signal now ends the program as
    // it would have without us, so the parent sees which signal it was.
    raise(sig);
}

static int add_capability(std::string& out, const char* name) {
    char* s = tigetstr(name);
    if (s == nullptr || s == (char*)-1) return 0;
    out += s;
    return 1;
}

static const char* capability(const char* name) {
    char* s = tigetstr(name);
    return s == nullptr || s == (char*)-1 ? nullptr : s;
}

// A terminal without a screen of the program's own (the Linux console, say)
// would keep showing the station's last screen after the run: it is cleared,
// in the terminal's own colours (light grey on black there), with the cursor
// in its top left corner, as the station leaves its screen.
static const char* clear_at_end() { return capability("rmcup") ? nullptr : capability("clear"); }

static int build_leave_text() {
    std::string text;
    add_capability(text, "sgr0");
    add_capability(text, "op");
    char* cup = tigetstr("cup");
    if (cup != nullptr && cup != (char*)-1) {
        const char* moved = tiparm(cup, LINES - 1, 0);
        if (moved) text += moved;
    }
    add_capability(text, "cnorm");
    add_capability(text, "rmkx");
    add_capability(text, "rmcup");
    if (clear_at_end()) text += clear_at_end();
    text += panel_leave_text();
    if (text.size() >= sizeof leave_text) text.clear();
    // No fatal signal may see the text half written.
    sigset_t block, old;
    sigemptyset(&block);
    for (int s : fatal_signals) sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &old);
    memcpy(leave_text, text.data(), text.size());
    leave_length = text.size();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return 1;
}

// Installed before curses starts, so that curses leaves these signals to us
// (its own SIGINT handler would exit with status 1, hiding the Ctrl+C). A
// signal that was ignored when the program started stays ignored.
static int install_signal_handlers() {
    for (int i = 0; i < FATAL_SIGNALS; i++) {
        handler_installed[i] = 0;
        if (sigaction(fatal_signals[i], nullptr, &found_actions[i]) != 0) continue;
        if (found_actions[i].sa_handler != SIG_DFL) continue;
        struct sigaction act = process_signal_action(leave_on_signal, SA_RESETHAND | SA_NODEFER);
        handler_installed[i] = sigaction(fatal_signals[i], &act, nullptr) == 0;
    }
    return 1;
}

static int restore_signal_handlers() {
    for (int i = 0; i < FATAL_SIGNALS; i++)
        if (handler_installed[i]) sigaction(fatal_signals[i], &found_actions[i], nullptr);
    for (int& h : handler_installed) h = 0;
    return 1;
}

// ---- start and stop -----------------------------------------------------------

// The grid holds Unicode, so curses must write UTF-8: the user's locale when
// it is UTF-8, else C.UTF-8.
static int use_utf8_locale() {
    const char* now = setlocale(LC_CTYPE, nullptr);
    saved_locale = now ? now : "C";
    if (setlocale(LC_CTYPE, "") && strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return 1;
    if (setlocale(LC_CTYPE, "C.UTF-8")) return 1;
    setlocale(LC_CTYPE, "");
    return 0;
}

// Undoes what term_start did before it found the terminal unusable.
static int start_failed(const char* why) {
    restore_signal_handlers();
    setlocale(LC_CTYPE, saved_locale.c_str());
    const char* name = getenv("TERM");
    fprintf(stderr, "korvel: the terminal \"%s\" %s\n", name ? name : "", why);
    return 0;
}

int term_start() {
    if (term_active) return 1;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        fprintf(stderr, "korvel: the screen needs a terminal, but standard %s is not one.\n",
                isatty(STDIN_FILENO) ? "output" : "input");
        return 0;
    }
    use_utf8_locale();
    for (int fd = 0; fd < 2; fd++) have_found_modes[fd] = tcgetattr(fd, &found_modes[fd]) == 0;
    install_signal_handlers();
    fflush(stdout);
    term_screen = newterm(nullptr, stdout, stdin);
    if (!term_screen) return start_failed("is unknown here, so the screen cannot be shown (is TERM right?).");
    set_term(term_screen);
    char* cup = tigetstr("cup");
    if (cup == nullptr || cup == (char*)-1) {
        endwin();
        delscreen(term_screen);
        term_screen = nullptr;
        return start_failed("cannot place the cursor, so the screen cannot be shown.");
    }
    cbreak();  // not raw: Ctrl+C must still raise SIGINT
    noecho();
    nonl();
    keypad(stdscr, TRUE);  // the keypad transmit mode the described keys belong to
    nodelay(stdscr, TRUE);
    intrflush(stdscr, FALSE);
    typeahead(-1);  // finish every refresh, even with keys waiting
    setup_colours();
    learn_described_keys();
    watch_resizes();
    panel_title_begin();
    build_leave_text();
    shown_valid = 0;
    input_gone = 0;
    term_active = 1;
    con.screen_up = 1;
    term_draw();
    return 1;
}

int term_stop() {
    if (!term_active) return 1;
    panel_title_end();
    const char* clear = clear_at_end();
    if (!clear && !capability("rmcup")) term_draw();  // at least the grid as the station left it
    endwin();
    if (clear) {
        putp(clear);
        fflush(stdout);
    }
    delscreen(term_screen);
    term_screen = nullptr;
    if (winch_installed) sigaction(SIGWINCH, &found_winch, nullptr);
    winch_installed = 0;
    restore_signal_handlers();
    leave_length = 0;
    setlocale(LC_CTYPE, saved_locale.c_str());
    term_active = 0;
    con.screen_up = 0;
    return 1;
}

// ---- drawing ------------------------------------------------------------------

static_assert(CCHARW_MAX >= 1 + CELL_MARKS, "a curses cell holds a character and its marks");

static int same_cell(const Cell& a, const Cell& b) {
    return a.ch == b.ch && a.fg == b.fg && a.bg == b.bg && memcmp(a.marks, b.marks, sizeof a.marks) == 0;
}

static int put_cell(int y, int x, const Cell& c) {
    wchar_t text[CELL_MARKS + 2] = {(wchar_t)(c.ch ? c.ch : U' ')};
    int n = 1;
    for (char32_t m : c.marks)
        if (m) text[n++] = (wchar_t)m;
    text[n] = 0;
    attr_t attr = A_NORMAL;
    if (term_bold(scheme, c.fg)) attr |= A_BOLD;
    if (scheme == TERM_MONO && c.bg >= 2) attr |= A_REVERSE;  // the bars and the highlight
    cchar_t cc;
    setcchar(&cc, text, attr, (short)term_pair(scheme, c.fg, c.bg), nullptr);
    mvadd_wchnstr(y, x, &cc, 1);
    return 1;
}

// A terminal smaller than the screen shows the top left part of it, and this
// line on its last row.
static int draw_too_small() {
    char text[128];
    snprintf(text, sizeof text, "Terminal is %dx%d: KORVEL needs %dx%d", COLS, LINES, SCREEN_COLS,
             SCREEN_ROWS);
    size_t len = strlen(text);
    for (int x = 0; x < COLS; x++) {
        wchar_t ch[2] = {(wchar_t)((size_t)x < len ? text[x] : ' '), 0};
        cchar_t cc;
        setcchar(&cc, ch, A_REVERSE, 0, nullptr);
        mvadd_wchnstr(LINES - 1, x, &cc, 1);
    }
    return 1;
}

// While blocks flow the grid changes far more often than a terminal can show
// it: the terminal gets it at most every TERM_DRAW_SPAN_MS. What a key
// changed is shown at once, once the keys queued are all taken: a held-down
// key repeats faster than that span, and each repeat must show as it comes.
enum { TERM_DRAW_SPAN_MS = 25 };
static int64_t last_draw_ms = -TERM_DRAW_SPAN_MS;
// The same moment on the coarse clock: term_draw_due asks it on every block,
// where a full clock read (here within a tick of the span's end, a fifth of
// the calls) costs more than the rest of the question.
static int64_t last_draw_coarse = -TERM_DRAW_SPAN_MS;
static unsigned keys_drawn;  // con_keys_taken() at the last draw

static int draw_pending() {
    return !(shown_valid && shown_version == con.version && shown_x == con.cur_x && shown_y == con.cur_y);
}

static int key_answer_due() { return keys_drawn != con_keys_taken() && con_keys_queued() == 0; }

int term_draw() {
    if (!term_active) return 0;
    int grid_same = !draw_pending();
    int full = !shown_valid;
    int too_small = LINES < SCREEN_ROWS || COLS < SCREEN_COLS;
    int rows = LINES < SCREEN_ROWS ? LINES : SCREEN_ROWS;
    int cols = COLS < SCREEN_COLS ? COLS : SCREEN_COLS;
    if (too_small) rows = LINES - 1 < rows ? LINES - 1 : rows;
    if (full) {
        erase();
        clearok(curscr, TRUE);
        if (too_small) draw_too_small();
    }
    int panel = panel_draw(scheme, full);
    if (grid_same && !panel) return 1;
    last_draw_ms = clock_ms();
    last_draw_coarse = coarse_clock_ms();
    keys_drawn = con_keys_taken();
    for (int y = 0; y < SCREEN_ROWS; y++)
        for (int x = 0; x < SCREEN_COLS; x++) {
            const Cell& c = con.cells[y][x];
            Cell& s = shown[y][x];
            if (shown_valid && same_cell(s, c)) continue;
            s = c;
            // A wide character is drawn once, by its first cell; curses keeps
            // the second. Cut by the terminal's edge, it shows as a blank.
            if (c.ch == WIDE_TAIL || y >= rows || x >= cols) continue;
            if (glyph_columns(c.ch) == 2 && x + 1 >= cols) {
                Cell blank = c;
                blank.ch = U' ';
                memset(blank.marks, 0, sizeof blank.marks);
                put_cell(y, x, blank);
            } else {
                put_cell(y, x, c);
            }
        }
    int cx = con.cur_x - 1, cy = con.cur_y - 1;
    if (cy >= rows) cy = rows > 0 ? rows - 1 : 0;
    if (cx >= cols) cx = cols - 1;
    move(cy, cx);
    refresh();
    shown_valid = 1;
    shown_version = con.version;
    shown_x = con.cur_x;
    shown_y = con.cur_y;
    return 1;
}

// ---- keys and waiting -----------------------------------------------------------

// When the keys were last read, on the coarse clock: con_kbhit asks on every
// turn of a streaming loop, and an interval of KEY_LOOK_MS (4 ms) is within
// a tick of the coarse clock, so on the full clock every call would read it.
// On the coarse one the keys are read once a tick (4 ms at the kernel's
// usual 250 Hz).
static int64_t last_pump_ms;

int term_pump() {
    if (!term_active) return 0;
    take_resize();
    last_pump_ms = coarse_clock_ms();
    if (!input_gone && keys_read(STDIN_FILENO)) input_gone = 1;
    if (!shown_valid) term_draw();
    return 1;
}

int term_pump_every(int ms) {
    if (!term_active || !coarse_passed(last_pump_ms, ms)) return 0;
    return term_pump();
}

int term_pump_due() { return term_pump_every(KEY_READ_MS); }

int term_draw_due() {
    if (!term_active || !draw_pending()) return 0;
    if (!key_answer_due() && !coarse_passed(last_draw_coarse, TERM_DRAW_SPAN_MS)) return 0;
    return term_draw();
}

int term_wait(int fd, int ms) { return term_wait_for(fd, POLLIN, ms); }

int term_wait_for(int fd, short events, int ms) {
    if (term_active && draw_pending()) {
        // A draw not yet due ends the wait when it is.
        int64_t left = last_draw_ms + TERM_DRAW_SPAN_MS - clock_ms();
        if (left <= 0 || key_answer_due())
            term_draw();
        else if (ms > left)
            ms = (int)left;
    } else if (term_active && panel_due()) {
        term_draw();
    }
    struct pollfd p[2];
    int n = 0;
    int fd_at = -1, keys_at = -1;
    if (fd >= 0) {
        p[n] = {fd, events, 0};
        fd_at = n++;
    }
    // Bytes the queue has no room for stay in the terminal: waiting on them
    // would wake at once, again and again.
    if (term_active && !input_gone && (con_keys_held() || con_key_room() > 0)) {
        p[n] = {STDIN_FILENO, POLLIN, 0};
        keys_at = n++;
    }
    int decide = term_active ? keys_waiting_ms() : -1;  // a lone Esc, say
    if (decide >= 0 && decide < ms) ms = decide;
    // A signal (a resize, say) cuts the wait short: the caller's loop comes
    // round again at once, and the pump then redraws.
    int r = poll(p, (nfds_t)n, ms);
    if (term_active && (r == 0 || (r > 0 && keys_at >= 0 && p[keys_at].revents))) term_pump();
    if (r <= 0) return 0;
    // Keys go to the queue now, so a caller that is not reading keys (a send
    // waiting for its acknowledgement) does not find the terminal ready again at once.
    return fd_at >= 0 && p[fd_at].revents != 0;
}

// For the host, after the station ended without putting the terminal back
// (killed outright): normal colours, a visible cursor, the keypad back in
// its normal mode, the main screen.
int term_usable(char* why, int size) {
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        snprintf(why, (size_t)size, "standard %s is not a terminal; the station's screen needs one.",
                 isatty(STDIN_FILENO) ? "output" : "input");
        return 0;
    }
    const char* name = getenv("TERM");
    if (!name || !*name) {
        snprintf(why, (size_t)size, "TERM is not set; the station's screen needs a terminal it knows.");
        return 0;
    }
    if (strcmp(name, "dumb") == 0) {
        snprintf(why, (size_t)size, "TERM=dumb cannot place the cursor; the station's screen needs that.");
        return 0;
    }
    int err = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &err) != OK) {
        snprintf(why, (size_t)size, "TERM=%s is unknown here (is TERM right?); the station cannot draw its screen.", name);
        return 0;
    }
    char* cup = tigetstr("cup");
    int can_place = cup != nullptr && cup != (char*)-1;
    del_curterm(cur_term);
    if (!can_place) {
        snprintf(why, (size_t)size, "TERM=%s cannot place the cursor; the station's screen needs that.", name);
        return 0;
    }
    return 1;
}

int term_size(int* cols, int* rows) {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return 0;
    *cols = ws.ws_col;
    *rows = ws.ws_row;
    return 1;
}

int term_recover() {
    if (term_active || !isatty(STDOUT_FILENO)) return 0;
    int err = 0;
    if (setupterm(nullptr, STDOUT_FILENO, &err) != OK) return 0;
    static const char* caps[] = {"sgr0", "cnorm", "rmkx", "rmcup"};
    for (const char* cap : caps) {
        char* s = tigetstr(cap);
        if (s && s != (char*)-1) putp(s);
    }
    fflush(stdout);
    del_curterm(cur_term);
    return 1;
}

}  // namespace korvel
