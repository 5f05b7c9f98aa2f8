// Names too long for the list's name column. A name is cut in its middle,
// keeping its start and its end, because the names of one directory that
// are long enough to be cut mostly share their start (IMG_2023..., a
// project's prefix) and differ near their end: a counter, a time, the
// extension. The end kept holds the extension and the characters before it,
// and, when another long name of the list ends the same way, as much more as
// it takes for the two to show apart.
#include <cstring>
#include <string>

#include "browser/browser.h"
#include "platform/console.h"

namespace korvel {

enum {
    CUT_HEAD_MIN = 3,  // columns of a cut name's start that are always kept
    CUT_BEFORE_EXT = 4,  // characters before the extension that stay with it
};

std::string name_cut(const char* name, int cols, int tail) {
    if (cols <= 0) return "";
    if ((int)utf8_columns(name) <= cols) return name;
    int room = cols - 1;  // the mark takes a column
    if (tail > room) tail = room;
    if (tail < 0) tail = 0;
    const char* end = name + utf8_suffix_cols(name, (size_t)tail);
    // A wide character that would not fit whole at the end's edge gives its
    // column to the start, so the cut is a column short at most once.
    int head = room - (int)utf8_columns(end);
    std::string out(name, utf8_prefix_cols(name, (size_t)head));
    out += "\u2026";
    out += end;
    return out;
}

// The extension with the characters before it, or half the room, whichever
// is more, as long as the start keeps its few columns.
int name_tail_cols(const char* name, int cols) {
    int room = cols - 1;
    int tail = room - room / 2;
    const char* dot = strrchr(name, '.');
    if (dot && dot != name) {
        int want = (int)utf8_columns(dot) + CUT_BEFORE_EXT;
        if (want > tail && want <= room - CUT_HEAD_MIN) tail = want;
    }
    int most = room - CUT_HEAD_MIN;
    if (most < 1) return room - room / 2;  // a column too narrow to keep a start
    return tail > most ? most : tail;
}

// Columns of the end of `a` that it shares with `b`, and one character more:
// the least end of `a` that tells it from `b`.
static int apart_cols(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b), same = 0;
    while (same < la && same < lb && a[la - 1 - same] == b[lb - 1 - same]) same++;
    if (same == la) return (int)utf8_columns(a);
    size_t at = la - same - 1;
    while (at > 0 && ((unsigned char)a[at] & 0xC0) == 0x80) at--;  // the whole character that differs
    return (int)utf8_columns(a + at);
}

std::string name_shown(const DirEntry* list, int count, int index, int cols) {
    const char* name = list[index].name;
    if ((int)utf8_columns(name) <= cols) return name;
    int tail = name_tail_cols(name, cols);
    int most = cols - 1 - CUT_HEAD_MIN;
    for (int j = 0; j < count && tail < most; j++) {
        if (j == index || (int)utf8_columns(list[j].name) <= cols) continue;
        int need = apart_cols(name, list[j].name);
        if (need > tail) tail = need < most ? need : most;
    }
    return name_cut(name, cols, tail);
}

}  // namespace korvel
