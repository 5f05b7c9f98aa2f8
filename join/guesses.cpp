// The listener's ration of code checks (see guesses.h). Times are the
// caller's, on the monotonic clock, so tests can script them.
#include "join/guesses.h"

#include <cstddef>

namespace korvel {

void guesses_reset(Guesses* g) {
    g->wrong = 0;
    g->last_wrong = 0;
}

int64_t guesses_due(const Guesses* g) {
    return g->wrong < GUESSES_FREE ? INT64_MIN : g->last_wrong + GUESS_EVERY_MS;
}

int guesses_may_check(const Guesses* g, int64_t now) {
    return now >= guesses_due(g);
}

void guesses_wrong(Guesses* g, int64_t now) {
    g->wrong++;
    g->last_wrong = now;
}

int guesses_pick(const std::vector<GuessWaiting>& waiting) {
    int best = -1;
    for (size_t i = 0; i < waiting.size(); i++) {
        const GuessWaiting& w = waiting[i];
        if (best < 0) {
            best = (int)i;
            continue;
        }
        const GuessWaiting& b = waiting[(size_t)best];
        if (w.address_wrong != b.address_wrong) {
            if (w.address_wrong < b.address_wrong) best = (int)i;
        } else if (w.address_made != b.address_made) {
            if (w.address_made < b.address_made) best = (int)i;
        } else if (w.since < b.since) {
            best = (int)i;
        }
    }
    return best;
}

}  // namespace korvel
