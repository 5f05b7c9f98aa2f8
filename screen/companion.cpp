// The companion panel's content. It keeps the history of the run (texts,
// transfers with their results, refusals, the end) and the transfers under
// way, and builds the lines the panel shows from them, from the current
// directory and from the highlighted entry. Progress costs one store per
// block; the rate is sampled only when the panel is built, which the terminal
// does a few times a second at most while something moves.
#include "screen/companion.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "browser/browser.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"

namespace korvel {

int64_t (*companion_clock)() = clock_ms;
int64_t (*companion_wall)() = wall_ms;

enum { SAMPLES = 32, SAMPLE_EVERY_MS = 200, BAR_COLS = 10, LABEL_COLS = 12, HEADED_FROM_ROWS = 20 };

struct HistoryLine {
    int64_t wall;
    int kind;
    std::string text;  // as the cells show it
};

struct Moving {
    int active;
    int memory;
    std::string name;
    int64_t size, left;
    int64_t start_ms;
    int64_t sample_ms[SAMPLES], sample_done[SAMPLES];
    int samples;  // taken so far; the newest is at (samples - 1) % SAMPLES
    int one_of_many;  // a file of a batch of several: its batch's row counts it
    int64_t base;     // bytes that were there before it started to move: no rate counts them
};

static std::deque<HistoryLine> history;
static Moving moving[2];
static unsigned long version;

// ---- text as cells ------------------------------------------------------------

// Every text the panel and the title show is first made what the grid's cells
// would show (control characters as the PC's glyphs, invalid bytes and C1
// controls as U+FFFD, marks with their character); lengths, cuts and wraps
// count display columns.
static std::string shown(const char* text) { return utf8_shown(text); }
static std::string shown(const std::string& text) { return utf8_shown(text.c_str()); }
static int columns(const std::string& s) { return (int)utf8_columns(s.c_str()); }

static std::string padded(std::string s, int w) {
    for (int c = columns(s); c < w; c++) s += ' ';
    return s;
}

static std::string cut_right(const std::string& s, int w) {
    return w <= 0 ? std::string() : utf8_cut(s.c_str(), (size_t)w, CUT_END);
}

// The end of a path is what tells where you are.
static std::string cut_left(const std::string& s, int w) {
    return w <= 0 ? std::string() : utf8_cut(s.c_str(), (size_t)w, CUT_START);
}

// A row may end at this space: not one after a digit, so a number keeps its
// unit ("12 bytes", "0.4 s").
static int breaks_at(const std::string& s, size_t i) {
    return s[i] == ' ' && i > 0 && !(s[i - 1] >= '0' && s[i - 1] <= '9');
}

// Rows of at most w columns. With `words`, a row ends after the last space
// where it may end; a word longer than a row, and a name, is cut anywhere.
static std::vector<std::string> wrap(const std::string& s, int w, int words = 0) {
    std::vector<std::string> out;
    if (w <= 0) return out;
    size_t at = 0;
    while (columns(s.substr(at)) > w) {
        size_t take = utf8_prefix_cols(s.c_str() + at, (size_t)w);
        if (take == 0) {  // a wide character in a row of one column
            Cell c;
            take = utf8_cell(s.c_str() + at, s.size() - at, &c);
        }
        size_t skip = 0;
        if (words && breaks_at(s, at + take)) {
            skip = 1;  // the row ends just before a space: it is not carried over
        } else if (words) {
            for (size_t i = at + take - 1; i > at; i--)
                if (breaks_at(s, i)) {
                    take = i - at + 1;
                    break;
                }
        }
        out.push_back(s.substr(at, take));
        at += take + skip;
    }
    out.push_back(s.substr(at));
    return out;
}

static std::string grouped(int64_t n) {
    format_size(n);
    return size_text;
}

// "1.2 MB/s"; "-- MB/s" when nothing can be said yet.
static std::string rate_text(double bytes_per_s) {
    char t[32];
    if (bytes_per_s < 0) return "-- MB/s";
    snprintf(t, sizeof t, "%.1f MB/s", bytes_per_s / 1e6);
    return t;
}

// A rate in the unit that shows it: "1.2 MB/s", "3.4 kB/s", "24 bytes/s".
static std::string rate_in_units(double bytes_per_s) {
    char t[32];
    if (bytes_per_s >= 1e6)
        snprintf(t, sizeof t, "%.1f MB/s", bytes_per_s / 1e6);
    else if (bytes_per_s >= 1e3)
        snprintf(t, sizeof t, "%.1f kB/s", bytes_per_s / 1e3);
    else
        snprintf(t, sizeof t, "%.0f bytes/s", bytes_per_s);
    return t;
}

static std::string clock_text(int64_t seconds) {
    char t[32];
    if (seconds >= 3600)
        snprintf(t, sizeof t, "%lld:%02lld:%02lld", (long long)(seconds / 3600), (long long)(seconds / 60 % 60),
                 (long long)(seconds % 60));
    else
        snprintf(t, sizeof t, "%lld:%02lld", (long long)(seconds / 60), (long long)(seconds % 60));
    return t;
}

static std::string time_of_day(int64_t wall) {
    time_t t = (time_t)(wall / 1000);
    struct tm tm;
    char out[16] = "--:--:--";
    if (localtime_r(&t, &tm)) strftime(out, sizeof out, "%H:%M:%S", &tm);
    return out;
}

// ---- what the station reports ---------------------------------------------------

static int add_history(int kind, const std::string& text) {
    history.push_back({companion_wall(), kind, text});
    while (history.size() > HISTORY_MAX) history.pop_front();
    version++;
    return 1;
}

// A text sent reads "→ text", a text received "← text".
int companion_event(int kind, const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = kind == CE_TEXT_SENT ? "\u2192 " : kind == CE_TEXT_RECEIVED ? "\u2190 " : "";
    return add_history(kind, line + shown(text));
}

static std::string moving_name(const Moving& m) { return m.memory ? "memory data" : m.name; }

int companion_start(int dir, const char* name, int64_t size) {
    Moving& m = moving[dir & 1];
    if (m.active) companion_done(dir, "not completed");
    m.active = 1;
    m.memory = name == nullptr;
    m.name = name ? name : "";
    m.size = size > 0 ? size : 0;
    m.left = m.size;
    m.start_ms = companion_clock();
    m.samples = 0;
    m.one_of_many = 0;
    m.base = 0;
    version++;
    return 1;
}

// The same transfer goes on from `held` bytes of `size` (a resumed copy, or
// one that starts again from its first byte): it stays one row and one line
// of history, and its time and rate start now, from what moves now.
int companion_resume(int dir, int64_t size, int64_t held) {
    Moving& m = moving[dir & 1];
    if (!m.active) return 0;
    m.size = size > 0 ? size : 0;
    m.base = held > 0 && held < m.size ? held : held > 0 ? m.size : 0;
    m.left = m.size - m.base;
    m.start_ms = companion_clock();
    m.samples = 0;
    version++;
    return 1;
}

int companion_one_of_many(int dir) {
    moving[dir & 1].one_of_many = 1;
    return 1;
}

int companion_left(int dir, int64_t left) {
    moving[dir & 1].left = left > 0 ? left : 0;
    return 1;
}

int companion_done(int dir, const char* failure) {
    Moving& m = moving[dir & 1];
    if (!m.active) return 0;
    m.active = 0;
    version++;
    const char* verb = dir == MOVE_OUT ? "sent" : "received";
    std::string name = m.memory ? "memory data" : "'" + m.name + "'";
    if (failure) {
        if (failure[0]) companion_event(CE_REFUSED, "%s %s", name.c_str(), failure);
        return 1;
    }
    if (m.one_of_many) return 1;
    // Under a tenth of a second neither the time nor a rate says anything.
    int64_t ms = companion_clock() - m.start_ms;
    char took[64];
    if (ms < 100)
        snprintf(took, sizeof took, "under 0.1 s");
    else if (ms < 60000)
        snprintf(took, sizeof took, "%.1f s", (double)ms / 1000);
    else
        snprintf(took, sizeof took, "%s", clock_text(ms / 1000).c_str());
    // A resumed copy's rate is that of the bytes that moved, and the line says how many did.
    int64_t moved = m.size - m.base;
    std::string rate = ms >= 100 ? ", " + rate_in_units((double)moved * 1000 / (double)ms) : "";
    std::string part = m.base > 0 ? " (" + grouped(moved) + " moved, the rest was there)" : "";
    return companion_event(0, "%s %s, %s %s%s in %s%s", verb, name.c_str(), grouped(m.size).c_str(),
                           m.size == 1 ? "byte" : "bytes", part.c_str(), took, rate.c_str());
}

int companion_reset() {
    history.clear();
    for (Moving& m : moving) m = Moving();
    companion_batch_end(MOVE_OUT);
    companion_batch_end(MOVE_IN);
    companion_clock = clock_ms;
    companion_wall = wall_ms;
    version++;
    return 1;
}

// ---- the rate ------------------------------------------------------------------

static int take_sample(Moving& m, int64_t now) {
    if (m.samples > 0 && now - m.sample_ms[(m.samples - 1) % SAMPLES] < SAMPLE_EVERY_MS) return 0;
    int at = m.samples % SAMPLES;
    m.sample_ms[at] = now;
    m.sample_done[at] = m.size - m.left;
    m.samples++;
    return 1;
}

// Bytes a second since the newest sample at least the window old (the start
// when there is none); -1 while too little time has passed to tell.
static double recent_rate(const Moving& m, int64_t now) {
    int64_t then = m.start_ms, done_then = m.base;
    int kept = m.samples < SAMPLES ? m.samples : SAMPLES;
    for (int i = 0; i < kept; i++) {
        int at = (m.samples - 1 - i) % SAMPLES;
        if (now - m.sample_ms[at] >= RATE_WINDOW_MS) {
            then = m.sample_ms[at];
            done_then = m.sample_done[at];
            break;
        }
    }
    if (now - then < 500) return -1;
    return (double)(m.size - m.left - done_then) * 1000 / (double)(now - then);
}

static int percent(const Moving& m) {
    if (m.size <= 0) return 100;
    return (int)((m.size - m.left) * 100 / m.size);
}

// "→ name ████░░░░░░  42%  1.2 MB/s  0:12 left", in w columns.
static std::string moving_line(int dir, const Moving& m, int64_t now, int w, int name_cols) {
    double rate = recent_rate(m, now);
    std::string left = "--:-- left";
    if (rate > 0) left = clock_text((int64_t)((double)m.left / rate + 0.999)) + " left";
    if (m.left == 0) left = "0:00 left";
    int pct = percent(m);
    char tail[96];
    snprintf(tail, sizeof tail, " %3d%%  %s  %s", pct, rate_text(rate).c_str(), left.c_str());
    std::string bar = " ";
    int filled = pct * BAR_COLS / 100;
    for (int i = 0; i < BAR_COLS; i++) bar += i < filled ? "\u2588" : "\u2591";
    std::string head = dir == MOVE_OUT ? "\u2192 " : "\u2190 ";
    std::string end = tail;
    std::string name = shown(moving_name(m));
    int room = w - (columns(head) + columns(bar) + columns(end));
    if (room < 8) {
        bar.clear();
        room = w - (columns(head) + columns(end));
    }
    if (room < 4) return cut_right(head + name + end, w);
    if (room > name_cols) room = name_cols;
    return head + padded(cut_right(name, room), room) + bar + end;
}

// ---- the lines ---------------------------------------------------------------

struct Item {
    std::string text;
    uint8_t fg, bg;
};

struct Section {
    const char* label;
    std::vector<Item> items;
};

enum { WHITE = 15, YELLOW = 14, RED = 4, GREY = 7, BLUE = 1 };

static Section where_section(int w) {
    Section s{"Where", {}};
    char path[4096];
    std::string where = dir_current(path, sizeof path) ? shown(path) : "(the current directory cannot be read)";
    s.items.push_back({cut_left(where, w), WHITE, BLUE});
    char count[96];
    if (entry_total > entry_count)
        snprintf(count, sizeof count, "%d of %d listed", entry_count, entry_total);
    else
        snprintf(count, sizeof count, "%d %s", entry_count, entry_count == 1 ? "entry" : "entries");
    s.items.push_back({cut_right(count, w), WHITE, BLUE});
    int64_t bytes = 0;
    int tagged = tag_count(&bytes);
    if (tagged > 0) {
        format_size(bytes);
        std::string line = std::to_string(tagged) + " tagged, " + size_text + " bytes in files";
        s.items.push_back({cut_right(line, w), WHITE, BLUE});
    }
    return s;
}

static std::string date_text(uint16_t date, uint16_t time) {
    char t[32];
    snprintf(t, sizeof t, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
             time >> 11, (time >> 5) & 63, (time & 31) * 2);
    return t;
}

static Section highlighted_section(int w, int max_name_lines) {
    Section s{"Highlighted", {}};
    if (view.count <= 0 || view.selected < 0 || view.selected >= entry_count) {
        s.items.push_back({"(nothing)", WHITE, BLUE});
        return s;
    }
    const DirEntry& e = entries[view.selected];
    std::vector<std::string> name = wrap(shown(e.name), w);
    if ((int)name.size() > max_name_lines) {
        name.resize((size_t)(max_name_lines > 0 ? max_name_lines : 1));
        name.back() = cut_right(name.back() + "  ", w);
    }
    for (auto& line : name) s.items.push_back({line, WHITE, BLUE});
    std::string what = e.attrib & ATTR_DIRECTORY ? "<DIR>" : grouped(e.size) + (e.size == 1 ? " byte" : " bytes");
    what += "  " + date_text(e.date, e.time);
    s.items.push_back({cut_right(what, w), WHITE, BLUE});
    return s;
}

struct BatchShown {
    int active;
    int files_done, files;
    int64_t bytes_done, bytes;
    int64_t start_ms;
    int64_t held;  // of bytes_done, what was there already (resumed parts): no rate counts it
};
static BatchShown batch_shown[2];

int companion_batch(int dir, int files_done, int files, int64_t bytes_done, int64_t bytes) {
    BatchShown& b = batch_shown[dir & 1];
    if (!b.active) b.start_ms = companion_clock();
    b.active = 1;
    b.files_done = files_done;
    b.files = files;
    b.bytes_done = bytes_done;
    b.bytes = bytes;
    return 1;
}

int companion_batch_held(int dir, int64_t held) {
    batch_shown[dir & 1].held += held;
    return 1;
}

int companion_batch_end(int dir) {
    batch_shown[dir & 1] = BatchShown();
    return 1;
}

// "→ batch 3 of 10 files, 1,200 of 9,000 bytes, 1.2 MB/s, 0:07 left, F2 stops"
static std::string batch_line(int dir, const BatchShown& b, int64_t now, int w) {
    double seconds = (double)(now - b.start_ms) / 1000.0;
    int64_t moved = b.bytes_done - b.held;
    double rate = seconds > 0.2 && moved > 0 ? (double)moved / seconds : 0;
    char done[32], all[32];
    format_size(b.bytes_done);
    snprintf(done, sizeof done, "%s", size_text);
    format_size(b.bytes);
    snprintf(all, sizeof all, "%s", size_text);
    std::string text = dir == MOVE_OUT ? "\u2192 batch " : "\u2190 batch ";
    // Totals below what is done already are not the batch's (a file grew
    // after it was counted, or the other station said too little): what is
    // done is all that can be said then.
    if (b.files >= 0 && b.bytes >= 0 && b.files_done <= b.files && b.bytes_done <= b.bytes) {
        std::string left = "--:-- left";
        double seconds_left = rate > 0 ? (double)(b.bytes - b.bytes_done) / rate : -1;
        if (seconds_left >= 0 && seconds_left < 1e9) left = clock_text((int64_t)(seconds_left + 0.999)) + " left";
        text += std::to_string(b.files_done) + " of " + std::to_string(b.files) + " files, " + done + " of " + all +
                " bytes, " + rate_text(rate) + ", " + left;
    } else {
        text += std::to_string(b.files_done) + " files, " + done + (dir == MOVE_OUT ? " bytes out, " : " bytes in, ") +
                rate_text(rate);
    }
    return cut_right(text + ", F2 stops", w);
}

static Section moving_section(int w, int64_t now) {
    Section s{"Moving", {}};
    for (int dir = MOVE_OUT; dir <= MOVE_IN; dir++)
        if (batch_shown[dir].active) s.items.push_back({batch_line(dir, batch_shown[dir], now, w), WHITE, BLUE});
    int name_cols = 12;  // the bars of both directions line up
    for (const Moving& m : moving)
        if (m.active && columns(shown(moving_name(m))) > name_cols) name_cols = columns(shown(moving_name(m)));
    for (int dir = MOVE_OUT; dir <= MOVE_IN; dir++) {
        Moving& m = moving[dir];
        if (!m.active) continue;
        take_sample(m, now);
        s.items.push_back({moving_line(dir, m, now, w, name_cols), WHITE, BLUE});
    }
    if (s.items.empty()) s.items.push_back({"(nothing)", WHITE, BLUE});
    return s;
}

// The newest history lines that fit `rows`, oldest first; a long entry wraps
// under its text, and only its end shows when it does not fit whole.
static Section history_section(int w, int rows) {
    Section s{"History", {}};
    std::vector<Item> backwards;
    for (auto it = history.rbegin(); it != history.rend() && (int)backwards.size() < rows; ++it) {
        std::string stamp = time_of_day(it->wall) + " ";
        std::vector<std::string> parts = wrap(it->text, w - columns(stamp), 1);
        uint8_t fg = it->kind == CE_TEXT_RECEIVED ? YELLOW : it->kind == CE_REFUSED ? RED : WHITE;
        uint8_t bg = it->kind == CE_REFUSED ? GREY : BLUE;
        for (size_t i = parts.size(); i-- > 0 && (int)backwards.size() < rows;) {
            std::string lead = i == 0 ? stamp : std::string((size_t)columns(stamp), ' ');
            backwards.push_back({lead + parts[i], fg, bg});
        }
    }
    s.items.assign(backwards.rbegin(), backwards.rend());
    if (s.items.empty() && rows > 0) s.items.push_back({"(nothing yet)", WHITE, BLUE});
    return s;
}

// Made of the same shown text as the cells: a name from the other station
// never reaches the terminal's title with a byte that a terminal acts on.
static std::string title_text() {
    char path[4096];
    std::string title = "KORVEL: ";
    title += dir_current(path, sizeof path) ? shown(path) : "?";
    std::string state;
    for (int dir = MOVE_OUT; dir <= MOVE_IN; dir++) {
        const Moving& m = moving[dir];
        if (!m.active) continue;
        char t[64];
        snprintf(t, sizeof t, " %d%%", percent(m));
        state += std::string(state.empty() ? "" : ",") + (dir == MOVE_OUT ? " sending " : " receiving ") +
                 shown(moving_name(m)) + t;
    }
    return title + (state.empty() ? " idle" : state);
}

// With room, each section has a heading row in yellow; in a short panel the
// label stands in a column left of the section's first row.
int companion_lines(int cols, int rows, std::vector<PanelLine>* lines, std::string* title) {
    int64_t now = companion_clock();
    lines->clear();
    if (title) *title = title_text();
    if (cols <= LABEL_COLS + 8 || rows <= 0) return 0;
    int headed = rows >= HEADED_FROM_ROWS;
    int w = headed ? cols - 1 : cols - LABEL_COLS;
    Section where = where_section(w);
    Section move = moving_section(w, now);
    int fixed = (int)where.items.size() + 1 + (int)move.items.size() + (headed ? 4 : 0);
    int name_rows = rows - fixed - 3;  // leave the history a few rows
    Section high = highlighted_section(w, name_rows > 1 ? name_rows : 1);
    int history_rows = rows - fixed - ((int)high.items.size() - 1);
    Section past = history_section(w, history_rows);
    for (Section* s : {&where, &high, &move, &past}) {
        if (headed) lines->push_back({s->label, YELLOW, BLUE});
        for (size_t i = 0; i < s->items.size(); i++) {
            std::string lead = headed ? " " : padded(i == 0 ? s->label : "", LABEL_COLS);
            lines->push_back({lead + s->items[i].text, s->items[i].fg, s->items[i].bg});
        }
    }
    if ((int)lines->size() > rows) lines->resize((size_t)rows);
    return (int)lines->size();
}

// ---- the panel source ------------------------------------------------------------

static unsigned long panel_version() { return version; }
static int panel_busy() {
    return moving[MOVE_OUT].active || moving[MOVE_IN].active || batch_shown[0].active || batch_shown[1].active;
}

int companion_attach() {
    static const PanelSource source = {panel_version, panel_busy, companion_lines};
    return term_panel(&source);
}

}  // namespace korvel
