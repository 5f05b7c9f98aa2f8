// vantor's steps, one function each: parse and check the command line, get
// the join code, prepare what the station needs, join the peer, run the
// station. A step that cannot go on says why and gives the exit status.
#include "vantor/vantor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sodium.h>
#include <string>

#include "join/join.h"
#include "platform/console.h"
#include "platform/terminal.h"
#include "vantor/options.h"
#include "vantor/run.h"

namespace korvel {

// The code first: read from standard input, it gives the terminal back for
// the checks of the next step.
static int get_code(VantorOptions* o) {
    if (!o->connecting || o->have_code) return 1;
    const char* file = o->code_file;
    int have = file ? join_code_from_file(file, o->code) : join_code_ask(o->code);
    char canonical[JOIN_CODE_TEXT];
    if (have && !join_code_normalise(o->code, canonical)) {
        char why[200];
        join_code_why_not(o->code, why, sizeof why);
        fprintf(stderr, "vantor: the first line of %s is not a join code:\n%s\n",
                !file || strcmp(file, "-") == 0 ? "standard input" : file, why);
        sodium_memzero(why, sizeof why);
        have = 0;
    }
    sodium_memzero(canonical, sizeof canonical);
    o->have_code = have;
    return have;
}

// The station program, the terminal and the memory, all checked before the
// wait, so that a partner never joins a side whose station cannot start.
static int prepare(const VantorOptions* o, std::string* program, int* mem_fd) {
    if (o->program)
        *program = o->program;
    else if (!run_find_program(program))
        return 0;
    if (!run_program_runs(program->c_str())) return 0;
    char why[200];
    if (!term_usable(why, sizeof why)) {
        fprintf(stderr, "vantor: %s\n", why);
        return 0;
    }
    int cols = 0, rows = 0;
    if (term_size(&cols, &rows) && (cols < SCREEN_COLS || rows < SCREEN_ROWS))
        printf("vantor: the terminal is %dx%d; the station needs %dx%d.\n"
               "Enlarge it (until then the station shows what fits).\n",
               cols, rows, SCREEN_COLS, SCREEN_ROWS);
    if (o->no_panel) setenv("KORVEL_NO_PANEL", "1", 1);  // the station reads it and takes it out
    if (o->seed_messages) setenv("KORVEL_SEED_MESSAGES", "1", 1);  // the same
    *mem_fd = run_memory();
    return *mem_fd >= 0;
}

// The join the options name; the code is wiped as soon as it is over.
static int join(VantorOptions* o, Joined* joined) {
    int ok;
    if (o->listening) {
        ok = o->relay ? join_listen_relay(o->relay, joined) : join_listen(o->listen_at ? o->listen_at : "", joined);
    } else if (o->connecting) {
        ok = o->relay ? join_connect_relay(o->relay, o->code, joined) : join_connect(o->connect_to, o->code, joined);
        sodium_memzero(o->code, sizeof o->code);
    } else {
        char path[512];
        if (o->local)
            snprintf(path, sizeof path, "%s", o->local);
        else if (!local_socket_default(path, sizeof path))
            return 0;
        ok = join_local(path, joined);
    }
    return ok;
}

static int steps(int argc, char** argv, VantorOptions* o) {
    switch (options_parse(argc, argv, o)) {
        case OPTIONS_HELP:
            options_help(stdout);
            return VANTOR_TOLD;
        case OPTIONS_VERSION:
            printf("vantor %s\n", KORVEL_VERSION);
            return VANTOR_TOLD;
        case OPTIONS_WRONG:
            return VANTOR_USAGE;
    }
    if (!options_check(o)) return VANTOR_USAGE;
    // Nobody is asked to type a code that no station there could take. A
    // code given beforehand goes straight to the join, which says the same.
    int asking = o->connecting && o->connect_to && !o->relay && !o->have_code && !o->code_file;
    if (asking && !join_probe(o->connect_to)) return VANTOR_REFUSED;
    if (!get_code(o)) return VANTOR_REFUSED;
    std::string program;
    int mem_fd = -1;
    if (!prepare(o, &program, &mem_fd)) return VANTOR_REFUSED;
    Joined joined = {-1, 0, LinkKeys()};
    if (!join(o, &joined)) return VANTOR_REFUSED;
    printf("Linked as station %d.\n", joined.station);
    return run_station(program.c_str(), mem_fd, &joined, o->stop_and_wait);
}

int vantor_main(int argc, char** argv) {
    static VantorOptions options;  // not on the stack: the code it holds is wiped in one place
    int status = steps(argc, argv, &options);
    sodium_memzero(options.code, sizeof options.code);
    return status;
}

}  // namespace korvel
