// korvel: the station program. vantor starts it with "-net" and the address of
// the control block it prepared; the resident part of the host is loaded first.
#include "control/station.h"
#include "host/resident.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    korvel::process_keep_private();  // the link keys live in this process
    korvel::resident_load();
    return korvel::korvel_main(argc, argv);
}
