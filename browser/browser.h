// The local disk browser, as data: the current directory read into `entries`,
// the view of it that the list panel shows (screen/list.cpp draws it), the
// highlight's moves, tags, the name filter, and the texts of names and sizes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

enum { MAX_ENTRIES = 500 };

struct DirEntry {
    char name[256];  // a Linux name of up to 255 bytes
    int64_t size;    // wide enough for any file the list shows
    uint16_t date;   // DOS packed date of the last write
    uint16_t time;   // DOS packed time of the last write
    uint8_t attrib;  // DOS attribute byte; 0x10 marks a directory
};

struct ListView {
    int first;     // entry shown on the panel's first row
    int rows;      // rows of entries the panel shows
    int left;      // screen column of the frame's left edge
    int top;       // screen row of the frame's top edge
    int selected;  // the highlighted entry
    int count;     // copy of entry_count
};

extern DirEntry* entries;
extern int entry_count;
extern int entry_total;  // entries the last scan found, listed or not
extern ListView view;
extern char size_text[32];

int entries_init();  // the first, 100-byte allocation of the list
int scan_directory();
// The highlight moved by Up, Down, PgUp, PgDn, Home (first entry) or End
// (last entry), and kept in range whatever the key; 1 when the key was one
// of these.
int list_move(int key);
// Into directory `name` (a copy: the scan rewrites `entries`) and reread;
// one of these, with the system's reason in `why` when it is not entered.
enum { LIST_ENTERED = 0, LIST_NOT_ENTERED = 1, LIST_NOT_READ = 2 };
int list_enter(const char* name, int* why);

// Sizes in words (browser/sizes.cpp): grouped by thousands into size_text.
int format_size(int64_t n);
std::string bytes_short(int64_t n);  // "217 MB": the tag count's bytes

// Tags (browser/tags.cpp): by name, kept over a reread, dropped with the directory.
int entry_tagged(const DirEntry* e);
int tag_toggle(int index);  // 0 for "." and ".."
int tag_all();
int tag_clear();
int tag_count(int64_t* bytes);  // listed entries tagged, and the bytes of the files among them
std::vector<std::string> tagged_names();  // in list order

// Cutting names to the list's column (browser/cut.cpp), counted in display
// columns: start, "…", and `tail` columns of the end.
std::string name_cut(const char* name, int cols, int tail);
int name_tail_cols(const char* name, int cols);  // the end kept: the extension and a few before it
// Entry `index` of list as its row shows it: whole when it fits, else cut
// with an end long enough to tell it from every other long name of the list.
std::string name_shown(const DirEntry* list, int count, int index, int cols);

// The name filter (browser/filter.cpp): a scan lists only the names holding
// it, in any case of A to Z; "." and ".." always. Empty: no filter.
enum { FILTER_MAX = 60 };  // bytes
int filter_set(const char* text);
const char* filter_text();
int filter_matches(const char* name);

}  // namespace korvel
