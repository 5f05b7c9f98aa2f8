// The word list and the join codes made from it. The list is data taken at
// build time from the system's copy (see the README): the build checks it is
// the very list both sides must share and writes it into word_list.inc as C
// string literals, letters only (its one word with a dash, "yo-yo", is
// written "yoyo") and in byte order, which the lookups rely on.
#include "join/words.h"

#include <cstring>
#include <sodium.h>

namespace korvel {

static const char* const WORDS[] = {
#include "word_list.inc"
};
static_assert(sizeof WORDS / sizeof WORDS[0] == WORDS_COUNT, "the word list's length");

const char* words_at(int i) {
    return i >= 0 && i < WORDS_COUNT ? WORDS[i] : "";
}

static char lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

static int is_letter(char c) {
    c = lower(c);
    return c >= 'a' && c <= 'z';
}

// How the first n letters at p compare with word w (any case), as strncmp
// would with w cut to n letters.
static int compare_prefix(const char* p, size_t n, const char* w) {
    for (size_t i = 0; i < n; i++) {
        char a = lower(p[i]), b = w[i];
        if (b == 0) return 1;
        if (a != b) return a < b ? -1 : 1;
    }
    return 0;
}

// The first place whose word is not before the n letters at p.
static int first_from(const char* p, size_t n) {
    int lo = 0, hi = WORDS_COUNT;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (compare_prefix(p, n, WORDS[mid]) > 0) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

int words_complete(const char* p, size_t n) {
    if (n == 0 || n > WORDS_LONGEST) return -1;
    int i = first_from(p, n);
    if (i >= WORDS_COUNT || compare_prefix(p, n, WORDS[i]) != 0) return -1;
    if (i + 1 < WORDS_COUNT && compare_prefix(p, n, WORDS[i + 1]) == 0) return -1;
    return i;
}

int words_find(const char* p, size_t n) {
    int i = words_complete(p, n);
    return i >= 0 && strlen(WORDS[i]) == n ? i : -1;
}

int words_code_new(WordsCode* code) {
    if (sodium_init() < 0) return 0;
    for (int i = 0; i < WORDS_IN_CODE; i++) code->word[i] = (int16_t)randombytes_uniform(WORDS_COUNT);
    return 1;
}

// What lies between the words does not matter, nor whether anything does:
// no two words share their first WORDS_PREFIX letters, so those letters say
// which word starts where, and the letters typed split into words one way
// at most.
int words_code_read(const char* typed, WordsCode* code) {
    char letters[WORDS_IN_CODE * WORDS_LONGEST + 1];
    size_t n = 0;
    int ok = 1;
    for (const char* p = typed; *p && ok; p++) {
        if (!is_letter(*p)) continue;
        if (n == sizeof letters - 1) ok = 0;
        else letters[n++] = *p;
    }
    int k = 0;
    for (size_t at = 0; ok && at < n; k++) {
        size_t left = n - at;
        int i = words_complete(letters + at, left < (size_t)WORDS_PREFIX ? left : (size_t)WORDS_PREFIX);
        size_t len = i >= 0 ? strlen(WORDS[i]) : 0;
        if (i < 0 || len > left || compare_prefix(letters + at, len, WORDS[i]) != 0 || k == WORDS_IN_CODE) {
            ok = 0;
            break;
        }
        code->word[k] = (int16_t)i;
        at += len;
    }
    sodium_memzero(letters, sizeof letters);
    if (ok && k == WORDS_IN_CODE) return 1;
    sodium_memzero(code, sizeof *code);
    return 0;
}

static size_t write_words(const WordsCode* code, int n, char* text) {
    size_t at = 0;
    for (int i = 0; i < n; i++) {
        if (i > 0) text[at++] = '-';
        const char* w = words_at(code->word[i]);
        size_t len = strlen(w);
        memcpy(text + at, w, len);
        at += len;
    }
    text[at] = 0;
    return at;
}

size_t words_code_text(const WordsCode* code, char* text) {
    return write_words(code, WORDS_IN_CODE, text);
}

size_t words_meeting_text(const WordsCode* code, char* text) {
    return write_words(code, WORDS_MEETING, text);
}

// Edits that turn a into b (n letters each side at most WORDS_LONGEST * 2):
// a letter put in, left out or changed, or two neighbours swapped, each one
// edit, in any case; a typing slip is usually one of these.
int words_distance(const char* a, const char* b) {
    enum { MAX = WORDS_LONGEST * 2 + 1 };
    size_t n = strlen(a), m = strlen(b);
    if (n >= MAX || m >= MAX) return MAX;
    int d[MAX + 1][MAX + 1];
    for (size_t i = 0; i <= n; i++) d[i][0] = (int)i;
    for (size_t j = 0; j <= m; j++) d[0][j] = (int)j;
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            int same = lower(a[i - 1]) == lower(b[j - 1]);
            int best = d[i - 1][j - 1] + !same;
            if (d[i - 1][j] + 1 < best) best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]) &&
                d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    }
    return d[n][m];
}

int words_nearest(const char* word, int* places, int most) {
    int best = WORDS_NEAR + 1, found = 0;
    for (int i = 0; i < WORDS_COUNT; i++) {
        int dist = words_distance(word, WORDS[i]);
        if (dist > WORDS_NEAR || dist > best) continue;
        if (dist < best) {
            best = dist;
            found = 0;
        }
        if (found < most) places[found++] = i;
    }
    return found;
}

// The typed code's words as the reading splits them: each run of letters is
// taken word by word, a word's first letters naming it, as words_code_read
// does. The first run that does not split so, from where it stops splitting.
int words_unknown(const char* typed, char* word, size_t cap) {
    const char* p = typed;
    for (;;) {
        while (*p && !is_letter(*p)) p++;
        if (!*p) return 0;
        const char* end = p;
        while (is_letter(*end)) end++;
        while (p < end) {
            size_t left = (size_t)(end - p);
            int i = words_complete(p, left < (size_t)WORDS_PREFIX ? left : (size_t)WORDS_PREFIX);
            size_t len = i >= 0 ? strlen(WORDS[i]) : 0;
            if (i < 0 || len > left || compare_prefix(p, len, WORDS[i]) != 0) {
                size_t n = (size_t)(end - p);
                if (n >= cap) n = cap - 1;
                for (size_t k = 0; k < n; k++) word[k] = lower(p[k]);
                word[n] = 0;
                return 1;
            }
            p += len;
        }
    }
}

}  // namespace korvel
