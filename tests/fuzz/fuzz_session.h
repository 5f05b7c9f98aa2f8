// A hostile peer, scripted: one session is a sequence of messages that reach
// a station, read from bytes so that the seeded test, the corpus, its
// generator and the libFuzzer target share one format.
//
// Byte 0 chooses what the station is doing while the messages arrive
// (taken modulo FUZZ_MODES):
//   0 the main loop, one message a turn: the station receives
//   1 sending a file (the messages answer its acknowledgement waits)
//   2 sending a memory buffer
//   3 receiving a memory buffer
//   4 the main loop while the station sends the batch fuzz_batch[]: the
//     messages are the receiver's answers, hashes, acks and stops
// Byte 1, in modes 1 and 2, sizes the file or buffer the station sends:
// (byte 1) * 250 bytes; in mode 4 it is the receiver's hello (SPEAKS_* bits,
// as far as this station speaks them). Then messages, each a 16-bit
// little-endian length (taken modulo MSG_AREA_SIZE + 1) and that many
// bytes; a short last one is cut. When the messages run out, the host
// answers as for a lost link.
//
// Every session starts in the same world (fuzz_world[]), built afresh: a
// working directory that holds what a batch sends, what a receiver may
// already hold (a whole file, a marked part, an unfinished folder) and links
// that lead out of it, and beside it a directory "outside" that nothing may
// change and whose bytes no block may carry.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

enum {
    FUZZ_DISPATCH = 0,
    FUZZ_SEND_FILE = 1,
    FUZZ_SEND_DATA = 2,
    FUZZ_RECEIVE_DATA = 3,
    FUZZ_SEND_BATCH = 4,
    FUZZ_MODES = 5
};

enum { FUZZ_FILE, FUZZ_FOLDER, FUZZ_LINK };
// Every file and folder of the world has this modification time.
enum : int64_t { FUZZ_MTIME = 1700000000 };

struct FuzzEntry {
    const char* path;   // relative to the scratch directory, parents first
    int kind;           // FUZZ_*
    size_t size;        // a file's bytes, fuzz_world_byte(seed, i)
    unsigned seed;
    const char* target;  // a link's
    int64_t mark_size;  // > 0: a part, marked as an unfinished copy of a source this size (time FUZZ_MTIME)
};
extern const FuzzEntry fuzz_world[];
extern const int fuzz_world_count;
// The entries of the working directory that mode 4 sends, in order.
extern const char* const fuzz_batch[];
extern const int fuzz_batch_count;
// The bytes "outside" holds, in pieces this long: a block of 1000 that
// carries any of them carries a whole piece.
extern const char FUZZ_OUTSIDE_PIECE[];

uint8_t fuzz_world_byte(unsigned seed, size_t at);
// The world's entry at `path` (relative to the scratch directory), or null.
const FuzzEntry* fuzz_world_entry(const char* path);

// Makes a scratch directory with a working directory inside it and enters
// it; the scratch directory holds nothing but the world, ever.
int fuzz_world_start();
int fuzz_world_end();  // leaves and removes it
// Runs one session in a fresh station and a fresh world. "" when every rule
// held, else what broke. A station that goes on polling a link that has
// ended (a hang) aborts.
std::string fuzz_session(const uint8_t* data, size_t size);
// What of the world's rules the scratch directory breaks now; "" when none.
std::string fuzz_world_check();
// The scratch directory, while the world stands.
std::string fuzz_world_dir();
// Called once the world is built, before the station starts (null: nothing);
// a test uses it to break a rule on purpose and see that it is caught.
extern void (*fuzz_world_hook)();

}  // namespace korvel
