// The list panel: a frame on the left of the screen with one entry per row,
// the name in 18 columns and the size, grouped by thousands, or " <DIR> " in
// the next 16 and a space; the highlighted entry sits on brown, the rest on
// blue. A row is always 35 columns: a name too long for its column is cut
// in its middle with a mark (browser/cut.cpp) rather than pushing the size
// column. The frame's edges say what the rows cannot: a list that the scan
// cut at MAX_ENTRIES says so in the bottom edge ("500 of 5,004"), tagged
// entries are counted there with their bytes ("2 tagged, 217 MB"), and a
// name filter shows in the top edge. Without any of these the edges are
// plain lines. The keys that move the highlight or enter a directory act on
// the browser's list and show what they did here.
#include <cstdio>
#include <cstring>
#include <string>

#include "browser/browser.h"
#include "platform/console.h"
#include "platform/files.h"
#include "screen/screen.h"

namespace korvel {

enum { NAME_COLS = 18, SIZE_COLS = 16, ROW_COLS = NAME_COLS + SIZE_COLS + 1 };
enum { TAGGED_COLOUR = 11 };  // light cyan, beside the others' yellow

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

int move_selection(int key) {
    if (!list_move(key)) return 0;
    draw_list(&view, entries);
    return 1;
}

// The list as it is after the change, or as it was when the directory could
// not be entered or read, and then the status field says why, with the
// reason the system gave.
int enter_directory(DirEntry* entry) {
    char name[sizeof entry->name];  // the scan rewrites the entry
    memcpy(name, entry->name, sizeof name);
    int why = 0;
    int how = list_enter(name, &why);
    draw_screen();
    if (how != LIST_ENTERED) {
        const char* fmt = how == LIST_NOT_READ ? "Cannot read '%s': %s" : "Cannot enter '%s': %s";
        std::string text = text_naming(STATUS_TEXT_COLS, name, 1, fmt, strerror(why));
        show_status(text.c_str());
    }
    return 1;
}

}  // namespace korvel
