// The station's entry and its only loop: start-up, attaching to the host,
// one turn of keys and messages at a time, and the end of the run.
#pragma once
#include <cstdint>

#include "platform/key_codes.h"

namespace korvel {

// The keys of tags and batches (Insert tags the highlighted entry).
enum { KEY_TAG_ALL = KEY_F5, KEY_TAG_NONE = KEY_F6, KEY_STOP_BATCH = KEY_F2 };

enum {
    END_ESC = 1,          // Esc here; the quit notice went to the peer
    END_PEER = 2,         // the peer's quit notice arrived (or the host lost the link)
    END_OUT_OF_SYNC = 3,  // a block that could not be placed
};

extern char start_dir[4096];
extern int attached;
extern char typed_text[80];
extern int msg_length;  // length of the received message in msg_area
extern int run_end;     // 0 while the run goes on, else one of END_*
// What this station sends beyond the five seed messages (SPEAKS_* bits; none
// with vantor --seed-messages), and what of that the peer's hello said it
// understands too: the station sends a type only when both bits are set.
extern int own_speaks;
extern int peer_speaks;

int korvel_main(int argc, char** argv);
int attach_link(int& argc, char** argv);
// Finds the accepted "-net" pairs, removes them from the list and gives the last value.
int net_address(int& argc, char** argv, uint32_t* address);
int loop_step();
int dispatch_message(int length);  // hands one received message to its owner; 0 when the run ends
int send_quit_notice();
// vantor --seed-messages sets KORVEL_SEED_MESSAGES; it is taken out of the
// environment (nothing the station starts inherits it) and sets own_speaks.
int speaks_setup();
// The first message of the run: what this station understands. A station
// that sends only the seed's messages sends none; one that does not know the
// type ignores it.
int send_hello();
// While a transfer runs: reads the terminal when it is due (every few tens of
// milliseconds, however fast the blocks go) and ends the run as the loop does
// when an Esc waits among the keys, whatever keys came before it.
int end_on_esc();
// The end of the run: the screen taken down, the host's resident part stopped
// (the link ended, its keys wiped); the exit status.
int end_of_run();

}  // namespace korvel
