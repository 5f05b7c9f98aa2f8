// Join codes made of words: four words of a published list of 1,296 short
// English words chosen to be told apart when heard, read or mistyped (no two
// share their first three letters, so three letters name a word). The first
// word names the meeting: a relay pairing the two sides may learn it. The
// other three are the secret, 3 * log2(1296), about 31 bits, which the join's
// key exchange never lets anyone test except by joining, one try at a time.
// A code is written in small letters joined by dashes; it is read in any
// case, with any characters (or none) between the words.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum {
    WORDS_COUNT = 1296,
    WORDS_PREFIX = 3,    // letters that tell one word from every other
    WORDS_LONGEST = 10,
    WORDS_IN_CODE = 4,
    WORDS_MEETING = 1,   // the leading words that name the meeting
    WORDS_CODE_TEXT = WORDS_IN_CODE * (WORDS_LONGEST + 1),  // a code as written, with its 0
};

struct WordsCode {
    int16_t word[WORDS_IN_CODE];  // places in the list
};

const char* words_at(int i);  // the word at place i, 0 <= i < WORDS_COUNT
// The place of the word spelt by the n letters at p, in any case; -1 when none is.
// Only the tests call it, to check the list against the codes they read.
int words_find(const char* p, size_t n);
// The place of the only word that begins with the n letters at p (any case);
// -1 when none does or several do.
int words_complete(const char* p, size_t n);

// A fresh code, every word drawn uniformly by the system's random source; 0
// when that failed.
int words_code_new(WordsCode* code);
// The code in what the user typed; 0 when it is not four words of the list.
int words_code_read(const char* typed, WordsCode* code);
// For a mistyped word: edits between two words (a letter in, out, changed,
// or two swapped); the places of the words nearest `word`, within WORDS_NEAR
// edits, in list order, at most `most` of them; and the first word of what
// was typed that is not of the list (into cap bytes, small letters), 0 when
// every word is.
enum { WORDS_NEAR = 2 };
int words_distance(const char* a, const char* b);
int words_nearest(const char* word, int* places, int most);
int words_unknown(const char* typed, char* word, size_t cap);
// The code as written ("word-word-word-word") into WORDS_CODE_TEXT bytes; its length.
size_t words_code_text(const WordsCode* code, char* text);
// The part that names the meeting, written the same way; its length.
size_t words_meeting_text(const WordsCode* code, char* text);

}  // namespace korvel
