// The rules of a received path, component by component. UTF-8 is read as
// UTF-8 so that a character's continuation bytes (0x80-0xBF) are not taken
// for C1 controls; a byte that is not part of a well-formed sequence is
// judged alone, as a one-byte character set would read it. Its exports are
// paths_*.
#include "protocol/paths.h"

#include <climits>
#include <cstdint>
#include <cstring>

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

static int part_check(const uint8_t* p, size_t len) {
    if (len == 0) return PATH_EMPTY_PART;
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return PATH_DOT_PART;
    if (p[0] == '.') return PATH_HIDDEN_PART;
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

int paths_check(const char* path, size_t base_len, size_t extra) {
    const uint8_t* p = (const uint8_t*)path;
    size_t total = strlen(path);
    for (size_t start = 0;;) {
        const uint8_t* slash = (const uint8_t*)memchr(p + start, '/', total - start);
        size_t end = slash ? (size_t)(slash - p) : total;
        int r = part_check(p + start, end - start);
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
    return part_check((const uint8_t*)name, len);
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
        default: return "is not a name this station can create";
    }
}

}  // namespace korvel
