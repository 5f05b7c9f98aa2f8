// korvel: the station program. vantor starts it with "-net" and the address of
// the control block it prepared; the resident part of the host is loaded first.
#include "control/station.h"
#include "resident/resident.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    // Before anything else: the station must not outlive the vantor that
    // started it, whatever happens from here on.
    korvel::resident_tie_to_host();
    // The link keys and every message will live in this process: vantor
    // hands them over only once it is private.
    if (korvel::process_keep_private()) korvel::resident_load();
    return korvel::korvel_main(argc, argv);
}
