// The transfers: file sending and receiving, the typed line and received
// texts, and memory buffers, all over the numbered, acknowledged blocks.
#pragma once
#include <string>
#include <vector>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "protocol/messages.h"

namespace korvel {

struct Kept;  // screen/outcome.h

// Only a file of at least this size carries its source's mark while it
// arrives: resuming a smaller one would save less than the two calls the
// mark costs each file of a folder of many small files. A part without the
// mark is written again from its start.
enum : int64_t { MARK_MIN_BYTES = 1000000 };

enum {
    MAX_SEND_SIZE = 0x7FFFFFFF,  // a header's size travels as a 32-bit signed number
    MAX_DATA_TOTAL = 65530,      // a memory buffer fits one 64 KB segment with its 5 spare bytes
    MAX_NAME_BYTES = 255,        // the longest file name the station receives
    TYPED_MAX = 79,              // bytes of typed_text before its closing 0
};

extern int& rx_file;           // the temporary file being written, or -1 (of the record in receive.cpp)
extern int64_t& rx_remaining;  // bytes still expected of the file being received
extern int32_t& rx_expected;   // the block number the next block must carry
// Whatever arrives goes under a temporary name until it is whole (receive.cpp):
// ".NAME.korvel-part" for a file and for a folder alike, or that name with
// "." and a number while it is taken. PART_TEMP_EXTRA is what the name adds.
inline constexpr char PART_MARK[] = ".korvel-part";
enum { PART_TEMP_EXTRA = 1 + (sizeof PART_MARK - 1) + 11 };  // ".", the mark, "." and a number
// The stem: ".NAME.korvel-part". A NAME too long for that and a number after
// it to stay within the name limit is cut (never inside a UTF-8 character)
// and followed by "~" and a hash of the whole name, so that two long names
// that begin alike never share a temporary name, nor each other's leftovers.
int part_stem(const char* name, char* out, size_t size);
// Try `attempt` of a temporary name: the stem first, then the stem with "."
// and a random number added.
int part_temp_name(const char* stem, int attempt, char* out, size_t size);
// The receiving side as before any file: nothing under way, nothing held,
// its files closed (nothing on disk is touched). 1.
int rx_reset();

int send_file(DirEntry* entry);  // 0 when nothing was sent (the turn ends), else 1
// The names F1 is about to send that have gone since the list was read are
// taken out of `names`: the list is reread without them and the status field
// says "File not found." (naming a tagged entry), the history names each.
// The count of those gone.
int send_drop_gone(std::vector<std::string>* names, int tagged);
int start_receive();
int receive_block();  // 0 when the block cannot be placed: the run ends
int receive_squeezed();  // a part of a compressed piece (MSG_SQUEEZED), as receive_block
int receive_end();    // the run is ending: an unfinished file is left under its temporary name
// As the run ends, before receive_end: what stays here to be continued when
// it is sent again (a marked part, a folder under its temporary name), and
// what of the batch under way the other station keeps so.
int receive_kept(std::vector<Kept>* kept);
int batch_receive_kept(std::vector<Kept>* kept);
int batch_send_kept(std::vector<Kept>* kept);
// The text in the message area, when it is the sender's word that it stopped
// the file being received, ends that transfer; 1 when it did.
int receive_given_up();
// The sender withdrew the file of offer `number` with `reason` (it shrank,
// changed or could not be read): 1 when it was the file under way, which ends.
int receive_withdrawn(int32_t number, const char* reason);

// ---- batches (batch_receive.cpp; the files themselves in receive.cpp) ----------

// A file offered in a batch starts: at the top of the directory shown under
// the rules of a single file (inside < 0), or at `path` beneath the folder
// `inside` that arrives under its temporary name. `refusal` refuses it from
// the start ("" quietly: its folder was refused). Its blocks follow as a
// header's do. Null when it is taken, else why it is refused.
const char* receive_offered_file(const Offer* offer, int inside, const char* path, const char* refusal);
int receive_refused_kind();  // what that refusal is (REFUSE_*)
// The kind of refusal (REFUSE_*) that a failed call's errno `e` makes.
int refuse_kind_of(int e);
// The check and resume of a file some of which is here: resume.h.
int receive_file_check();  // a MSG_FILE_CHECK in msg_area
int receive_cut_short();  // 1 when a file of a batch was under way; it stays as it is
// The last acknowledgement of a folder's file that checked waits until the
// batch's next message is handled (the folder's end first, at the batch's
// end); this sends it. 1 when one waited.
int receive_release_ack();
// What receive.cpp tells the batch: a file ended (failure null when it was
// stored); a file refused part way, `kind` (REFUSE_*) and `reason` for its
// sender (`write_failed`: writing it failed, and the batch stops).
int batch_file_done(int32_t number, const char* failure);
int batch_file_refused(int32_t number, int kind, const char* reason, int write_failed);
int batch_receive_end();  // the run ends: what arrived stays as it is
int batch_status_stands();
// While a batch arrives, the list is reread (the highlight kept on its name)
// when something new is at the top of it, at most about four times a
// second; each turn of the main loop asks, and a check under way on either
// side advances a step first. 1 when it was reread.
int batch_receive_tick();
int batch_receive_stop_here();  // the user stops the batch arriving; 0 when none is
int receive_stop_file();        // the file under way is kept as it is, the rest of it dropped  // a line stands in the status field: the batch's end leaves it

// Sending a batch (batch_send.cpp): a state each turn of the main loop
// advances, so the station stays usable while it sends. `names` are entries
// of the directory shown, sent in that order, folders with all they hold.
enum : int64_t { MAX_BATCH_FILE = (int64_t)0x7FFFFFFF * BLOCK_SIZE };  // what 32-bit block numbers count
int batch_send_start(const char* const* names, int count);  // 1 when it started
// The same from the folder `dir` held open, which the batch then owns (it is
// closed when the batch cannot start).
int batch_send_start_in(int dir, const char* const* names, int count);
int batch_sending();        // 1 while a batch goes out (or its last answers are awaited)
int batch_send_ack();       // a MSG_ACK arrived while sending
int batch_send_answer();    // a MSG_ANSWER in msg_area
int batch_send_stopped(const char* reason);  // the receiver stopped the batch
int batch_send_stop_here();                  // the user stopped it here
int batch_send_done();                       // a MSG_BATCH_DONE in msg_area: the receiver ended the batch

// The messages of a batch, in msg_area; each returns 1.
int receive_offer();
int receive_batch_end();
int receive_stop();
int receive_batch_totals();
int receive_left_out();
// A block of a batch's file arrived (stored or dropped); less than 0: what
// came of a file that starts again counts for nothing.
int batch_block_in(int64_t n);
int batch_of_many();            // the file offered is one of several: inside a folder, or the totals say so

// F1 while this station sends (send_queue.cpp): what it names waits, and
// goes as a batch of its own once the batch under way has ended.
int send_queue_start(const std::vector<std::string>& names);  // a batch now, of the directory shown
int send_queue_add(const std::vector<std::string>& names);    // queued behind the batch under way
int send_queue_next();    // no batch under way: the next queued starts; 1 when one did
int send_queue_length();  // entries queued
int send_queue_clear();   // the queue dropped; how many entries it held

int type_key(int key);
int draw_typed_line();
int show_text_message();

int send_data(const uint8_t* data, int32_t tag, int32_t length);  // 1 when every block was acknowledged
// 1 when the whole buffer arrived; 0 when it was refused, cut short or not allocated.
int receive_data(uint8_t** buffer, int32_t* length);

// Waits for the acknowledgement of the block just sent. Every other message is
// handled as the main loop would; 0 when one of them ends the run.
int wait_for_ack();
int send_text(const char* text);  // a MSG_TEXT to the peer

}  // namespace korvel
