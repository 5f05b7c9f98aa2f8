// Keeping this process's memory to itself: no core dump, no debugger of the
// same user attaching (the kernel ties both to the "dumpable" flag).
#include "platform/process.h"

#include <sys/prctl.h>

namespace korvel {

int process_keep_private() {
    return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace korvel
