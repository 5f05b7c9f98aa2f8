// Key decoding: the one table from the byte sequences terminals send to DOS
// key codes, and the reader that takes bytes from the terminal and hands
// whole keystrokes to the console's key queue.
#pragma once
#include <cstddef>

namespace korvel {

// One keystroke as the key queue keeps it: a plain key is its code, an
// extended key 0 and its scan code, a typed character its UTF-8 bytes.
// n == 0: the bytes were a key with no DOS code, dropped.
struct Keystroke {
    int n;
    unsigned char bytes[4];
};

enum { ESC_WAIT_MS = 40 };  // how long a lone Esc waits for the rest of a sequence

int keys_reset();  // the built-in table only, and nothing read yet
int keys_add(const char* sequence, int dos_key);  // a sequence the terminal's description names
// The built-in table and the sequences the terminal's description gives for
// the keys the station knows; described(capability) is the sequence or null.
int keys_learn(const char* (*described)(const char* capability));
// 300 + scan code for an extended key, else its first byte; the tests read
// decoded keystrokes through it.
int keys_dos_code(const Keystroke& k);

// The key at the start of s: the bytes it takes (at least 1), and the
// keystroke in *out. 0 when the bytes may be the start of a longer key and
// more may still come; with `final`, nothing more is coming and the bytes
// are decided now.
int key_decode(const unsigned char* s, size_t len, int final, Keystroke* out);

// Reads what the terminal (fd) has and queues its keys, never blocking.
// Bytes are read only while the key queue has room for their keys (the rest
// wait in the terminal), except while a transfer holds the keys: then every
// waiting byte is read, so an Esc is found behind any number of keys.
// 1 when the terminal hung up.
int keys_read(int fd);
int keys_waiting_ms();  // how soon a half-read sequence must be decided, or -1
int keys_unread();      // bytes read from the terminal and not yet queued (for the tests)

}  // namespace korvel
