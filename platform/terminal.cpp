// Placeholder until the ncurses back end lands: no terminal, keys only from the queue.
#include "platform/terminal.h"

#include <poll.h>

namespace korvel {

int term_active;

int term_start() { return 1; }
int term_stop() { return 1; }
int term_draw() { return 1; }
int term_pump() { return 0; }
int term_wait(int fd, int ms) {
    if (fd < 0) return 0;
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}
int term_key_to_dos(int) { return 0; }

}  // namespace korvel
