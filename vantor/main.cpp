// vantor: the host. It joins the other station, prepares the control block,
// starts the station program on this terminal and reports how the run ended.
#include "platform/process.h"
#include "vantor/vantor.h"

int main(int argc, char** argv) {
    korvel::process_keep_private();  // the join code and the link keys live in this process
    return korvel::vantor_main(argc, argv);
}
