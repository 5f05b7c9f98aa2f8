// How fast a listener lets codes be tried. Each join is one guess at the
// code, and its outcome is learnt only when the listener checks the joining
// side's confirmation, so the listener rations those checks: the first
// GUESSES_FREE wrong codes are checked as they come, then at most one wrong
// code per GUESS_EVERY_MS from all addresses together. With a 31-bit secret
// that is decades of guessing on average. A check that finds the right code
// ends the wait, so the right station waits at most one turn: when several
// joins wait to be checked, the one from the address that gave the fewest
// wrong codes goes first; among those, the one whose address made the fewest
// connections during the wait (a station makes one or two, a flood makes
// them by the thousand, and on a slow listener a flood's addresses may not
// yet have a wrong code checked when the station's confirmation comes), and
// the earliest of those.
#pragma once
#include <cstdint>
#include <vector>

namespace korvel {

enum {
    GUESSES_FREE = 10,
    GUESS_EVERY_MS = 1000,
};

struct Guesses {
    long wrong;           // wrong codes so far
    int64_t last_wrong;   // when the last one was checked
};

void guesses_reset(Guesses* g);
// Whether a confirmation may be checked at now; guesses_due says when one may.
int guesses_may_check(const Guesses* g, int64_t now);
int64_t guesses_due(const Guesses* g);
void guesses_wrong(Guesses* g, int64_t now);  // a check found a wrong code

// A join whose confirmation waits to be checked.
struct GuessWaiting {
    long address_wrong;  // wrong codes its address gave before
    long address_made;   // connections its address made during the wait
    int64_t since;       // when its confirmation came
};
// The one to check first, -1 when none waits.
int guesses_pick(const std::vector<GuessWaiting>& waiting);

}  // namespace korvel
