// A hostile peer, scripted: one session is a sequence of messages that reach
// a station, read from bytes so that the seeded test, the corpus and the
// libFuzzer target share one format.
//
// Byte 0 chooses what the station is doing while the messages arrive:
//   0 (and any value not below) the main loop's dispatch, one message a turn
//   1 sending a file (the messages answer its acknowledgement waits)
//   2 sending a memory buffer
//   3 receiving a memory buffer
// Byte 1 sizes the file or buffer the station sends: (byte 1) * 250 bytes.
// Then messages, each a 16-bit little-endian length (taken modulo
// MSG_AREA_SIZE + 1) and that many bytes; a short last one is cut. When the
// messages run out, the host answers as for a lost link.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

enum { FUZZ_DISPATCH = 0, FUZZ_SEND_FILE = 1, FUZZ_SEND_DATA = 2, FUZZ_RECEIVE_DATA = 3, FUZZ_MODES = 4 };

// Makes a scratch directory with a working directory inside it and enters
// it; the scratch directory must hold nothing else, ever.
int fuzz_world_start();
int fuzz_world_end();  // leaves and removes it
// Runs one session in a fresh station. "" when every rule held, else what broke.
// A station that goes on polling a link that has ended (a hang) aborts.
std::string fuzz_session(const uint8_t* data, size_t size);

}  // namespace korvel
