// The host program: joining the two stations, preparing the control block,
// starting the station program on this terminal and reporting the end.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace korvel {

struct Joined {
    int fd;       // the link, ready for frames
    int station;  // 1 for the side that waited, 2 for the side that joined
    LinkKeys keys;  // sealed for the network link; handed to the station, then wiped
};

int vantor_main(int argc, char** argv);
int local_socket_default(char* path, int size);  // the per-user meeting place
int join_local(const char* path, Joined* joined);
int join_listen(const char* where, Joined* joined);
int join_connect(const char* where, const char* code, Joined* joined);
// The same two joins, meeting through a transit relay at HOST[:PORT] (port 4001).
int join_listen_relay(const char* relay, Joined* joined);
int join_connect_relay(const char* relay, const char* code, Joined* joined);
enum { RELAY_TOKEN_BYTES = 32 };
// The token both sides present to the relay, from the code's key: 64 hex digits and a 0.
int relay_token(const uint8_t* code_key, char* hex);

// The listener's loop on a listening socket: admits the first peer that
// proves the code; 0 only when the socket fails.
int join_wait(int listen_fd, const uint8_t* code_key, Joined* joined);
extern int join_slowdown_ms;  // the step of the wait after a wrong code, 1000; tests shorten it
extern int join_admit_ms;     // the time one join may take at the listener, 5000
// What the listener does when accept fails with err: retry after this many
// ms (0: at once), or -1: the listening socket is broken.
int accept_retry_ms(int err);
// Starts the station on this terminal with the memory made for it; reports how
// the run ended and gives vantor's exit status for that.
int run_station(const char* program, int mem_fd, Joined* joined);

// The line that says why the run ended and the exit status for it, from the
// station's wait status and the last event its resident part saw.
int run_ending(int status, int event, char* line, int size);

// vantor's exit statuses. A signal that stopped the station gives 128 + its
// number, as a shell reports it (130 for Ctrl+C).
enum {
    VANTOR_ENDED = 0,        // Esc here or on the other station
    VANTOR_REFUSED = 1,      // the run did not begin: no join, no terminal, no station program
    VANTOR_USAGE = 2,        // the command line is wrong
    VANTOR_LINK_LOST = 3,    // the link to the other station was lost
    VANTOR_OUT_OF_SYNC = 4,  // blocks arrived out of order
};
extern int stop_and_wait;  // --stop-and-wait: the station's host answers no block early

}  // namespace korvel
