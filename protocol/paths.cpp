// The rules of a received path, component by component. UTF-8 is read as
// UTF-8 so that a character's continuation bytes (0x80-0xBF) are not taken
// for C1 controls; a byte that is not part of a well-formed sequence is
// judged alone, as a one-byte character set would read it. Its exports are
// paths_*.
#include "protocol/paths.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "protocol/receive.h"

namespace korvel {

// The length of the well-formed UTF-8 sequence at p (at most `left` bytes),
// its character through *c; 0 when the bytes there are not one.
static int utf8_sequence(const uint8_t* p, size_t left, uint32_t* c) {
    int n = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 && p[0] < 0xE0 ? 2 : 0;
    if (n == 0 || (size_t)n > left) return 0;
    uint32_t v = p[0] & (0x7F >> n);
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[i] & 0x3F);
    }
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *c = v;
    return n;
}

// A component with the part mark anywhere in it: the stem and its numbered names alike.
static int holds_part_mark(const uint8_t* p, size_t len) {
    const size_t mark = sizeof PART_MARK - 1;
    for (size_t i = 0; i + mark <= len; i++)
        if (memcmp(p + i, PART_MARK, mark) == 0) return 1;
    return 0;
}

static int part_check(const uint8_t* p, size_t len, int hidden_ok) {
    if (len == 0) return PATH_EMPTY_PART;
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return PATH_DOT_PART;
    if (p[0] == '.' && !hidden_ok) return PATH_HIDDEN_PART;
    if (p[0] == '.' && holds_part_mark(p, len)) return PATH_PART_NAME;
    if (len > PATH_PART_MAX) return PATH_PART_TOO_LONG;
    for (size_t i = 0; i < len;) {
        uint32_t c = 0;
        int n = p[i] >= 0x80 ? utf8_sequence(p + i, len - i, &c) : 0;
        if (n == 0) c = p[i], n = 1;
        if (c < 32 || c == 127) return PATH_CONTROL_BYTE;
        if (c >= 0x80 && c <= 0x9F) return PATH_C1_BYTE;
        if (c == '\\') return PATH_SEPARATOR;
        i += (size_t)n;
    }
    return PATH_OK;
}

int paths_check(const char* path, size_t base_len, size_t extra, int hidden_inside) {
    const uint8_t* p = (const uint8_t*)path;
    size_t total = strlen(path);
    for (size_t start = 0;;) {
        const uint8_t* slash = (const uint8_t*)memchr(p + start, '/', total - start);
        size_t end = slash ? (size_t)(slash - p) : total;
        int r = part_check(p + start, end - start, hidden_inside && start > 0);
        if (r != PATH_OK) return r;
        if (!slash) break;
        start = end + 1;
    }
    // The directory's path, a '/', the path and its temporary name's extra
    // bytes, and the closing 0, all within PATH_MAX.
    return base_len + 1 + total + extra + 1 > (size_t)PATH_MAX ? PATH_TOO_LONG : PATH_OK;
}

int paths_check_name(const char* name) {
    size_t len = strlen(name);
    if (memchr(name, '/', len)) return PATH_SEPARATOR;
    return part_check((const uint8_t*)name, len, 0);
}

const char* paths_check_text(int result) {
    switch (result) {
        case PATH_OK: return "is a name this station can create";
        case PATH_EMPTY_PART: return "has an empty component";
        case PATH_DOT_PART: return "has a \".\" or \"..\" component";
        case PATH_HIDDEN_PART: return "has a component starting with \".\"";
        case PATH_CONTROL_BYTE: return "has a control character";
        case PATH_C1_BYTE: return "has a C1 control character";
        case PATH_SEPARATOR: return "has a backslash";
        case PATH_PART_TOO_LONG: return "has a component longer than 255 bytes";
        case PATH_TOO_LONG: return "is too long a path here";
        case PATH_PART_NAME: return "is a temporary name of a copy under way (.korvel-part)";
        default: return "is not a name this station can create";
    }
}

int paths_check_link(const char* path, const char* target, size_t len) {
    if (len == 0) return LINK_EMPTY;
    if (len >= (size_t)PATH_MAX) return LINK_TOO_LONG;
    if (memchr(target, 0, len)) return LINK_ZERO_BYTE;
    if (target[0] == '/') return LINK_ABSOLUTE;
    // The link's folder lies as deep in the folder sent as its path has
    // components between the first and the last.
    long depth = -1;
    for (const char* p = path; *p; p++) depth += *p == '/';
    int named = 0;
    for (size_t start = 0; start < len;) {
        const char* slash = (const char*)memchr(target + start, '/', len - start);
        size_t end = slash ? (size_t)(slash - target) : len;
        size_t n = end - start;
        if (n == 2 && target[start] == '.' && target[start + 1] == '.') {
            if (named) return LINK_UP_AFTER_NAME;
            if (--depth < 0) return LINK_LEADS_OUT;
        } else if (n > 0 && !(n == 1 && target[start] == '.')) {
            named = 1;
        }
        start = end + 1;
    }
    return LINK_OK;
}

const char* paths_link_text(int result) {
    switch (result) {
        case LINK_OK: return "a symbolic link that stays inside its folder";
        case LINK_EMPTY: return "a symbolic link with an empty target";
        case LINK_ABSOLUTE: return "a symbolic link to an absolute path";
        case LINK_LEADS_OUT: return "a symbolic link that leads out of its folder";
        case LINK_UP_AFTER_NAME: return "a symbolic link with \"..\" after a name, which could lead out";
        case LINK_TOO_LONG: return "a symbolic link whose target is too long";
        case LINK_ZERO_BYTE: return "a symbolic link whose target holds a 0 byte";
        default: return "a symbolic link this station does not take";
    }
}

}  // namespace korvel
