// vantor: the host. It joins the other station, prepares the control block,
// starts the station program on this terminal and reports how the run ended.
#include "host/vantor.h"

int main(int argc, char** argv) { return korvel::vantor_main(argc, argv); }
