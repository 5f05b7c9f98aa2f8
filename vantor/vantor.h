// vantor, the host program: it joins the other station, prepares the control
// block, starts the station program on this terminal and reports the end.
#pragma once

namespace korvel {

// vantor's exit statuses. A signal that stopped the station gives 128 + its
// number, as a shell reports it (130 for Ctrl+C).
enum {
    VANTOR_ENDED = 0,        // Esc here or on the other station
    VANTOR_TOLD = 0,         // --help or --version said what was asked
    VANTOR_REFUSED = 1,      // the run did not begin: no join, no terminal, no station program
    VANTOR_USAGE = 2,        // the command line is wrong
    VANTOR_LINK_LOST = 3,    // the link to the other station was lost
    VANTOR_OUT_OF_SYNC = 4,  // blocks arrived out of order
    VANTOR_UNREADABLE = 5,   // the other station sent something this version cannot read
};

int vantor_main(int argc, char** argv);

}  // namespace korvel
