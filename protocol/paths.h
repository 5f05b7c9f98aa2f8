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
    PATH_PART_NAME,       // inside a folder, a hidden name that holds the part mark (".x.korvel-part")
};

enum { PATH_PART_MAX = 255 };

// PATH_OK when `path` ('/' between components) may be created in a directory
// whose own path is `base_len` bytes long, with room left for the temporary
// name's `extra` bytes; else the first rule it breaks. A name that begins
// with a dot is refused at the top always; inside a folder, with
// `hidden_inside`, it is a name like any other (".git", ".env"), unless it
// holds the part mark: the station's own temporary names are never a peer's
// to plant, lest a later copy take one up as its unfinished part.
int paths_check(const char* path, size_t base_len, size_t extra, int hidden_inside = 0);
// The same rules for one name on its own, as a seed header's base name is
// received: PATH_OK, or the first rule it breaks (a '/' in it is a
// PATH_SEPARATOR). The length of the directory's path is not looked at.
int paths_check_name(const char* name);
// What a check's result says, to show beside the name ("has an empty component").
const char* paths_check_text(int result);

// ---- a symbolic link inside a folder ----------------------------------------
// A link arrives as a link only when its target, read as a path from the
// link's own folder, stays inside the folder being sent: `path` is the
// link's path in the batch (its first component the folder sent), `target`
// its `len` bytes. The ".." are resolved as text against the link's depth in
// that folder, and may only lead the target: a ".." after a name could climb
// out of a folder that name reaches through another link (with "sub/up" a
// link to "..", "sub/up/../.." reads as the folder itself and leads two
// above it), while leading ".." climb real folders only and names after
// them, links or not, never climb. Nothing is ever followed to decide.
enum {
    LINK_OK = 0,
    LINK_EMPTY,        // no target
    LINK_ABSOLUTE,     // begins with '/'
    LINK_LEADS_OUT,    // its leading ".." climb above the folder sent
    LINK_UP_AFTER_NAME,  // a ".." after a name
    LINK_TOO_LONG,     // PATH_MAX bytes or more
    LINK_ZERO_BYTE,    // a 0 inside it (a peer's offer only)
};
int paths_check_link(const char* path, const char* target, size_t len);
// What a link's result says, beginning "a symbolic link", as a skip or a
// refusal shows it.
const char* paths_link_text(int result);

}  // namespace korvel
