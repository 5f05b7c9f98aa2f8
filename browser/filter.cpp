// The list's name filter: while one is set, a scan lists only the names that
// contain it, so that every entry of a directory larger than the list can be
// reached. Letters A to Z match their small letters; other characters match
// only themselves. "." and ".." are always listed, so the way out stays.
// Entering a directory drops the filter: it was typed for the names of the
// directory it was set in.
#include <cstring>

#include "browser/browser.h"

namespace korvel {

static char filter[FILTER_MAX + 1];

static char fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

int filter_set(const char* text) {
    size_t n = strlen(text);
    if (n > FILTER_MAX) n = FILTER_MAX;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;  // never half a character
    memcpy(filter, text, n);
    filter[n] = 0;
    return (int)n;
}

const char* filter_text() { return filter; }

int filter_matches(const char* name) {
    if (filter[0] == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 1;
    size_t n = strlen(filter), len = strlen(name);
    for (size_t at = 0; at + n <= len; at++) {
        size_t i = 0;
        while (i < n && fold(name[at + i]) == fold(filter[i])) i++;
        if (i == n) return 1;
    }
    return 0;
}

}  // namespace korvel
