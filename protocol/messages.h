// Building and reading the station's messages beyond what the host needs of
// them (wire.h): headers, blocks, the text that gives a file up.
#pragma once
#include <cstdint>

#include "protocol/wire.h"

namespace korvel {

// Each builds its message at the start of area and returns the length to send.
int build_file_header(uint8_t* area, int32_t size, const char* name);
int build_block(uint8_t* area, int32_t number, int32_t n);  // the data goes at area + OFF_DATA
int build_data_header(uint8_t* area, int32_t total, int32_t tag);
// The text a sender sends when it stops a file part way ("'NAME' was not sent
// completely"), with GIVEN_UP_MARK in the three bytes after its closing 0. A
// receiver of the five messages shows it as any text; one of this version
// also ends the transfer of NAME. A typed line never carries the mark.
// Texts to the peer are cut to what its message line shows whole: two rows of 70.
enum { MESSAGE_SHOWN_COLS = 140 };

int build_given_up(uint8_t* area, const char* name);

// What a received message of `length` bytes holds, never reading past it.
int msg_is_given_up(const uint8_t* area, int length, const char* name);  // 1 when it gives up NAME
int msg_string(const uint8_t* area, int length, int offset, char* out, int cap);  // 1 when the 0 is inside

// ---- the messages beyond the first five (protocol/README.md) ------------------

enum { SPEAKS_OFFERS = 1 };  // MSG_HELLO: offers, answers, batch end and stop

enum { ANSWER_TAKE = 1, ANSWER_SKIP = 2, ANSWER_REFUSE = 3 };
enum { BATCH_WHOLE = 0, BATCH_STOPPED = 1 };
enum { STOP_BY_SENDER = 0, STOP_BY_RECEIVER = 1 };  // MSG_STOP: whose batch end it is

enum {
    OFF_OFFER_MTIME = 14,   // 64-bit: seconds since 1970-01-01 UTC
    OFF_OFFER_MTIME_NS = 22,
    OFF_OFFER_MODE = 26,    // permission bits as the sender has them
    OFF_ANSWER_VERDICT = 5,
    OFF_ANSWER_FROM = 6,    // the block a take starts from
    OFF_ANSWER_REASON = 10, // why a refusal, ended by a 0
    OFF_BATCH_HOW = 5,
    OFF_STOP_SIDE = 5,
    OFF_STOP_REASON = 6,
    OFF_TOTALS_BYTES = 5,   // 64-bit
    OFFER_PATH_BYTES = MSG_AREA_SIZE - OFF_OFFER_PATH - 1,  // the longest path an offer carries
    REASON_BYTES = MESSAGE_SHOWN_COLS,                      // the longest reason carried
};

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
};

struct Answer {
    int32_t number;
    int verdict;
    int32_t from_block;
    char reason[REASON_BYTES + 2];
};

int build_hello(uint8_t* area, int32_t speaks);
// 0 when the path is longer than an offer carries (nothing is built).
int build_offer(uint8_t* area, const Offer* offer);
int build_answer(uint8_t* area, int32_t number, int verdict, int32_t from_block, const char* reason);
int build_batch_end(uint8_t* area, int32_t offers, int how);
// The sender stops its batch, or the receiver stops the batch it receives.
int build_stop(uint8_t* area, int32_t number, int side, const char* reason);
// What the batch about to be offered holds, as the sender counted it.
int build_batch_totals(uint8_t* area, int32_t files, int64_t bytes);

// Each reads a received message of `length` bytes without reading past it:
// 1 when it is one of its type and every field is one the sender may send.
int read_hello(const uint8_t* area, int length, int32_t* speaks);
int read_offer(const uint8_t* area, int length, Offer* offer);
int read_answer(const uint8_t* area, int length, Answer* answer);
int read_batch_end(const uint8_t* area, int length, int32_t* offers, int* how);
int read_stop(const uint8_t* area, int length, int32_t* number, int* side, char* reason, int cap);
int read_batch_totals(const uint8_t* area, int length, int32_t* files, int64_t* bytes);

}  // namespace korvel
