// Parsing vantor's command line into VantorOptions and checking that the
// words go together; the usage text the help and a wrong word show.
#include "vantor/options.h"

#include <cstring>
#include <sodium.h>
#include <string>

#include "join/join.h"

namespace korvel {

// Every line within 80 columns, so that the help reads whole in the
// terminal the station itself needs.
static const char USAGE[] =
    "usage:\n"
    "  vantor                        join the other station on this machine: the\n"
    "                                first started waits, the second joins\n"
    "  vantor --local PATH           the same, meeting at the socket PATH instead\n"
    "                                of the per-user default\n"
    "  vantor --listen [ADDR][:PORT] wait for a station on the network and print\n"
    "                                the join code for it\n"
    "  vantor --connect HOST[:PORT]  join a station waiting on the network (checks\n"
    "                                that something answers there, then asks for\n"
    "                                the code)\n"
    "      [--code CODE | --code-file FILE|-]\n"
    "                                the code from the command line (visible to\n"
    "                                other users of this machine) or from the\n"
    "                                first line of a file only you can read\n"
    "                                (-: standard input)\n"
    "  vantor --listen --relay HOST[:PORT] / --connect --relay HOST[:PORT]\n"
    "                                meet through a transit relay (port 4001)\n"
    "                                that both sides dial out to\n"
    "  vantor --stop-and-wait        every block acknowledged end to end (no\n"
    "                                streaming window)\n"
    "  vantor --no-panel             no companion panel in a terminal larger than\n"
    "                                80x25\n"
    "  vantor --seed-messages        the station sends only the five first\n"
    "                                messages: one file under 2 GB per F1, and no\n"
    "                                hello to the peer\n"
    "  vantor --program PATH         the station program to start (default: korvel\n"
    "                                beside vantor, or in ../libexec/korvel/ once\n"
    "                                installed)\n"
    "  vantor --help | --version\n";

// Printed by options_help between the usage and the exit statuses. The adjacent literals join into
// one string, so each line needs its own \n.
static const char KEYS[] =
    "keys of the station (F9 on its screen shows them too):\n"
    "  F1 send the tagged entries (or the highlighted file; enter a directory)\n"
    "  Insert tag or untag and move down; F5 tag all; F6 clear the tags\n"
    "  Up, Down, PgUp, PgDn move; Home, End the first, the last entry\n"
    "  F3 list only the names holding a text; F2 stop the batch under way\n"
    "  Enter send the typed line; Esc end both stations\n";

// In the 128+N line N is the signal's number: Ctrl+C sends SIGINT, which is 2, hence 130.
static const char EXIT_STATUSES[] =
    "exit status:\n"
    "  0      the run ended with Esc, here or on the other station\n"
    "  1      the run did not begin: no partner joined, a join was refused, or the\n"
    "         terminal or the station program cannot run the station\n"
    "  2      the command line is wrong\n"
    "  3      the link to the other station was lost\n"
    "  4      blocks arrived out of order\n"
    "  5      the other station sent something this version cannot read\n"
    "  128+N  the station, or the wait for a partner, was stopped by signal N\n"
    "         (130: Ctrl+C)\n"
    "The manual page says more: man vantor, once installed.\n";

// Resets *o, then takes the words left to right and stops at the first that settles the outcome.
// It judges each word alone; whether they go together is left to options_check. Addresses and
// paths are kept as pointers into argv, not copied, so argv must outlive *o. An option given twice
// keeps its last value.
int options_parse(int argc, char** argv, VantorOptions* o) {
    *o = VantorOptions();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Used only by --listen and --connect, whose address may be left out. In "--listen --relay
        // HOST" the next word begins with '-', so --listen takes no address and --relay is read in
        // its own turn. The other options with a value take the next word whatever it is, which
        // lets "--code-file -" name standard input.
        int has_value = i + 1 < argc && argv[i + 1][0] != '-';
        if (a == "--help" || a == "-h") {
            // Returns at once, so words after --help are not looked at, while a wrong word before
            // it has already ended the parse with OPTIONS_WRONG.
            return OPTIONS_HELP;
        } else if (a == "--version") {
            return OPTIONS_VERSION;
        } else if (a == "--local" && i + 1 < argc) {
            o->local = argv[++i];
        } else if (a == "--stop-and-wait") {
            o->stop_and_wait = 1;
        } else if (a == "--no-panel") {
            o->no_panel = 1;
        } else if (a == "--seed-messages") {
            o->seed_messages = 1;
        } else if (a == "--program" && i + 1 < argc) {
            o->program = argv[++i];
        } else if (a == "--listen") {
            o->listening = 1;
            if (has_value) o->listen_at = argv[++i];
        } else if (a == "--connect") {
            o->connecting = 1;
            if (has_value) o->connect_to = argv[++i];
        } else if (a == "--relay" && i + 1 < argc) {
            o->relay = argv[++i];
        } else if (a == "--code" && i + 1 < argc) {
            // Kept here and blanked in argv; other users may still have seen it.
            snprintf(o->code, sizeof o->code, "%s", argv[++i]);
            // The index has already moved on to the value, so this blanks the code and not the
            // option's name. The word stays in argv as an empty string.
            sodium_memzero(argv[i], strlen(argv[i]));
            // A flag of its own tells an empty code, as in --code "", from none given.
            o->have_code = 1;
        } else if (a == "--code-file" && i + 1 < argc) {
            o->code_file = argv[++i];
        } else {
            // One line: the whole usage would push the word itself off the screen.
            fprintf(stderr, "vantor: unknown or incomplete option '%s' (vantor --help lists them)\n", argv[i]);
            return OPTIONS_WRONG;
        }
    }
    return OPTIONS_RUN;
}

// The line that says why the options do not go together, or null.
static const char* clash(const VantorOptions* o) {
    // Each term is 0 or 1, so --local with --listen adds up to 2 and is refused. A sum of 0 is
    // allowed: it is the plain meeting on this machine.
    if ((o->local != nullptr) + o->listening + o->connecting > 1) return "choose one of --local, --listen and --connect";
    if (o->relay && !o->listening && !o->connecting) return "--relay goes with --listen or --connect";
    // The two checks above leave exactly one of listening and connecting set here, so testing one
    // is enough to choose the text.
    if (o->relay && (o->listen_at || o->connect_to))
        return o->listening ? "through a relay, give only the relay's address: --listen --relay HOST[:PORT]"
                            : "through a relay, give only the relay's address: --connect --relay HOST[:PORT]";
    // With --relay the relay's address stands in for the station's, so --connect may then come
    // without one.
    if (o->connecting && !o->connect_to && !o->relay)
        return "--connect needs the address of the waiting station: --connect HOST[:PORT]";
    // This refuses a code with --listen too, since the listening side prints the code itself.
    if ((o->have_code || o->code_file) && !o->connecting) return "--code and --code-file go with --connect";
    if (o->have_code && o->code_file) return "give the join code once: --code or --code-file";
    return nullptr;
}

// Returns 1 when the run may go ahead and 0 when it may not. Clashes come first, so the address
// and code checks see only a combination that makes sense.
int options_check(const VantorOptions* o) {
    const char* why = clash(o);
    if (why) {
        fprintf(stderr, "vantor: %s\n", why);
        return 0;
    }
    // The second argument is 0 for --listen, where the usage makes the host optional, and 1 for
    // --connect and --relay, where it must be given.
    if ((o->listen_at && !join_where_ok(o->listen_at, 0)) || (o->connect_to && !join_where_ok(o->connect_to, 1)) ||
        (o->relay && !join_where_ok(o->relay, 1)))
        return 0;
    // Only the verdict is wanted: the normalised code is scratch, and o->code stays as it was
    // typed.
    char canonical[JOIN_CODE_TEXT];
    int code_ok = !o->have_code || join_code_normalise(o->code, canonical);
    // Wiped before the result is looked at, so that no path out leaves a copy of the code on the
    // stack.
    sodium_memzero(canonical, sizeof canonical);
    if (!code_ok) {
        char reason[200];
        join_code_why_not(o->code, reason, sizeof reason);
        fprintf(stderr, "vantor: the code given with --code is not a join code:\n%s\n", reason);
        // The reason is worked out from the typed code, so it is wiped like the code once printed.
        sodium_memzero(reason, sizeof reason);
    }
    // Also 1 when no --code was given. A --code-file is not opened here, so its contents are still
    // unchecked.
    return code_ok;
}

// The caller chooses the stream. The result is 1 whether or not the writes succeed.
int options_help(FILE* out) {
    fputs(USAGE, out);
    fputs(KEYS, out);
    fputs(EXIT_STATUSES, out);
    return 1;
}

}  // namespace korvel
