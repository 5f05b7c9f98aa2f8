// Building and reading the station's messages beyond what the host needs of
// them (wire.h, which also holds the table of every message's fields): headers,
// blocks, the text that gives a file up, and the messages beyond the first five.
#pragma once
#include <cstdint>

#include "protocol/wire.h"

namespace korvel {

// Each builds its message at the start of area and returns the length to send.
int build_file_header(uint8_t* area, int32_t size, const char* name);
int build_block(uint8_t* area, int32_t number, int32_t n);  // the data goes at block_data(area)
int build_data_header(uint8_t* area, int32_t total, int32_t tag);
// `bytes` of the file of offer `number` from `start` are zeros the sender's
// file holds as a hole (read_hole, which the host shares, is in wire.h).
int build_hole(uint8_t* area, int32_t number, int64_t start, int64_t bytes);
// The text a sender sends when it stops a file part way ("'NAME' was not sent
// completely"), with GIVEN_UP_MARK in the three bytes after its closing 0. A
// receiver of the five messages shows it as any text; one of this version
// also ends the transfer of NAME. A typed line never carries the mark.
// Texts to the peer are cut to what its message line shows whole: two rows of 70.
enum { MESSAGE_SHOWN_COLS = 140 };

int build_given_up(uint8_t* area, const char* name);

// What a received message of `length` bytes holds, never reading past it.
int msg_is_given_up(const uint8_t* area, int length, const char* name);  // 1 when it gives up NAME
int read_string(const uint8_t* area, int length, int offset, char* out, int cap);  // (tests) 1 when the 0 is inside
// A text message's text, and a file header's name, into `out` (`cap` bytes): 1
// when its 0 lies inside the message (mr_string says what `out` holds else).
int read_text(const uint8_t* area, int length, char* out, int cap);
int read_header_name(const uint8_t* area, int length, char* out, int cap);
// What a message that does not read as an offer still says of one, so that
// its blocks can be told and dropped: its number (0 when cut short), its
// size (-1 when cut short).
int32_t read_offer_number(const uint8_t* area, int length);
int64_t read_offer_size(const uint8_t* area, int length);

// ---- the messages beyond the first five (protocol/README.md) ------------------

// MSG_HELLO: offers, answers, batch end and stop (1); checks turned around
// (SPEAKS_CHECK_TURNED, 4, in wire.h): the sender hashes the range a check
// names and the receiver compares and decides, so that no message carries a
// hash of the receiver's own bytes; and the batch's last words (8): every
// entry the sender leaves out is told (MSG_LEFT_OUT), and the receiver
// answers the batch's end (MSG_BATCH_DONE), so that the sender ends its batch
// only once the receiver has ended it. Bit 2, a check beside the rest in the
// other direction, is what older stations send; this one neither sends it
// nor reads it, and with a peer whose hello lacks bit 4 nothing is resumed
// or checked. Bit 16: a refusal carries its kind (REFUSE_*); a station that
// does not say so would read a kind as a malformed answer, so it gets none.
// Bit 32: inside a folder, names that begin with a dot are taken as any
// other, and a symbolic link whose target stays inside the folder is offered
// as a link (OFFER_LINK); a station that does not say so refuses both, so
// toward it they are skipped as before.
// Bit 64: a file's holes come as lengths (MSG_HOLE), not as blocks of zeros.
// Bit 256: the station reads MSG_UPDATED, what a receiver that updated a
// folder already there did with its files, for its own line at the end.
enum {
    SPEAKS_OFFERS = 1,
    SPEAKS_BATCH_DONE = 8,
    SPEAKS_KINDS = 16,
    SPEAKS_LINKS = 32,
    SPEAKS_HOLES = 64,
    SPEAKS_UPDATE = 256,
};

enum { BATCH_WHOLE = 0, BATCH_STOPPED = 1 };
// What a refusal is (MSG_ANSWER verdict 3, bytes 6-9), so that the sender acts
// on what happened and never on the words of the reason, which are the
// user's to read. REFUSE_UNSAID is an older station's refusal, a plain one;
// a kind this station does not know reads as REFUSE_OTHER.
enum {
    REFUSE_UNSAID = 0,
    REFUSE_NAME = 1,     // not a name this station takes: hidden, control characters, too long
    REFUSE_TAKEN = 2,    // a name already here that cannot be replaced
    REFUSE_CHECK = 3,    // the whole-file check failed
    REFUSE_CHANGED = 4,  // the file changed while it was sent
    REFUSE_FOLDER = 5,   // its folder was refused: everything in it goes quietly
    REFUSE_DISK = 6,     // a write or sync failed: no space, an I/O error
    REFUSE_MISSING = 7,  // a folder's files went missing before its rename
    REFUSE_KEPT = 8,     // a folder kept under its temporary name at its end
    REFUSE_UNFIT = 9,    // the sender's word did not fit the check
    REFUSE_OTHER = 10,
};
// The reasons a receiver refuses a file by its check.
static const char CHECK_CHANGED[] = "it changed while it was sent";
static const char CHECK_FAILED[] = "its whole-file check failed";
enum { STOP_BY_SENDER = 0, STOP_BY_RECEIVER = 1 };  // MSG_STOP: whose batch end it is

enum { REASON_BYTES = MESSAGE_SHOWN_COLS };  // the longest reason carried

// One entry of a batch. The path is relative to the batch ('/' between
// components): a file or folder sent on its own is its bare name.
struct Offer {
    int32_t number;  // counts from 1 within the batch; answers and stops name it
    int kind;
    int64_t size;
    int64_t mtime_s;
    int32_t mtime_ns;
    int32_t mode;
    char path[OFFER_PATH_BYTES + 2];  // a byte more than the path and its 0: the reader sees the 0 inside
    // A link's target: the bytes between the path's 0 and the 0 that ends
    // the message, `target_len` of them (a 0 among them is the receiver's to
    // refuse, so the reader keeps them all). Empty for a file or folder.
    char target[OFFER_PATH_BYTES + 2];
    int32_t target_len;
};

struct Answer {
    int32_t number;
    int verdict;
    int32_t from_block;  // a check of a part: its whole blocks; else 0
    int64_t held;        // a check: bytes held (from_block blocks, or the whole file); else 0
    int32_t kind;        // a refusal: REFUSE_*; else 0
    char reason[REASON_BYTES + 2];
};

// What the sender found of a file once its last byte was read.
struct FileCheck {
    int32_t number;
    int64_t size;
    int64_t mtime_s;
    int32_t mtime_ns;
    uint8_t hash[16];
};

int build_hello(uint8_t* area, int32_t speaks);
// 0 when the path (and a link's target after it) is longer than an offer
// carries (nothing is built).
int build_offer(uint8_t* area, const Offer* offer);
// Whether a link's path and target of these lengths fit one offer.
int build_offer_link_fits(size_t path_len, size_t target_len);
// A null `reason` is an answer without one; a refusal goes with its `kind`
// (REFUSE_*; without one it reads as an older station's).
int build_answer(uint8_t* area, int32_t number, int verdict, int32_t from_block, const char* reason,
                 int32_t kind = REFUSE_UNSAID);
// A check: `held` bytes of the offer's file are here; the sender's hash of
// that range of its own file follows in MSG_PART_HASH, while the receiver
// hashes its own to compare.
int build_check_answer(uint8_t* area, int32_t number, int32_t from_block, int64_t held);
int build_part_hash(uint8_t* area, int32_t number, int64_t held, const uint8_t* hash);
int build_file_check(uint8_t* area, const FileCheck* check);
int build_resume(uint8_t* area, int32_t number, int how, int32_t from_block);
int build_batch_end(uint8_t* area, int32_t offers, int how);
// The sender stops its batch, or the receiver stops the batch it receives.
int build_stop(uint8_t* area, int32_t number, int side, const char* reason);
// What the batch about to be offered holds, as the sender counted it.
int build_batch_totals(uint8_t* area, int32_t files, int64_t bytes);
// An entry the sender leaves out of its batch: one it never offered
// (number 0), or the file of offer `number`, withdrawn with the reason.
int build_left_out(uint8_t* area, int32_t number, const char* path, const char* reason);
// The receiver has ended the batch: `files` took their names.
int build_batch_done(uint8_t* area, int32_t files);
// One part of a compressed piece (read_squeezed, in wire.h, reads it):
// its `n` bytes of the frame from `data`.
int build_squeezed(uint8_t* area, const SqueezedPart* part);
// What an update of the folder of offer `number` did with its files.
struct Updated {
    int32_t number;
    int32_t news, replaced, same;
};
int build_updated(uint8_t* area, const Updated& u);

// Each reads a received message of `length` bytes without reading past it:
// 1 when it is one of its type and every field is one the sender may send
// (read_hello, which the host shares, is in wire.h). One cut short, or of
// another type, leaves the outputs as they were.
int read_offer(const uint8_t* area, int length, Offer* offer);
int read_answer(const uint8_t* area, int length, Answer* answer);
int read_file_check(const uint8_t* area, int length, FileCheck* check);
int read_part_hash(const uint8_t* area, int length, int32_t* number, int64_t* held, uint8_t* hash);
int read_resume(const uint8_t* area, int length, int32_t* number, int* how, int32_t* from_block);
int read_batch_end(const uint8_t* area, int length, int32_t* offers, int* how);
int read_stop(const uint8_t* area, int length, int32_t* number, int* side, char* reason, int cap);
int read_batch_totals(const uint8_t* area, int length, int32_t* files, int64_t* bytes);
// `path` holds OFFER_PATH_BYTES + 2, `reason` REASON_BYTES + 2.
int read_left_out(const uint8_t* area, int length, int32_t* number, char* path, char* reason);
int read_batch_done(const uint8_t* area, int length, int32_t* files);
int read_updated(const uint8_t* area, int length, Updated* u);  // every count 0 or more

}  // namespace korvel
