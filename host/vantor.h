// The host program: joining the two stations, preparing the control block,
// starting the station program on this terminal and reporting the end.
#pragma once

#include <cstdint>

#include "host/frames.h"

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
enum { JOIN_MAX_WRONG = 10 };

// The listener's loop on a listening socket: admits the first peer that proves
// the code; 0 after JOIN_MAX_WRONG wrong codes, each followed by a longer pause.
int join_wait(int listen_fd, const uint8_t* code_key, Joined* joined);
extern int join_slowdown_ms;  // the pause's step, 1000; tests shorten it
int run_station(const char* program, Joined* joined);  // korvel's exit status, reported
extern int stop_and_wait;  // --stop-and-wait: the station's host answers no block early

}  // namespace korvel
