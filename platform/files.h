// File services in the DOS manner over POSIX: the directory search (readdir
// and stat, "." and ".." first, then the other names in byte order), the
// current directory, and whole reads and writes that finish short transfers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum {
    ATTR_READONLY = 0x01,   // the user cannot write it
    ATTR_HIDDEN = 0x02,     // the name starts with a dot
    ATTR_SYSTEM = 0x04,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,    // a regular file
};

struct FindData {
    char name[256];
    int64_t size;
    uint16_t date;  // DOS packed date of the last write
    uint16_t time;  // DOS packed time of the last write
    uint8_t attrib;
};

int find_first(const char* pattern, int attrib_mask, FindData* found);  // 1 on a match
int find_next(FindData* found);                                          // 1 on a match
int dos_date_time(int64_t unix_time, uint16_t* date, uint16_t* time);

int dir_current(char* buf, size_t size);  // 1 when the whole path fits
int dir_change(const char* path);         // 1 on success

}  // namespace korvel
