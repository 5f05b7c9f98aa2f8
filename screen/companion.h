// The companion panel's content: what a terminal larger than 80x25 shows
// beside the station's screen, as lines of text. The station's code tells it
// what happens (texts, transfers and their progress, refusals, the end of the
// run); the directory and the highlighted entry are read from the browser.
// The terminal back end places and draws the lines.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/terminal.h"

namespace korvel {

enum { MOVE_OUT = 0, MOVE_IN = 1 };  // a transfer to the other station, or from it

enum {
    CE_TEXT_SENT = 1,
    CE_TEXT_RECEIVED = 2,
    CE_REFUSED = 3,  // a file that was not sent or not stored, and why
    CE_END = 4,      // the end of the run
};

enum { HISTORY_MAX = 200, RATE_WINDOW_MS = 3000 };

// The clocks the panel reads: monotonic milliseconds for durations and rates,
// wall-clock milliseconds for the time of day; tests script them.
extern int64_t (*companion_clock)();
extern int64_t (*companion_wall)();

int companion_event(int kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int companion_start(int dir, const char* name, int64_t size);  // a null name: a memory buffer
int companion_left(int dir, int64_t left);                     // bytes still to move
// The transfer under way goes on from `held` of `size` bytes (a copy resumed,
// or 0: started again): still one row and one result, its rate from now.
int companion_resume(int dir, int64_t size, int64_t held);
// The transfer ended: `failure` null when all of it moved, else why not ("" when
// that was told already).
int companion_done(int dir, const char* failure);
// The transfer under way is one file of a batch of several: when it moves
// whole it leaves no row of its own, as the batch's row counts it.
int companion_one_of_many(int dir);

// A batch under way in one direction, beside its file in progress: files and
// bytes done of all (a total below 0 is not known yet: the receiver learns
// them offer by offer). companion_batch_end takes the line away.
int companion_batch(int dir, int files_done, int files, int64_t bytes_done, int64_t bytes);
int companion_batch_end(int dir);
// Of the bytes done that companion_batch is given, `held` more were there
// already (a resumed part; less than 0 when such a part goes again whole):
// the batch's rate counts only what moved.
int companion_batch_held(int dir, int64_t held);

int companion_reset();   // no history, nothing moving, the real clocks: for the tests, between cases
int companion_attach();  // the terminal shows the panel from now on
int companion_lines(int cols, int rows, std::vector<PanelLine>* lines, std::string* title);

}  // namespace korvel
