// The local disk browser: the current directory read into `entries`, the
// view of it on the list panel, the highlight's moves, and the panel itself.
#pragma once
#include <cstdint>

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
int move_selection(int key);
int enter_directory(DirEntry* entry);
int draw_list(ListView* v, DirEntry* list);
int format_size(int64_t n);

}  // namespace korvel
