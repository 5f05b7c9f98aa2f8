// Setting up the run on this machine: the station program found and checked,
// its conventional memory made, the station started on this terminal, and
// the one line that says why the run ended.
#pragma once
#include <string>

#include "join/join.h"

namespace korvel {

// The station program beside vantor (the build tree) or where an installed
// tree keeps it; 0 after a line on stderr.
int run_find_program(std::string* program);
// Whether program is a file this user may run; 0 after a line on stderr.
int run_program_runs(const char* program);
// The station's conventional memory, made before the join so that a side
// that cannot make it never meets its partner; -1 after a line on stderr.
int run_memory();
// Starts the station on this terminal with the memory made for it; reports how
// the run ended and gives vantor's exit status for that.
int run_station(const char* program, int mem_fd, Joined* joined, int stop_and_wait);
// The line that says why the run ended and the exit status for it, from the
// station's wait status and the last event its resident part saw, with what
// the peer sent when that event is EVENT_UNREADABLE.
int run_ending(int status, int event, const char* unreadable, char* line, int size);

}  // namespace korvel
