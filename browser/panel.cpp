// The list panel: a frame on the left of the screen with one entry per row,
// the name in 18 columns and the size, grouped by thousands, or " <DIR> " in
// the next 16 and a space; the highlighted entry sits on brown, the rest on
// blue. A row is always 35 columns: a name too long for its column is cut
// with a mark rather than pushing the size column. A list that the scan cut
// at MAX_ENTRIES says so in the frame's bottom edge ("500 of 5,004"); a whole
// list leaves the edge as it is.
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

// The name left-aligned in `cols` display columns, cut to cols - 1 columns
// and the mark "…" when it is longer; a wide character that the cut would
// halve gives way to a blank, so the row keeps its width.
static int write_name(const char* name, int cols) {
    std::string shown = utf8_cut(name, (size_t)cols, CUT_END);
    con_write(shown.data(), shown.size());
    for (int i = (int)utf8_columns(shown.c_str()); i < cols; i++) con_putch(U' ');
    return 1;
}

// Right-aligned in the bottom edge, one line-drawing character before its
// corner, before the rows are drawn, so the cursor still ends where they do.
static int draw_cut_count(ListView* v) {
    format_size(v->count);
    std::string label = std::string(" ") + size_text + " of ";
    format_size(entry_total);
    label += std::string(size_text) + " ";
    con_goto(v->left + 36 - 1 - (int)label.size(), v->top + v->rows + 1);
    con_printf("%s", label.c_str());
    return 1;
}

int draw_list(ListView* v, DirEntry* list) {
    draw_box(v->left, v->top, v->left + 36, v->top + v->rows + 1);
    if (entry_total > v->count) draw_cut_count(v);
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
        write_name(e->name, ROW_COLS - 1 - size_cols);
        con_printf("%16s ", size_text);
        if (tagged) con_textcolor(14);
    }
    return 1;
}

}  // namespace korvel
