// The whole-file check: each side hashes a file as its bytes stream (the
// sender as it reads them, the receiver as it writes them) with XXH3-128,
// and a range already on disk (a part to resume, a file that may be the
// same) is hashed by reading that range alone, with its progress shown.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum { HASH_BYTES = 16 };
// Three running hashes: the file being sent, the file being received, and
// one for a file hashed whole to compare (never part of a stream).
enum { HASH_SEND = 0, HASH_RECEIVE = 1, HASH_SCRATCH = 2 };

int hash_reset(int which);
int hash_add(int which, const void* data, size_t n);
// The hash of everything added since the reset, as the 16 bytes that travel
// (high half first, each half big-endian); adding may go on after it.
int hash_now(int which, uint8_t out[HASH_BYTES]);

// Adds bytes [0, bytes) of the open file `fd` to `which`, reading only that
// range. `progress` is called between pieces with the bytes done; it
// returns 0 to give up (Esc). 1 when all of the range was read; 0 with errno
// set (0 when given up or when the file is shorter).
int hash_range(int fd, int64_t bytes, int which, int (*progress)(int64_t done, int64_t all));

}  // namespace korvel
