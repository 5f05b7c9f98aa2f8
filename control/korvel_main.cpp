// korvel: the station program. vantor starts it with "-net" and the address of
// the control block it prepared; the resident part of the host is loaded first.
#include "control/station.h"
#include "host/resident.h"

int main(int argc, char** argv) {
    korvel::resident_load();
    return korvel::korvel_main(argc, argv);
}
