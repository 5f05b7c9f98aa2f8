// vantor's command line, parsed into one record before anything runs, so
// that the words alone can be checked, and tested, apart from the join and
// the run.
#pragma once
#include <cstdio>

#include "join/code.h"

namespace korvel {

struct VantorOptions {
    const char* local;          // --local PATH: meet at this socket, not the per-user one
    int listening;              // --listen
    const char* listen_at;      //   [ADDR][:PORT], or null for every address
    int connecting;             // --connect
    const char* connect_to;     //   HOST[:PORT], or null (through a relay)
    const char* relay;          // --relay HOST[:PORT]: meet through a transit relay
    const char* code_file;      // --code-file FILE|-
    int have_code;              // --code CODE: kept in code and blanked in argv
    char code[JOIN_CODE_INPUT]; // the code as given; wiped once the join is over
    int stop_and_wait;          // --stop-and-wait: the station's host answers no block early
    int no_panel;               // --no-panel
    int seed_messages;          // --seed-messages: the station sends only the five seed messages
    const char* program;        // --program PATH, or null: found beside vantor
};

// What the command line asks for.
enum { OPTIONS_RUN = 0, OPTIONS_HELP = 1, OPTIONS_VERSION = 2, OPTIONS_WRONG = 3 };

// Fills *o from argv (every field reset first); OPTIONS_WRONG after a line
// on stderr naming the word that is unknown or lacks its value.
int options_parse(int argc, char** argv, VantorOptions* o);
// Whether the options go together, and the addresses and a code given can be
// what they name; 0 after a line on stderr saying why. Nothing else (the
// terminal, the network) is looked at, so a mistyped word is named as such.
int options_check(const VantorOptions* o);
int options_help(FILE* out);  // the usage and the exit statuses

}  // namespace korvel
