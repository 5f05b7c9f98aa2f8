// The join code: what the listening host prints and the joining user types.
// Twenty characters from an alphabet with no 0, O, 1, I or L, in five groups
// of four (about 99 random bits); typing forgives case, blanks, dashes and
// dots. Only a key derived from it is used on the link: the code itself
// never leaves the machine.
#pragma once
#include <cstdint>

namespace korvel {

enum {
    JOIN_CODE_CHARS = 20,
    JOIN_CODE_GROUP = 4,
    JOIN_CODE_TEXT = JOIN_CODE_CHARS + JOIN_CODE_CHARS / JOIN_CODE_GROUP,  // with dashes and the 0
    JOIN_KEY_BYTES = 32,
    JOIN_CODE_INPUT = 128,  // room for a code as typed, blanks and all
};

extern const char JOIN_ALPHABET[];  // 31 characters
extern const char JOIN_CODE_SHAPE[];  // what a code is made of, said when one is not

int join_code_new(char* text);  // a fresh code, grouped with dashes, into JOIN_CODE_TEXT bytes
// The typed code in its canonical form (capitals, no separators) into
// JOIN_CODE_CHARS + 1 bytes; 0 when it cannot be a join code.
int join_code_normalise(const char* typed, char* canonical);
int join_code_key(const char* canonical, uint8_t* key);  // JOIN_KEY_BYTES

// The code as the user gives it, into JOIN_CODE_INPUT bytes: asked for on the
// terminal without echo until what is typed can be a code, or the first line
// of a file ("-": standard input) of the user's own that no other user may
// read or write, whatever its kind; a pipe or socket without a name is
// taken as it is. 0, with a line on stderr, when there is none.
int join_code_ask(char* text);
int join_code_from_file(const char* path, char* text);

int join_key_of_code(const char* code, uint8_t* key);  // 0, with a line, when it cannot be a code
int join_fresh_code(char* code, uint8_t* key);         // a new code (JOIN_CODE_TEXT bytes) and its key
void join_show_code(const char* code);                 // "Join code: ..." with no copy left behind

}  // namespace korvel
