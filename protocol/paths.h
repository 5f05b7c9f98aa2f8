// The rules a path received in an offer (or a name in a seed header) must keep before anything of it is
// created: checked as bytes alone, with no look at the disk, so that the
// receiving side refuses a hostile name with its reason before it touches a
// directory.
#pragma once
#include <cstddef>

namespace korvel {

enum {
    PATH_OK = 0,
    PATH_EMPTY_PART,      // nothing between two separators, or at either end
    PATH_DOT_PART,        // "." or ".."
    PATH_HIDDEN_PART,     // a component starting with "."
    PATH_CONTROL_BYTE,    // a byte below 32, or 127
    PATH_C1_BYTE,         // a C1 control: U+0080-U+009F, or a lone byte 0x80-0x9F
    PATH_SEPARATOR,       // a backslash: a separator to other systems
    PATH_PART_TOO_LONG,   // a component longer than PATH_PART_MAX bytes
    PATH_TOO_LONG,        // the whole path, in the receiving directory, past PATH_MAX
};

enum { PATH_PART_MAX = 255 };

// PATH_OK when `path` ('/' between components) may be created in a directory
// whose own path is `base_len` bytes long, with room left for the temporary
// name's `extra` bytes; else the first rule it breaks.
int paths_check(const char* path, size_t base_len, size_t extra);
// The same rules for one name on its own, as a seed header's base name is
// received: PATH_OK, or the first rule it breaks (a '/' in it is a
// PATH_SEPARATOR). The length of the directory's path is not looked at.
int paths_check_name(const char* name);
// What a check's result says, to show beside the name ("has an empty component").
const char* paths_check_text(int result);

}  // namespace korvel
