// Receiving a batch (batch_receive.cpp): the answer to every offer, where a
// refused offer ends (the refusal's kind goes back to the sender, and its
// blocks still on their way are dropped), the folders arriving under their
// temporary names and renamed into place once all of them is here, and the
// batch's end. The files themselves land in receive.cpp.
#pragma once
#include <cstdint>
#include <vector>

namespace korvel {

struct Kept;  // screen/outcome.h

// The messages of a batch, in msg_area; each returns 1.
int batch_receive_offer();
int batch_receive_batch_end();
int batch_receive_stop();
int batch_receive_totals();
int batch_receive_left_out();
// What receive.cpp tells the batch: a file ended (failure null when it was
// stored); a file refused part way, `kind` (REFUSE_*) and `reason` for its
// sender (`write_failed`: writing it failed, and the batch stops).
int batch_receive_file_done(int32_t number, const char* failure);
int batch_receive_file_refused(int32_t number, int kind, const char* reason, int write_failed);
// A block of a batch's file arrived (stored or dropped); less than 0: what
// came of a file that starts again counts for nothing.
int batch_receive_block_in(int64_t n);
int batch_receive_of_many();  // the file offered is one of several: inside a folder, or the totals say so
int batch_receive_status_stands();  // a line stands in the status field: the batch's end leaves it
// While a batch arrives, the list is reread (the highlight kept on its name)
// when something new is at the top of it, at most about four times a
// second; each turn of the main loop asks, and a check under way on either
// side advances a step first. 1 when it was reread.
int batch_receive_tick();
int batch_receive_stop_here();  // the user stops the batch arriving; 0 when none is
int batch_receive_run_end();    // the run ends: what arrived stays as it is
// As the run ends: the folder under way stays under its temporary name.
int batch_receive_kept(std::vector<Kept>* kept);

}  // namespace korvel
