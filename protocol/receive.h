// Receiving a file (receive.cpp): where a file lands, a header's or a
// batch's offer's. Its temporary name (the one maker of ".NAME.korvel-part"
// names, for folders too), the part, the rename onto its name, the
// acknowledgements, and the record of the file under way (RxFile rx), which
// resume.cpp (the check and resume of a file some of which is here) knows
// too. A refused file's blocks are acknowledged and dropped here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/files.h"
#include "platform/write_behind.h"
#include "protocol/check.h"
#include "protocol/messages.h"

namespace korvel {

struct Kept;  // screen/outcome.h

enum { MAX_NAME_BYTES = 255 };  // the longest file name the station receives

extern int& rx_file;           // the temporary file being written, or -1 (of the record in receive.cpp)
extern int64_t& rx_remaining;  // bytes still expected of the file being received
extern int32_t& rx_expected;   // the block number the next block must carry
// Whatever arrives goes under a temporary name until it is whole:
// ".NAME.korvel-part" for a file and for a folder alike, or that name with
// "." and a number while it is taken. PART_TEMP_EXTRA is what the name adds.
inline constexpr char PART_MARK[] = ".korvel-part";
enum { PART_TEMP_EXTRA = 1 + (sizeof PART_MARK - 1) + 11 };  // ".", the mark, "." and a number
// The stem: ".NAME.korvel-part". A NAME too long for that and a number after
// it to stay within the name limit is cut (never inside a UTF-8 character)
// and followed by "~" and a hash of the whole name, so that two long names
// that begin alike never share a temporary name, nor each other's leftovers.
int receive_part_stem(const char* name, char* out, size_t size);
// Try `attempt` of a temporary name: the stem first, then the stem with "."
// and a random number added.
int receive_part_temp_name(const char* stem, int attempt, char* out, size_t size);
// The receiving side as before any file: nothing under way, nothing held,
// its files closed (nothing on disk is touched). 1.
int receive_reset();  // (tests)

int start_receive();
int receive_block();  // 0 when the block cannot be placed: the run ends
int receive_squeezed();  // a part of a compressed piece (MSG_SQUEEZED), as receive_block
int receive_hole();   // a MSG_HOLE; 0 when it cannot be placed: the run ends
int receive_end();    // the run is ending: an unfinished file is left under its temporary name
// As the run ends, before receive_end: what stays here to be continued when
// it is sent again (a marked part at the top).
int receive_kept(std::vector<Kept>* kept);
// The text in the message area, when it is the sender's word that it stopped
// the file being received, ends that transfer; 1 when it did.
int receive_given_up();
// The sender withdrew the file of offer `number` with `reason` (it shrank,
// changed or could not be read): 1 when it was the file under way, which ends.
int receive_withdrawn(int32_t number, const char* reason);

// A file offered in a batch starts: at the top of the directory shown under
// the rules of a single file (inside < 0), or at `path` beneath the folder
// `inside` that arrives under its temporary name. `refusal` refuses it from
// the start ("" quietly: its folder was refused). Its blocks follow as a
// header's do. Null when it is taken, else why it is refused.
const char* receive_offered_file(const Offer* offer, int inside, const char* path, const char* refusal);
// A file of a folder that is updated where it is: `name` in the folder `dir`
// (held open beneath the updated folder; closed with the file), under the
// rules of a single file at the top, the name's check included. As above.
const char* receive_updated_file(const Offer* offer, int dir, const char* name);
// How the last file of an update that ended well landed (LANDED_*).
enum { LANDED_NEW, LANDED_REPLACED, LANDED_SAME };
int receive_landed();
int receive_refused_kind();  // what that refusal is (REFUSE_*)
// The file of a folder stored last, as it was when it was closed (its
// device, inode, size and time); 0 when it was not stored by this station.
int receive_stored_id(FileId* id);
// The kind of refusal (REFUSE_*) that a failed call's errno `e` makes.
int receive_errno_kind(int e);
// Every write handed to the writer's thread is done, the small files of a
// folder written whole behind the station among them (their failure is asked
// with behind_take_last_failure). 1 when the pieces of the file under way
// were all written.
int receive_settle_all();
int receive_file_check();  // a MSG_FILE_CHECK in msg_area
int receive_cut_short();  // 1 when a file of a batch was under way; it stays as it is
// The last acknowledgement of a folder's file that checked waits until the
// batch's next message is handled (the folder's end first, at the batch's
// end); this sends it. 1 when one waited.
int receive_release_ack();
int receive_stop_file();  // the batch stops: the file under way is kept as it is, the rest of it dropped


// How far the file under way has come. A check (RX_CHECKING) names bytes
// that are here: the answer to the offer said so, the sender's hash of
// that range of its own file comes (MSG_PART_HASH) while this side hashes
// its own, and once both are in this side's word (MSG_RESUME) settles it. A
// whole file's blocks wait for that word; a part's rest comes meanwhile,
// from the part's end, and its last byte may come before the word. Nothing
// of this side's bytes goes back but the word.
enum {
    RX_IDLE,              // no file: the next header or offer starts one
    RX_BLOCKS,            // a file was taken: its blocks come in order
    RX_CHECKING,          // a check is open (see above); a part's rest may be all in (remaining 0)
    RX_AWAIT_FILE_CHECK,  // the last byte is in: the sender's check (MSG_FILE_CHECK) decides
    RX_DROPPING,          // a part found different: its rest still on its way is dropped until block 0
};

// The file is written in pieces of this size, each at a multiple of it, by
// the thread that writes behind the station (write_behind.h).
enum : size_t { RX_PIECE = BEHIND_BYTES };

// All this station knows of the file it receives. receive_reset() is the
// station before any file: nothing under way, nothing held.
struct RxFile {
    int phase = RX_IDLE;                 // RX_*: how far the file has come
    int file = -1;                       // the temporary file being written, or -1
    int64_t remaining = 0;               // bytes still expected of the file
    int32_t expected = 0;                // the block number the next block must carry
    int dir = -1;                        // the directory the header arrived in, held open
    char name[MAX_NAME_BYTES + 1] = "";  // the name it takes there
    char shown[OFFER_PATH_BYTES + 2] = "";  // the name as the screen and the sender see it
    char temp[MAX_NAME_BYTES + 24] = "";    // its temporary name (never longer than MAX_NAME_BYTES, see create_temp)
    char stem[MAX_NAME_BYTES + 1] = "";     // the temporary name without a number
    int replaced = 0;                    // it replaced an older file, kept as NAME~
    int same = 0;                        // the file here was the one offered: skipped
    int update = 0;                      // a file of a folder updated where it is (dir: its folder there)
    uint8_t* buffer = nullptr;           // blocks gathered for one write to the file (write_behind.h), or none yet
    size_t buffered = 0;                 // bytes in the buffer
    size_t piece = RX_PIECE;             // this write's length: to the file's next multiple of RX_PIECE
    char failure[128] = "";              // why the file is not being stored; empty while all is well
    int failure_kind = 0;                // what that refusal is (REFUSE_*), for the sender to act on
    int write_failed = 0;                // the refusal was a write that failed (a full disk among them)
    int32_t number = 0;                  // its offer in a batch; 0 for a header
    int inside = -1;                     // the folder it is created in (under the folder's temporary name), or -1
    char path[OFFER_PATH_BYTES + 2] = "";  // its path beneath that folder
    int quiet = 0;                       // refused with its folder: no line of its own
    int take_told = 0;                   // its offer was answered "take": a refusal now is a second answer
    Offer kept = {};                     // its offer: the size, time and bits it keeps
    int ack_owed = 0;                    // its last block's acknowledgement waits for its check
    // A file of a folder: toward a peer that does not wait for the batch's last
    // word (MSG_BATCH_DONE), its last acknowledgement waits, once it checked,
    // for the next message of the batch (receive_release_ack), so that the
    // sender still listens when the folder's end finds something wrong with it.
    // It outlives the file it answers.
    int ack_held = 0;                    // that acknowledgement waits
    int checked = 0;                     // its check was settled: a later hash or word for it does not fit
    int32_t checked_blocks = 0;          // the whole blocks of a part a check named; 0 for a whole file
    int64_t checked_bytes = 0;           // the bytes the check named
    int part = 0;                        // file is a part an earlier copy left
    int check_fd = -1;                   // a whole file here, to hash once the check's answer went
    int theirs_in = 0;                   // the sender's hash of the checked range came
    uint8_t theirs[HASH_BYTES] = {};     // that hash
    int mine_read = 0;                   // this side's range was read whole: mine is its hash
    uint8_t mine[HASH_BYTES] = {};       // this side's hash of the range
    int marked = 0;                      // file carries its source's mark
    int64_t unstarted = 0;               // bytes written since the disk was last asked to take them
    int moded = 0;                       // made with its final bits (in a folder none but this station reaches)
    int last_behind = 0;                 // a small new file of a folder: its bytes wait in the buffer for its
                                         // check, then go to the writer's thread with its time and close
    FileId stored = {};                  // a file stored in a folder: what it was as it was closed
};

extern RxFile rx;

// Where the file lands (receive.cpp), as the check decides it: refused with
// `reason`, of `kind` (REFUSE_*; its blocks dropped from now on); the file here is the one
// offered and stays (skipped); what is here differs and the file comes
// whole (`part`: the part an earlier copy left is written again); or a word
// that does not fit the check ends the file, what is here staying as it was.
int receive_refuse(int kind, const char* reason);
int receive_skip_same();
int receive_take_whole(int part);
int receive_check_unfit();

}  // namespace korvel
