// The check and resume of a file some of which is already at the receiver:
// both halves of the exchange (resume.cpp). What the halves do with its
// outcome stays with them: where the file lands in receive.cpp, the walk and
// the reading of the batch in batch_send.cpp.
#pragma once
#include <cstdint>

#include "platform/files.h"
#include "protocol/messages.h"

namespace korvel {

// Only a file of at least this size carries its source's mark while it
// arrives: resuming a smaller one would save less than the two calls the
// mark costs each file of a folder of many small files. A part without the
// mark is written again from its start.
enum : int64_t { MARK_MIN_BYTES = 1000000 };

// ---- the messages and the step, on whichever side they belong to ----------

// A MSG_RESUME in msg_area: the receiver's word, for the file being sent; at
// the receiving half (a word for no file being sent) one ends the file.
int resume_word();
// A MSG_PART_HASH in msg_area: the sender's hash, for the file received; at
// the sending half only an older receiver sends one.
int resume_part_hash();
// A check under way on either side advances a step (each turn of the main
// loop asks). 1 when one was under way.
int resume_tick();

// ---- the receiving half ----------------------------------------------------

// Whether the sender hashes what a check names (its hello's bit 4). With an
// older sender nothing is checked: no part is taken up and a whole file here
// is replaced as any other.
int resume_with_peer();
// The file offered meets `length` bytes of a part an earlier copy left: its
// whole blocks are named in the answer (a part of none is emptied). 0 when
// emptying it failed.
int resume_in_part(int64_t length);
// The offered name holds a whole file `fd` of the same size and time: it is
// checked whole (1, fd kept open for it), or not (0).
int resume_in_whole(int fd, const FileInfo& info);
// 1 when the answer to the offer is a check: `held` bytes of it are here
// (`from_block` whole blocks of an unfinished copy, or 0: the whole file).
int resume_in_due(int32_t* from_block, int64_t* held);
// After the check's answer went: this side's hash of what it named begins,
// and a part's rest is taken from its end meanwhile.
int resume_in_begin();
int resume_in_end();  // the check here ends and the whole file opened for it is closed

// ---- the sending half ------------------------------------------------------

// The receiver answered the offer of the file under way with a check.
int resume_out_answer(const Answer& w);
int resume_out_open();          // 1 while a check is open: the file's own check waits for the word
int32_t resume_out_number();    // the offer a check was asked for
int resume_out_end();           // the file closes: a check of it ends with it

// What the sending half (batch_send.cpp) does for the exchange.
struct SendingFile {
    int fd;            // the file under way
    const char* path;  // its path in the batch
    int64_t size;      // its size as offered
};
SendingFile batch_send_file();
int batch_send_file_under_way(int32_t number);  // 1 while that offer's file is being sent
int batch_send_waiting_hash();        // 1 while nothing goes until the check is settled
int batch_send_wait_hash();           // nothing goes until then
int batch_send_go_on();               // the batch goes on from the file under way
int batch_send_unfit(const char* why);  // the file ends here; the receiver keeps what it holds
// The file continues from `at` bytes, block `block`, the part the receiver
// holds, and the batch goes on at once; 0 when it cannot be read from there.
int batch_send_from(int32_t block, int64_t at);
// The file goes from its first byte: what the receiver holds differs (`part`:
// a part, of which nothing went). `tell`: an older receiver is told the word
// for offer `number`; one that checks turned around said it itself.
int batch_send_whole(int part, int tell, int32_t number);
// The same once a part's rest went from its `held` bytes: what went of it
// counts for nothing.
int batch_send_again(int64_t held);
int batch_send_rest_checked();        // a part's rest went and its check settled: the file's own check goes, the batch goes on
int batch_send_skipped();             // the receiver has the file whole and the same

}  // namespace korvel
