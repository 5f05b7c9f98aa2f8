// The whole-file check: each side hashes a file as its bytes stream (the
// sender as it reads them, the receiver as it writes them) with XXH3-128,
// and a range already on disk (a part to resume, a file that may be the
// same) is hashed by reading that range alone, with its progress shown.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvel {

enum { HASH_BYTES = 16 };
// The running hashes: the file being sent and the file being received; a
// range checked on its own (a whole file to compare, or a part whose check
// runs beside the rest of its file), one for each way; and one for a
// caller's hash of bytes in memory (never a stream's or a check's).
enum { HASH_SEND = 0, HASH_RECEIVE = 1, HASH_CHECK_OUT = 2, HASH_CHECK_IN = 3, HASH_SCRATCH = 4 };
// A stream is hashed a piece at a time, just after the piece was read from
// the file (the sender) or gathered for one write to it (the receiver), so
// the hash reads bytes still in the processor's cache.
enum { HASH_PIECE = 64 * 1024 };

int hash_reset(int which);
int hash_add(int which, const void* data, size_t n);
int hash_add_zeros(int which, int64_t n);  // n zero bytes: a hole's, as they read
// The hash of everything added since the reset, as the 16 bytes that travel
// (high half first, each half big-endian); adding may go on after it.
int hash_now(int which, uint8_t out[HASH_BYTES]);

// Bytes [0, bytes) of the open file `fd` added to `which`, reading only
// that range, a step at a time from the main loop, so that keys, texts and the
// peer's messages are served while a large range is read. One check may be
// under way for the file being sent and one for the file being received.
enum { CHECK_OUT = 0, CHECK_IN = 1 };
enum { CHECK_GOING, CHECK_READ, CHECK_UNREAD };
// A step's longest run when no key comes: the loop's wait for messages after
// it, which nothing cuts short while both sides check, then costs little
// (a check of 1 GB here takes the same time as read in one call), and the
// peer's texts and stop are still read within a second. A key ends a step
// at once. The steps of the main loop take
// check_step_ms (a test makes it 0: a piece a step). A piece of 128 KiB is
// read and hashed while it is still in the processor's cache: a range checks
// a fifth faster than in pieces of 1 MiB, and a key waits a tenth as long.
enum { CHECK_STEP_MS = 1000, CHECK_PIECE = 128 * 1024 };
extern int check_step_ms;
// While set, a thread checking beside the loop waits before each piece (until
// it is given up): a test acts while a check is under way, however fast the
// range would be read.
extern std::atomic<int> check_beside_held;
// Resets `which` and begins bytes [0, bytes) of `fd`; the caller keeps fd
// open until the check ends.
int check_begin(int slot, int fd, int64_t bytes, int which);
// The same range read by a thread of its own, beside the main loop, which
// goes on streaming the rest of the file meanwhile: check_step then only
// waits for it, up to `ms` (0: not at all). The thread reads with pread
// alone, so the file's offset stays the main loop's. Where no thread can be
// started the range is read in the main loop's steps instead.
int check_begin_beside(int slot, int fd, int64_t bytes, int which);
int check_going(int slot);           // 1 while the check in `slot` is not finished
int64_t check_done_bytes(int slot);  // what it has read so far
// Reads and hashes pieces until the range is read, a key waits, or `ms`
// have passed. CHECK_GOING, or once over (the slot is free then) CHECK_READ,
// or CHECK_UNREAD with errno set (0 when the file is shorter).
int check_step(int slot, int ms);
int check_end(int slot);             // given up (its thread stopped); the slot is free

}  // namespace korvel
