// The messages the stations exchange: their type codes, byte layouts and
// lengths, and the few the host itself builds or looks for (the
// acknowledgement, the quit notice). protocol/README.md describes every type
// byte by byte. Every number in a message is signed little-endian, whatever
// the machine: 32-bit, but for an offer's size and time (64-bit). Header-only, beneath both the
// station and its host, so that each reads the same format without either
// reaching into the other.
#pragma once
#include <cstdint>
#include <cstring>

#include "platform/bytes.h"

namespace korvel {

enum {
    MSG_TEXT = 1,         // 1..: text, ended by a 0 byte
    MSG_FILE_HEADER = 2,  // 1-4: size; 5..: name, ended by a 0 byte
    MSG_BLOCK = 3,        // 1-4: block number; 5-8: n; 9..: n data bytes
    MSG_ACK = 4,
    MSG_DATA_HEADER = 5,  // 1-4: total; 5-8: the sender's tag
    // Beyond the first five, spoken only between stations that both said so
    // (MSG_HELLO); a station that does not know a type ignores it.
    MSG_HELLO = 6,       // 1-4: what the station understands (SPEAKS_*)
    MSG_OFFER = 7,       // a file or folder of a batch; layout in messages.h
    MSG_ANSWER = 8,      // the receiver's word on one offer
    MSG_BATCH_END = 9,   // 1-4: offers the batch held; 5: BATCH_WHOLE or BATCH_STOPPED
    MSG_STOP = 10,       // a batch stops: 1-4: offer number; 5: which side; 6..: reason, ended by 0
    MSG_BATCH_TOTALS = 11,  // what a batch holds: 1-4: files; 5-12: bytes (64-bit)
    MSG_FILE_CHECK = 12, // after a file's last block: its size, time and whole-file hash
    MSG_RESUME = 13,     // the receiver's word once a check is compared: whole, from a block, or skip
    MSG_PART_HASH = 14,  // after a check: the sender's hash of the bytes it named, of its own file
    MSG_LEFT_OUT = 15,   // the sender leaves an entry out: 1-4: its offer (0: never offered); path; reason
    MSG_BATCH_DONE = 16, // the receiver's word that the batch is over on its side: 1-4: files received whole
};

// What the host's window reads of a hello: whether the peer's receiver
// answers a check with MSG_RESUME (the rest of MSG_HELLO in protocol/messages.h).
enum { OFF_HELLO_SPEAKS = 1, HELLO_LENGTH_WIRE = 5, SPEAKS_CHECK_TURNED = 4 };

// What the host's window reads of an offer (the rest in protocol/messages.h).
enum { OFFER_FILE = 0, OFFER_FOLDER = 1 };
enum {
    OFF_NUMBER = 1,       // offer number in an offer, answer and stop
    OFF_OFFER_KIND = 5,   // OFFER_FILE or OFFER_FOLDER
    OFF_OFFER_SIZE = 6,   // 64-bit: bytes of a file, 0 for a folder
    OFF_OFFER_PATH = 30,  // the path, ended by a 0
    OFF_ANSWER_VERDICT_WIRE = 5,  // of an answer: a check (4) names the blocks it holds
    OFF_ANSWER_FROM_WIRE = 6,
    ANSWER_CHECK_WIRE = 4,
    ANSWER_LENGTH_WIRE = 19,
    OFF_RESUME_HOW = 5,   // RESUME_WHOLE, RESUME_FROM or RESUME_SKIP
    OFF_RESUME_FROM = 6,  // the first block that follows
    RESUME_LENGTH_WIRE = 10,
};
enum { RESUME_WHOLE = 0, RESUME_FROM = 1, RESUME_SKIP = 2 };

enum {
    BLOCK_SIZE = 1000,
    MSG_AREA_SIZE = 1024,  // the message area; the largest message is a full block, 1010
    OFF_SIZE = 1,          // size, block number, or total
    OFF_COUNT = 5,         // a block's n, or a data header's tag
    OFF_NAME = 5,
    OFF_TEXT = 1,
    OFF_DATA = 9,
    QUIT_CHAR = 27,
    TEXT_SPARE = 3,  // bytes a text's length covers after its closing 0
};

// Never found in UTF-8 text, so no part of a typed line left in the area reads as it.
static const uint8_t GIVEN_UP_MARK[TEXT_SPARE] = {0xFF, 0xC1, 0xF8};

// Each builds its message at the start of area and returns the length to send.
// A text is cut to what the area holds. The TEXT_SPARE bytes its length
// covers after the 0 keep what the area held; the reader ignores them.
inline int build_text(uint8_t* area, const char* text) {
    size_t len = strnlen(text, MSG_AREA_SIZE - OFF_TEXT - 1 - TEXT_SPARE);
    area[0] = MSG_TEXT;
    memcpy(area + OFF_TEXT, text, len);
    area[OFF_TEXT + len] = 0;
    return (int)len + 1 + 1 + TEXT_SPARE;
}

inline int build_ack(uint8_t* area) {
    area[0] = MSG_ACK;
    return 2;
}

inline int build_quit_notice(uint8_t* area) {
    const char quit[2] = {(char)QUIT_CHAR, 0};
    return build_text(area, quit);
}

// The data count of a block message of `length` bytes that is block number
// `expected`, holds 1 to BLOCK_SIZE bytes and carries them all; 0 when the
// receiver cannot place it.
inline int32_t block_count(const uint8_t* msg, int length, int32_t expected) {
    if (length < OFF_DATA) return 0;
    int32_t number = get32(msg + OFF_SIZE);
    int32_t n = get32(msg + OFF_COUNT);
    return number == expected && n >= 1 && n <= BLOCK_SIZE && n + OFF_DATA <= length ? n : 0;
}

// A message type in a few words, as a line about what the peer sent names it.
inline const char* msg_type_words(int type) {
    static const char* const words[] = {"a message",      "a text message", "a file header", "a block",
                                        "an acknowledgement", "a data header", "a hello",     "an offer",
                                        "an answer",      "a batch end",    "a stop",        "a batch's totals",
                                        "a file check",   "a resume word",  "a part's hash"};
    return type > 0 && type < (int)(sizeof words / sizeof words[0]) ? words[type] : words[0];
}

// Whether a received message of `length` bytes is the quit notice, never
// reading past it.
inline int msg_is_quit_notice(const uint8_t* area, int length) {
    return length >= 2 && area[0] == MSG_TEXT && area[OFF_TEXT] == QUIT_CHAR;
}

}  // namespace korvel
