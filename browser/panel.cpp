// The list panel: a frame on the left of the screen with one entry per row,
// the name in 18 columns and the size, grouped by thousands, or " <DIR> " in
// the next 16 and a space; the highlighted entry sits on brown, the rest on
// blue. A row is always 35 columns: a name too long for its column is cut
// in its middle with a mark (browser/cut.cpp) rather than pushing the size
// column. The frame's edges say what the rows cannot: a list that the scan
// cut at MAX_ENTRIES says so in the bottom edge ("500 of 5,004"), tagged
// entries are counted there with their bytes ("2 tagged, 217 MB"), and a
// name filter shows in the top edge. Without any of these the edges are
// plain lines.
#include <cstdio>
#include <cstring>
#include <string>

#include "browser/browser.h"
#include "platform/console.h"
#include "platform/files.h"
#include "screen/screen.h"

namespace korvel {

char size_text[32];

enum { NAME_COLS = 18, SIZE_COLS = 16, ROW_COLS = NAME_COLS + SIZE_COLS + 1 };
enum { TAGGED_COLOUR = 11 };  // light cyan, beside the others' yellow

int format_size(int64_t n) {
    uint64_t v = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    char digits[24];
    int count = snprintf(digits, sizeof digits, "%llu", (unsigned long long)v);
    char* out = size_text;
    if (n < 0) *out++ = '-';
    for (int i = 0; i < count; i++) {
        if (i > 0 && (count - i) % 3 == 0) *out++ = ',';
        *out++ = digits[i];
    }
    *out = 0;
    return (int)(out - size_text);
}

// Entry `a`'s name left-aligned in `cols` display columns, cut in its
// middle when it is longer; a wide character that the cut would halve gives
// way to a blank, so the row keeps its width.
static int write_name(DirEntry* list, int count, int a, int cols) {
    std::string shown = name_shown(list, count, a, cols);
    con_write(shown.data(), shown.size());
    for (int i = (int)utf8_columns(shown.c_str()); i < cols; i++) con_putch(U' ');
    return 1;
}

// Right-aligned in the bottom edge, one line-drawing character before its
// corner, before the rows are drawn, so the cursor still ends where they do;
// the column it starts at.
static int draw_cut_count(ListView* v) {
    format_size(v->count);
    std::string label = std::string(" ") + size_text + " of ";
    format_size(entry_total);
    label += std::string(size_text) + " ";
    int at = v->left + 36 - 1 - (int)label.size();
    con_goto(at, v->top + v->rows + 1);
    con_printf("%s", label.c_str());
    return at;
}

// Bytes in three figures or fewer and a unit of a thousand times the one
// before: "217 MB", "1.5 GB", "40 bytes".
std::string bytes_short(int64_t n) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (n < 1000) return std::to_string(n < 0 ? 0 : n) + " bytes";
    double v = (double)n;
    int u = 0;
    while (v >= 999.5 && u < 6) {
        v /= 1000;
        u++;
    }
    char text[32];
    snprintf(text, sizeof text, v < 9.95 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return text;
}

// Left in the bottom edge, one line-drawing character after its corner and
// at least one before `end`, where the cut count starts; without the bytes
// when both do not fit.
static int draw_tag_count(ListView* v, int end) {
    int64_t bytes = 0;
    int n = tag_count(&bytes);
    if (n == 0) return 0;
    format_size(n);
    std::string label = std::string(" ") + size_text + " tagged, " + bytes_short(bytes) + " ";
    if (v->left + 2 + (int)label.size() > end - 1) label = std::string(" ") + size_text + " tagged ";
    con_goto(v->left + 2, v->top + v->rows + 1);
    con_printf("%s", label.c_str());
    return 1;
}

// Left in the top edge: the filter the list holds, cut in its middle when
// it is longer than the edge.
static int draw_filter(ListView* v) {
    const char* f = filter_text();
    if (f[0] == 0) return 0;
    std::string shown = utf8_cut(f, 36 - 4 - 10, CUT_MIDDLE);
    con_goto(v->left + 2, v->top);
    con_printf(" filter: %s ", shown.c_str());
    return 1;
}

int draw_list(ListView* v, DirEntry* list) {
    draw_box(v->left, v->top, v->left + 36, v->top + v->rows + 1);
    draw_filter(v);
    int end = entry_total > v->count ? draw_cut_count(v) : v->left + 36;
    draw_tag_count(v, end);
    for (int i = 0; i < v->rows; i++) {
        int a = v->first + i;
        if (a >= v->count || a < 0) break;
        DirEntry* e = &list[a];
        con_goto(v->left + 1, v->top + 1 + i);
        con_background(a == v->selected ? 6 : 1);
        if (e->attrib & ATTR_DIRECTORY)
            snprintf(size_text, sizeof size_text, " <DIR> ");
        else
            format_size(e->size);
        // A size wider than its 16 columns (a petabyte and up) takes its room
        // from the name, so the row still ends inside the frame.
        int size_cols = (int)strlen(size_text);
        if (size_cols < SIZE_COLS) size_cols = SIZE_COLS;
        // A tagged entry in a colour of its own; the others as they always were.
        int tagged = entry_tagged(e);
        if (tagged) con_textcolor(TAGGED_COLOUR);
        write_name(list, v->count, a, ROW_COLS - 1 - size_cols);
        con_printf("%16s ", size_text);
        if (tagged) con_textcolor(14);
    }
    return 1;
}

}  // namespace korvel
