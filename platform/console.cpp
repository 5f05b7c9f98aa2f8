// The console grid and its rules. Positions given to the con_ calls are
// relative to the output window, as on the DOS console; the grid itself is
// kept in screen positions. Text is UTF-8: one cell per character, and a
// character that a terminal draws two columns wide takes two cells, the
// second a continuation (WIDE_TAIL); a combining mark joins the cell of the
// character before it, as a terminal draws it (a cell keeps CELL_MARKS of
// them); a mark with no character before it, another character of no width
// (the invisible format and direction controls among them), or one the
// terminal cannot show, shows as U+FFFD. A pair is never left half: writing
// over either half blanks the other.
#include "platform/console.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <string>
#include <vector>

#include "platform/key_codes.h"
#include "platform/terminal.h"

namespace korvel {

Console con;

static const char32_t REPLACEMENT = 0xFFFD;

// The glyphs the PC shows for the control codes, so that a stray control
// character in a name or a message never moves the terminal's cursor.
static const char32_t control_glyphs[32] = {
    U' ',    U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC'};

// Width of ch in terminal columns under a UTF-8 locale, whatever locale the
// program itself runs in.
static int char_columns(char32_t ch) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (!utf8) return 1;
    locale_t old = uselocale(utf8);
    int w = wcwidth((wchar_t)ch);
    uselocale(old);
    return w;
}

// The characters of no width that are not combining marks: invisible format
// and direction controls. Drawn as themselves they would change what a
// terminal shows without taking a cell.
static const char32_t format_chars[][2] = {
    {0x061C, 0x061C}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},  {0x2060, 0x206F},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

int char_is_mark(char32_t ch) {
    if (ch < 0x300 || ch > 0x10FFFF) return 0;
    for (const auto& r : format_chars)
        if (ch >= r[0] && ch <= r[1]) return 0;
    return char_columns(ch) == 0;
}

char32_t cell_glyph(char32_t ch) {
    if (ch < 32) return control_glyphs[ch];
    if (ch < 127) return ch;
    if (ch == 127) return U'\u2302';
    if (ch < 0xA0 || ch > 0x10FFFF) return REPLACEMENT;
    int w = char_columns(ch);
    return w == 1 || w == 2 ? ch : REPLACEMENT;
}

// No character below U+1100 is two columns wide.
int glyph_columns(char32_t glyph) {
    if (glyph < 0x1100 || glyph == WIDE_TAIL) return 1;
    return char_columns(glyph) == 2 ? 2 : 1;
}

static int clear_marks(Cell& c) {
    memset(c.marks, 0, sizeof c.marks);
    return 1;
}

// Blanks what is left of a wide pair that a change to columns left..right
// of the row cut in two.
static int mend_row(int row, int left, int right) {
    Cell* r = con.cells[row - 1];
    int from = left > 1 ? left - 1 : 1;
    int to = right < SCREEN_COLS ? right + 1 : SCREEN_COLS;
    for (int x = from; x <= to; x++) {
        Cell& c = r[x - 1];
        if (c.ch == WIDE_TAIL) {
            if (x == 1 || glyph_columns(r[x - 2].ch) != 2) c.ch = U' ', clear_marks(c);
        } else if (glyph_columns(c.ch) == 2) {
            if (x == SCREEN_COLS || r[x].ch != WIDE_TAIL) c.ch = U' ', clear_marks(c);
        }
    }
    return 1;
}

static int blank_row(int row, int left, int right) {
    for (int x = left; x <= right; x++) {
        Cell& c = con.cells[row - 1][x - 1];
        c.ch = U' ';
        clear_marks(c);
        c.fg = (uint8_t)con.fg;
        c.bg = (uint8_t)con.bg;
    }
    return mend_row(row, left, right);
}

int con_reset() {
    con.fg = 7;
    con.bg = 0;
    con.win_left = 1;
    con.win_top = 1;
    con.win_right = SCREEN_COLS;
    con.win_bottom = SCREEN_ROWS;
    for (int y = 1; y <= SCREEN_ROWS; y++) blank_row(y, 1, SCREEN_COLS);
    con.cur_x = 1;
    con.cur_y = 1;
    con.version++;
    return 1;
}

static struct ConsoleInit {
    ConsoleInit() { con_reset(); }
} console_init;

int con_window(int left, int top, int right, int bottom) {
    if (left < 1 || top < 1 || right > SCREEN_COLS || bottom > SCREEN_ROWS) return 0;
    if (right < left || bottom < top) return 0;
    con.win_left = left;
    con.win_top = top;
    con.win_right = right;
    con.win_bottom = bottom;
    con.cur_x = left;
    con.cur_y = top;
    return 1;
}

int con_clear() {
    for (int y = con.win_top; y <= con.win_bottom; y++)
        blank_row(y, con.win_left, con.win_right);
    con.cur_x = con.win_left;
    con.cur_y = con.win_top;
    con.version++;
    return 1;
}

int con_goto(int x, int y) {
    int sx = con.win_left + x - 1;
    int sy = con.win_top + y - 1;
    if (x < 1 || y < 1 || sx > con.win_right || sy > con.win_bottom) return 0;
    con.cur_x = sx;
    con.cur_y = sy;
    return 1;
}

int con_where_x() { return con.cur_x - con.win_left + 1; }
int con_where_y() { return con.cur_y - con.win_top + 1; }

int con_textcolor(int colour) {
    con.fg = colour & 15;
    return 1;
}

int con_background(int colour) {
    con.bg = colour & 7;
    return 1;
}

static int scroll_window() {
    for (int y = con.win_top; y < con.win_bottom; y++)
        memmove(&con.cells[y - 1][con.win_left - 1], &con.cells[y][con.win_left - 1],
                sizeof(Cell) * (size_t)(con.win_right - con.win_left + 1));
    for (int y = con.win_top; y < con.win_bottom; y++) mend_row(y, con.win_left, con.win_right);
    blank_row(con.win_bottom, con.win_left, con.win_right);
    return 1;
}

static int set_cell(int x, int y, char32_t glyph) {
    Cell& c = con.cells[y - 1][x - 1];
    c.ch = glyph;
    clear_marks(c);
    c.fg = (uint8_t)con.fg;
    c.bg = (uint8_t)con.bg;
    return 1;
}

// The cursor moves on: after the window's last column to the next row,
// scrolling the window at its bottom.
static int advance() {
    con.cur_x++;
    if (con.cur_x <= con.win_right) return 1;
    con.cur_x = con.win_left;
    con.cur_y++;
    if (con.cur_y > con.win_bottom) {
        scroll_window();
        con.cur_y = con.win_bottom;
    }
    return 1;
}

// A mark joins the character in column x of row y (the first half of a wide
// one); one too many for the cell is left out.
static int add_mark(int x, int y, char32_t mark) {
    Cell* c = &con.cells[y - 1][x - 1];
    if (c->ch == WIDE_TAIL && x > 1) c--;
    for (char32_t& m : c->marks)
        if (m == 0) {
            m = mark;
            break;
        }
    con.version++;
    return 1;
}

// A wide character that does not fit before the window's edge goes to the
// next row, as a terminal puts it, with the last column left blank. Its
// marks go into its cell before the cursor moves on, which may scroll it.
static int put_cluster(char32_t glyph, const char32_t* marks, int mark_count) {
    int w = glyph_columns(glyph);
    if (w == 2 && con.win_left == con.win_right) glyph = REPLACEMENT, w = 1;
    if (w == 2 && con.cur_x == con.win_right) {
        set_cell(con.cur_x, con.cur_y, U' ');
        mend_row(con.cur_y, con.cur_x, con.cur_x);
        advance();
    }
    int x = con.cur_x, y = con.cur_y;
    set_cell(x, y, glyph);
    for (int i = 0; i < mark_count && i < CELL_MARKS; i++) con.cells[y - 1][x - 1].marks[i] = marks[i];
    if (w == 2) set_cell(x + 1, y, WIDE_TAIL);
    mend_row(y, x, x + w - 1);
    for (int i = 0; i < w; i++) advance();
    con.version++;
    return 1;
}

// A mark joins the character before the cursor on its row, when the window
// has one there.
int con_putch(char32_t ch) {
    if (!char_is_mark(ch)) return put_cluster(cell_glyph(ch), nullptr, 0);
    if (con.cur_x > con.win_left) return add_mark(con.cur_x - 1, con.cur_y, ch);
    return put_cluster(REPLACEMENT, nullptr, 0);
}

int utf8_lead_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

int utf8_decode(const unsigned char* s, size_t len, char32_t* out) {
    unsigned char b = s[0];
    if (b < 0x80) {
        *out = b;
        return 1;
    }
    int need;
    char32_t cp;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07, min = 0x10000;
    } else {
        *out = REPLACEMENT;
        return 1;
    }
    if ((size_t)need >= len) {
        *out = REPLACEMENT;
        return 1;
    }
    for (int i = 1; i <= need; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            *out = REPLACEMENT;
            return 1;
        }
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *out = REPLACEMENT;
        return 1;
    }
    *out = cp;
    return need + 1;
}

int utf8_encode(char32_t ch, unsigned char* out) {
    if (ch < 0x80) {
        out[0] = (unsigned char)ch;
        return 1;
    }
    if (ch < 0x800) {
        out[0] = (unsigned char)(0xC0 | (ch >> 6));
        out[1] = (unsigned char)(0x80 | (ch & 0x3F));
        return 2;
    }
    if (ch < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (ch >> 12));
        out[1] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (ch & 0x3F));
        return 3;
    }
    out[0] = (unsigned char)(0xF0 | (ch >> 18));
    out[1] = (unsigned char)(0x80 | ((ch >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((ch >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (ch & 0x3F));
    return 4;
}

// One cell's worth of a text: a character and the marks that join it.
struct Cluster {
    size_t bytes;  // the bytes they take in the text
    char32_t glyph;
    int cols;
    char32_t marks[CELL_MARKS];
    int mark_count;  // marks kept, at most CELL_MARKS
};

static size_t next_cluster(const unsigned char* s, size_t len, Cluster* c) {
    char32_t ch;
    size_t at = (size_t)utf8_decode(s, len, &ch);
    c->glyph = cell_glyph(ch);  // a mark with nothing before it: U+FFFD
    c->cols = glyph_columns(c->glyph);
    c->mark_count = 0;
    while (at < len) {
        char32_t mark;
        int used = utf8_decode(s + at, len - at, &mark);
        if (!char_is_mark(mark)) break;
        if (c->mark_count < CELL_MARKS) c->marks[c->mark_count++] = mark;
        at += (size_t)used;
    }
    c->bytes = at;
    return at;
}

size_t utf8_cell(const char* s, size_t len, Cell* cell) {
    Cluster c;
    next_cluster((const unsigned char*)s, len, &c);
    cell->ch = c.glyph;
    memset(cell->marks, 0, sizeof cell->marks);
    for (int i = 0; i < c.mark_count; i++) cell->marks[i] = c.marks[i];
    return c.bytes;
}

size_t utf8_columns(const char* s) {
    size_t cols = 0, len = strlen(s);
    Cluster c;
    for (size_t at = 0; at < len; at += c.bytes) {
        next_cluster((const unsigned char*)s + at, len - at, &c);
        cols += (size_t)c.cols;
    }
    return cols;
}

size_t utf8_prefix_cols(const char* s, size_t cols) {
    size_t len = strlen(s);
    size_t at = 0;
    Cluster c;
    while (at < len) {
        next_cluster((const unsigned char*)s + at, len - at, &c);
        if ((size_t)c.cols > cols) break;
        cols -= (size_t)c.cols;
        at += c.bytes;
    }
    return at;
}

size_t utf8_suffix_cols(const char* s, size_t cols) {
    size_t len = strlen(s);
    std::vector<size_t> starts;
    std::vector<int> widths;
    Cluster c;
    for (size_t at = 0; at < len; at += c.bytes) {
        next_cluster((const unsigned char*)s + at, len - at, &c);
        starts.push_back(at);
        widths.push_back(c.cols);
    }
    size_t from = len;
    for (size_t i = starts.size(); i-- > 0;) {
        if ((size_t)widths[i] > cols) break;
        cols -= (size_t)widths[i];
        from = starts[i];
    }
    return from;
}

std::string utf8_cut(const char* s, size_t cols, int where) {
    if (utf8_columns(s) <= cols) return s;
    if (cols == 0) return "";
    static const char MARK[] = "\u2026";
    size_t room = cols - 1;
    size_t tail = where == CUT_END ? 0 : where == CUT_START ? room : room / 2;
    std::string out(s, utf8_prefix_cols(s, room - tail));
    out += MARK;
    if (tail > 0) out += s + utf8_suffix_cols(s, tail);
    return out;
}

// fmt with the name written in for its first `times` %s.
static std::string fmt_with_name(const char* fmt, const std::string& name, int times) {
    std::string escaped;
    for (char c : name) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    std::string out;
    for (const char* p = fmt; *p;) {
        if (p[0] == '%' && p[1] == 's' && times > 0) {
            out += escaped;
            times--;
            p += 2;
        } else if (p[0] == '%' && p[1] == '%') {
            out += "%%";
            p += 2;
        } else {
            out += *p++;
        }
    }
    return out;
}

static std::string vformat(const std::string& fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt.c_str(), again);
    va_end(again);
    if (n < 0) return "";
    std::string out((size_t)n + 1, '\0');
    vsnprintf(&out[0], out.size(), fmt.c_str(), ap);
    out.resize((size_t)n);
    return out;
}

std::string vtext_naming(size_t cols, const char* name, int times, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    std::string text = vformat(fmt_with_name(fmt, name, times), again);
    va_end(again);
    size_t used = utf8_columns(text.c_str()), name_cols = utf8_columns(name);
    if (used <= cols || times < 1 || name_cols <= NAME_MIN_COLS) return text;
    size_t cut = (used - cols + (size_t)times - 1) / (size_t)times;
    size_t room = name_cols > cut + NAME_MIN_COLS ? name_cols - cut : (size_t)NAME_MIN_COLS;
    return vformat(fmt_with_name(fmt, utf8_cut(name, room, CUT_MIDDLE), times), ap);
}

std::string text_naming(size_t cols, const char* name, int times, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = vtext_naming(cols, name, times, fmt, ap);
    va_end(ap);
    return text;
}

std::string utf8_shown(const char* s) {
    std::string out;
    size_t len = strlen(s);
    Cluster c;
    unsigned char b[4];
    for (size_t at = 0; at < len; at += c.bytes) {
        next_cluster((const unsigned char*)s + at, len - at, &c);
        out.append((const char*)b, (size_t)utf8_encode(c.glyph, b));
        for (int i = 0; i < c.mark_count; i++) out.append((const char*)b, (size_t)utf8_encode(c.marks[i], b));
    }
    return out;
}

int con_write(const char* utf8, size_t len) {
    const unsigned char* p = (const unsigned char*)utf8;
    Cluster c;
    for (size_t at = 0; at < len; at += c.bytes) {
        next_cluster(p + at, len - at, &c);
        put_cluster(c.glyph, c.marks, c.mark_count);
    }
    return 1;
}

// printf into a string for the conversions the station uses (%s, %d, %ld,
// %%), except that the width and precision of %s count display columns
// rather than bytes, so padded columns line up whatever the text; a wide
// character that would pass the precision is left out whole. A mark that
// begins the text has no character of that text to join: it is U+FFFD here,
// as it was measured, rather than joining what comes before.
static std::string format_text(const char* fmt, va_list ap) {
    std::string out;
    const char* p = fmt;
    while (*p) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        int left = 0;
        while (*p == '-' || *p == '0' || *p == '+' || *p == ' ' || *p == '#') {
            if (*p == '-') left = 1;
            p++;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int precision = -1;
        if (*p == '.') {
            p++;
            precision = 0;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        int is_long = *p == 'l';
        if (is_long) p++;
        char conv = *p ? *p++ : 0;
        std::string conversion(start, (size_t)(p - start));
        char num[64];
        switch (conv) {
            case 's': {
                const char* s = va_arg(ap, const char*);
                if (!s) s = "(null)";
                std::string whole(s);
                char32_t first;
                if (!whole.empty()) {
                    int used = utf8_decode((const unsigned char*)s, whole.size(), &first);
                    if (char_is_mark(first)) whole.replace(0, (size_t)used, "\uFFFD");
                }
                size_t bytes = whole.size();
                if (precision >= 0) bytes = utf8_prefix_cols(whole.c_str(), (size_t)precision);
                std::string text(whole, 0, bytes);
                size_t chars = utf8_columns(text.c_str());
                std::string pad(chars < (size_t)width ? (size_t)width - chars : 0, ' ');
                out += left ? text + pad : pad + text;
                break;
            }
            case 'd':
                if (is_long)
                    snprintf(num, sizeof num, conversion.c_str(), va_arg(ap, long));
                else
                    snprintf(num, sizeof num, conversion.c_str(), va_arg(ap, int));
                out += num;
                break;
            default:
                out += conversion;
                break;
        }
    }
    return out;
}

int con_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_text(fmt, ap);
    va_end(ap);
    con_write(text.data(), text.size());
    return (int)text.size();
}

// Teletype output: the character goes to the cursor's cell and keeps that
// cell's colours; it wraps and scrolls over the whole screen, not the window.
static int teletype(char32_t ch) {
    if (ch == '\n' || ch == '\r') {
        con.cur_x = 1;
        if (ch == '\r') return 1;
    } else if (char_is_mark(ch) && con.cur_x > 1) {
        return add_mark(con.cur_x - 1, con.cur_y, ch);
    } else {
        Cell& c = con.cells[con.cur_y - 1][con.cur_x - 1];
        c.ch = cell_glyph(ch);
        clear_marks(c);
        if (glyph_columns(c.ch) == 2) c.ch = REPLACEMENT;  // one cell a character here
        mend_row(con.cur_y, con.cur_x, con.cur_x);
        con.cur_x++;
        if (con.cur_x <= SCREEN_COLS) {
            con.version++;
            return 1;
        }
        con.cur_x = 1;
    }
    con.cur_y++;
    if (con.cur_y > SCREEN_ROWS) {
        int l = con.win_left, t = con.win_top, r = con.win_right, b = con.win_bottom;
        con.win_left = 1, con.win_top = 1, con.win_right = SCREEN_COLS, con.win_bottom = SCREEN_ROWS;
        scroll_window();
        con.win_left = l, con.win_top = t, con.win_right = r, con.win_bottom = b;
        con.cur_y = SCREEN_ROWS;
    }
    con.version++;
    return 1;
}

int con_stdout(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string text = format_text(fmt, ap);
    va_end(ap);
    if (!con.screen_up) {
        fwrite(text.data(), 1, text.size(), stdout);
        fflush(stdout);
        return (int)text.size();
    }
    const unsigned char* p = (const unsigned char*)text.data();
    size_t len = text.size();
    while (len > 0) {
        char32_t cp;
        int used = utf8_decode(p, len, &cp);
        teletype(cp);
        p += used;
        len -= (size_t)used;
    }
    return (int)text.size();
}

// The key queue: whole keystrokes, each served as its bytes one after the
// other (an extended key as 0 and its scan code). While a transfer holds the
// keys it keeps at most HELD_KEYS of them, as the PC's keyboard buffer did;
// Esc is always kept, so it is found whatever came before it.
enum { KEY_QUEUE = 256, HELD_KEYS = 15, KEY_LOOK_MS = 4 };
struct QueuedKey {
    unsigned char n;
    unsigned char bytes[4];
};
static QueuedKey key_queue[KEY_QUEUE];
static int key_head, key_count;
static int key_served;  // bytes of the head keystroke already read
static int keys_held;
static int escs_queued;
static unsigned keys_taken;

static int is_esc(const QueuedKey& k) { return k.n == 1 && k.bytes[0] == KEY_ESC; }

int con_key_room() {
    int room = KEY_QUEUE - key_count;
    if (keys_held && room > HELD_KEYS - key_count) room = HELD_KEYS - key_count;
    return room > 0 ? room : 0;
}

int con_queue_keystroke(const unsigned char* bytes, int n) {
    if (n < 1 || n > 4) return 0;
    int esc = n == 1 && bytes[0] == KEY_ESC;
    if (con_key_room() == 0 && !(esc && key_count < KEY_QUEUE)) return 0;
    QueuedKey& k = key_queue[(key_head + key_count) % KEY_QUEUE];
    k.n = (unsigned char)n;
    memcpy(k.bytes, bytes, (size_t)n);
    key_count++;
    escs_queued += esc;
    return 1;
}

int con_push_key(int dos_key) {
    unsigned char bytes[2];
    if (dos_key >= KEY_EXTENDED && dos_key <= KEY_EXTENDED + 255) {
        bytes[0] = 0;
        bytes[1] = (unsigned char)(dos_key - KEY_EXTENDED);
        return con_queue_keystroke(bytes, 2);
    }
    if (dos_key <= 0 || dos_key > 255) return 0;
    bytes[0] = (unsigned char)dos_key;
    return con_queue_keystroke(bytes, 1);
}

int con_flush_keys() {
    key_head = key_count = key_served = escs_queued = 0;
    return 1;
}

int con_hold_keys(int on) {
    keys_held = on;
    return 1;
}

int con_keys_held() { return keys_held; }

int con_esc_queued() { return escs_queued > 0; }

unsigned con_keys_taken() { return keys_taken; }

int con_keys_queued() { return key_count; }

// A key that comes while the station waits is queued by the wait itself; one
// that comes while messages stream in is seen within KEY_LOOK_MS.
int con_kbhit() {
    if (key_count == 0 && term_active) term_pump_every(KEY_LOOK_MS);
    return key_count > 0;
}

int con_getch() {
    while (key_count == 0) {
        if (!term_active) return -1;
        term_wait(-1, 100);
        term_pump();
    }
    QueuedKey& k = key_queue[key_head];
    int v = k.bytes[key_served++];
    if (key_served == k.n) {
        escs_queued -= is_esc(k);
        key_served = 0;
        key_head = (key_head + 1) % KEY_QUEUE;
        key_count--;
        keys_taken++;
    }
    return v;
}

}  // namespace korvel
