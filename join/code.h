// The join code: what the listening host prints and the joining user types.
// Four words of the join's word list (join/words.h), joined by dashes: the
// first names the meeting, the other three are the secret. Typing forgives
// case and whatever stands between the words. Only keys derived from it are
// used: the code itself never leaves the machine, and the key exchange
// never lets the code's key be tested but by joining.
#pragma once
#include <cstddef>
#include <cstdint>

#include "join/words.h"

namespace korvel {

enum {
    JOIN_CODE_TEXT = WORDS_CODE_TEXT,  // a code as written, with dashes and the 0
    JOIN_KEY_BYTES = 32,
    JOIN_CODE_INPUT = 128,  // room for a code as typed, blanks and all
};

extern const char JOIN_CODE_SHAPE[];  // what a code is made of, said when one is not

int join_code_new(char* text);  // a fresh code, its words joined by dashes, into JOIN_CODE_TEXT bytes
// The typed code in its canonical form (small letters, words joined by
// dashes) into JOIN_CODE_TEXT bytes; 0 when it cannot be a join code.
int join_code_normalise(const char* typed, char* canonical);
int join_code_key(const char* canonical, uint8_t* key);  // of the whole code, JOIN_KEY_BYTES
// The key of the part that names the meeting, JOIN_KEY_BYTES: all a relay
// may learn of the code.
int join_code_meeting_key(const char* canonical, uint8_t* key);

// The code as the user gives it, into JOIN_CODE_INPUT bytes: asked for on the
// terminal without echo until what is typed can be a code (Tab completes the
// word being typed once its letters name one), or the first line
// of a file ("-": standard input) of the user's own that no other user may
// read or write, whatever its kind; a pipe or socket without a name is
// taken as it is. 0, with a line on stderr, when there is none.
int join_code_ask(char* text);
// Tab at the prompt: the n bytes typed into text (room for cap) with the
// word begun at their end completed and a dash after it; the new length,
// or -1 when the letters begin no word or several, or there is no room.
int join_code_complete(char* text, int n, int cap);
int join_code_from_file(const char* path, char* text);
// Why typed is not a code, as one line without its end: the word that is not
// of the list and the nearest words that are ("'tigre' is not a word of the
// code list; did you mean 'tiger' or 'tire'?"), else what a code is made of.
void join_code_why_not(const char* typed, char* line, size_t cap);

// The key of a code and, unless meeting is null, that of the part naming
// the meeting; 0, with a line, when it cannot be a code.
int join_key_of_code(const char* code, uint8_t* key, uint8_t* meeting);
// A new code (JOIN_CODE_TEXT bytes) and its keys, as join_key_of_code gives them.
int join_fresh_code(char* code, uint8_t* key, uint8_t* meeting);
void join_show_code(const char* code);                 // "Join code: ..." with no copy left behind

}  // namespace korvel
