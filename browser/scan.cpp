// The current directory as a list: `entries` grows by exactly one record per
// match of the directory search, up to MAX_ENTRIES, and `view` says which
// entries the panel shows and which one is highlighted. The list is reread
// whole each time; between two rereads only the view's `first` and
// `selected` move.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser/browser.h"
#include "platform/key_codes.h"
#include "platform/files.h"

namespace korvel {

DirEntry* entries;
int entry_count;
int entry_total;
ListView view;

int entries_init() {
    entries = (DirEntry*)malloc(100);
    entry_count = 0;
    return entries != nullptr;
}

// One more record at the end of the list. When the array cannot grow, the
// entries read so far stay as they are and the scan ends there.
static int add_entry(const FindData* found) {
    DirEntry* grown = (DirEntry*)realloc(entries, (size_t)(entry_count + 1) * sizeof(DirEntry));
    if (!grown) return 0;
    entries = grown;
    DirEntry* e = &entries[entry_count];
    memcpy(e->name, found->name, sizeof e->name);
    e->name[sizeof e->name - 1] = 0;
    e->size = found->size;
    e->date = found->date;
    e->time = found->time;
    e->attrib = found->attrib;
    entry_count++;
    return 1;
}

int scan_directory() {
    dir_leave_removed();  // a directory removed meanwhile lists nothing, not even the way out
    entry_count = 0;
    entry_total = 0;
    FindData found;
    int more = find_first("*.*", 0x37, &found);
    // Past the list's limit the search goes on only to count what is not
    // listed; a name the filter leaves out is neither listed nor counted.
    while (more) {
        if (!filter_matches(found.name)) {
            more = find_next(&found);
            continue;
        }
        if (entry_count < MAX_ENTRIES && !add_entry(&found)) break;
        entry_total++;
        more = find_next(&found);
    }
    view.first = 0;
    view.rows = 18;
    view.left = 2;
    view.top = 2;
    view.selected = 0;
    view.count = entry_count;
    return entry_count;
}

static int is_navigation(int key) {
    return key == KEY_UP || key == KEY_DOWN || key == KEY_PGUP || key == KEY_PGDN || key == KEY_HOME ||
           key == KEY_END;
}

int list_move(int key) {
    if (key == KEY_HOME) view.selected = 0;
    if (key == KEY_END) view.selected = view.count - 1;
    if (key == KEY_UP) view.selected -= 1;
    if (key == KEY_DOWN) view.selected += 1;
    if (key == KEY_PGUP) view.selected -= view.rows - 1;
    if (key == KEY_PGDN) view.selected += view.rows - 1;
    // Every key puts the selection back into range; an empty list ends at -1.
    if (view.selected < 0) view.selected = 0;
    if (view.selected >= view.count) view.selected = view.count - 1;
    if (view.selected < view.first) view.first = view.selected;
    if (view.selected - view.first >= view.rows) view.first = view.selected - view.rows + 1;
    return is_navigation(key);
}

// A change that fails (the directory has gone since it was listed) leaves the
// current directory as it was; it is reread all the same. A directory that
// can be entered but not read would list nothing, not even "..", and leave
// the user no way back, so the list goes back to where it was. Either way
// `why` is the reason the system gave.
int list_enter(const char* name, int* why) {
    char before[4096];
    int have_before = dir_current(before, sizeof before);
    int changed = dir_change(name);
    *why = errno;
    std::string filter_before = filter_text();
    if (changed) filter_set("");  // a filter was typed for the names of the directory left
    scan_directory();
    int unreadable = changed && entry_count == 0 && have_before;
    if (changed && !unreadable) tag_clear();  // tags belong to the directory they were set in
    if (unreadable) {
        *why = errno;  // the directory search found nothing, not even "."
        dir_change(before);
        filter_set(filter_before.c_str());
        scan_directory();
    }
    if (!changed) return LIST_NOT_ENTERED;
    return unreadable ? LIST_NOT_READ : LIST_ENTERED;
}

}  // namespace korvel
