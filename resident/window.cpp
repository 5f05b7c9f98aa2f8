// The streaming window's account (see window.h). Each block in flight is one
// entry of a ring, oldest first: its length, and whether the station was
// already answered for it. The transfer's end is mirrored from the header
// exactly as the receiving station counts it, so the block the receiver
// completes the transfer with is the one never answered early.
#include "resident/window.h"

#include "link/link.h"
#include "protocol/wire.h"

namespace korvel {

Window win;
int64_t (*window_clock_ms)() = link_now_ms;

enum : uint32_t { EARLY_MARK = 0x80000000u };

// A block's length, or the bytes a hole covers (HOLE_MAX_BYTES at most).
static uint32_t sent_ring[WINDOW_BLOCKS];

int window_reset(int pipelined) {
    win = Window();
    win.pipelined = pipelined;
    win.size = WINDOW_START;
    win.path_rtt_ms = -1;
    return 1;
}

// An offer goes: with nothing in flight, nothing the receiver reads stands
// before it, and its answer comes one round trip later (with the receiver's
// own moment to decide, which only makes the round trip look longer).
static int time_offer(int32_t number) {
    win.timed_offer = win.count == 0 && win.overflow == 0 ? number : 0;
    win.timed_at_ms = window_clock_ms();
    return 1;
}

// The answer to the offer timed: the window is at least what the round trip
// holds at WINDOW_BYTES_PER_MS, within its bounds. The shortest round trip
// is the path's; a window already larger stays as it is.
static int answer_timed(int32_t number) {
    if (win.timed_offer == 0 || number != win.timed_offer) return 1;
    win.timed_offer = 0;
    return window_round_trip(window_clock_ms() - win.timed_at_ms);
}

int window_round_trip(int64_t rtt) {
    if (!win.pipelined || rtt < 0) return 1;
    if (win.path_rtt_ms < 0 || rtt < win.path_rtt_ms) win.path_rtt_ms = rtt;
    int64_t want = win.path_rtt_ms > WINDOW_MAX / WINDOW_BYTES_PER_MS ? (int64_t)WINDOW_MAX
                                                                         : win.path_rtt_ms * WINDOW_BYTES_PER_MS;
    if (want > win.size) win.size = want;
    return 1;
}

// A header starts a transfer whose size the receiver reads the same way.
static int start_transfer(int64_t size) {
    win.tx_known = size > 0;
    win.tx_remaining = size;
    win.tx_number = 0;
    win.owed = 0;
    return 1;
}

// The transfer goes on by `blocks` numbers and `bytes`: 1 while some of it is
// still to come.
static int moved_on(int32_t blocks, int64_t bytes) {
    win.tx_number += blocks;
    win.tx_remaining -= bytes;
    if (win.tx_remaining > 0) return 1;
    win.tx_known = 0;
    win.transfers_sent++;
    return 0;
}

// The block may be answered early: it is the next of a transfer with a known
// end, the receiver will accept it, and it is not the one that ends it.
static int block_may_go_early(const uint8_t* msg, int n) {
    int32_t number = 0, count = 0;
    if (!win.tx_known || !read_block_head(msg, n, &number, &count)) return 0;
    count = block_count(msg, n, win.tx_number);
    if (count == 0) {
        win.tx_known = 0;  // the receiver ends the run on such a block
        return 0;
    }
    return moved_on(1, count);
}

// A hole takes the numbers of the blocks it covers and their bytes, as the
// receiver places it, and one acknowledgement as a block: so the account
// stays in step with the receiver's next block, and a hole that ends the
// file is never answered early.
static int hole_may_go_early(const uint8_t* msg, int n) {
    int32_t number = 0;
    int64_t start = 0, bytes = 0;
    if (!win.tx_known || !read_hole(msg, n, &number, &start, &bytes)) return 0;
    int32_t blocks = number == win.tx_offer ? hole_blocks(start, bytes, win.tx_number, win.tx_remaining) : 0;
    if (blocks == 0) {
        win.tx_known = 0;  // the receiver ends the run on such a hole
        return 0;
    }
    return moved_on(blocks, bytes);
}

// A part of a compressed piece is a block to the account: each is answered
// once. Only the last part carries the piece's bytes, and moves the
// transfer on by the blocks it stands for; the part that ends the transfer
// is never answered early.
static int part_may_go_early(const uint8_t* msg, int n) {
    SqueezedPart p;
    if (!win.tx_known) return 0;
    if (!read_squeezed(msg, n, &p) || p.first != win.tx_number || p.raw > win.tx_remaining) {
        win.tx_known = 0;  // the receiver ends the run on such a part
        return 0;
    }
    if (p.at + p.n < p.frame) return 1;
    return moved_on(piece_blocks(p.raw), p.raw);
}

// `n` bytes in flight: a block's length, or the bytes a hole covers. One
// beyond the account's room counts as a full message, as its answer will.
static int track_block(int64_t n, int early_candidate) {
    win.blocks_sent++;
    win.owed = 0;
    if (win.overflow > 0 || win.count == WINDOW_BLOCKS) {
        win.overflow++;
        win.in_flight += n < MSG_AREA_SIZE ? n : (int64_t)MSG_AREA_SIZE;
        return 1;
    }
    sent_ring[(win.head + win.count) % WINDOW_BLOCKS] = (uint32_t)n;
    win.count++;
    win.in_flight += n;
    win.owed = early_candidate;
    return 1;
}

int window_sent(const uint8_t* msg, int n) {
    if (!win.pipelined || n < 1) return 1;
    switch (msg_type(msg, n)) {
        case MSG_FILE_HEADER:
            return start_transfer(header_size(msg, n));
        case MSG_DATA_HEADER: {
            int32_t total = 0, tag = 0;
            return start_transfer(read_data_header(msg, n, &total, &tag) ? total : 0);
        }
        // A file's offer is a header with a 64-bit size; a folder's has no blocks.
        case MSG_OFFER: {
            int32_t number = 0;
            int kind = 0;
            int64_t size = 0;
            if (!read_offer_head(msg, n, &number, &kind, &size)) return 1;
            time_offer(number);
            if (kind != OFFER_FILE) return 1;
            win.tx_size = size;
            win.tx_offer = number;
            return start_transfer(win.tx_size);
        }
        case MSG_BLOCK: {
            int early = block_may_go_early(msg, n);
            return track_block(n > MSG_AREA_SIZE ? MSG_AREA_SIZE : n, early);
        }
        // A piece's last part counts the piece's bytes too, as blocks of
        // them would: a peer that stops holds a sender of zeros back as soon
        // as one of noise.
        case MSG_SQUEEZED: {
            SqueezedPart p;
            int64_t counted = n > MSG_AREA_SIZE ? MSG_AREA_SIZE : n;
            if (read_squeezed(msg, n, &p) && p.at + p.n == p.frame) counted += p.raw;
            win.squeezed_sent++;
            int early = part_may_go_early(msg, n);
            return track_block(counted, early);
        }
        // A hole counts as the bytes it covers: the window bounds what has
        // moved and is not yet answered, as blocks or as lengths, so a peer
        // that stops answering holds a sender of holes back as soon as one
        // of blocks. One the peer cannot place counts as a message.
        case MSG_HOLE: {
            int32_t number = 0;
            int64_t start = 0, bytes = 0;
            int early = hole_may_go_early(msg, n);
            int sized = read_hole(msg, n, &number, &start, &bytes) && bytes > 0 && bytes <= HOLE_MAX_BYTES;
            return track_block(sized ? bytes : (int64_t)MSG_AREA_SIZE, early);
        }
        default:
            return 1;
    }
}

// A check of a part: its rest goes at once, from the block the check names,
// before any block of the file went. Checked otherwise (a whole file), no
// block goes before the receiver's word.
static int resume_at(int32_t from) {
    if (from <= 0 || !win.tx_known || win.tx_number != 0) return 1;
    win.tx_remaining -= (int64_t)from * BLOCK_SIZE;
    win.tx_number = from;
    win.tx_known = win.tx_remaining > 0;
    return 1;
}

// Read as the station gets each message, so that the account turns where
// the station's stream turns: the station sends nothing in between. The
// receiver's word "whole" starts the file again from its first block, even
// after blocks of its rest went (the part there differed), and what of the
// rest is in flight is answered by the receiver, not early; "skip" sends
// none. With a peer that checks the older way (its hello without bit 4) the
// sender sends every checked file whole from its first block, and the
// account stays as the offer set it.
int window_received(const uint8_t* msg, int n) {
    if (!win.pipelined || n < 1) return 1;
    switch (msg_type(msg, n)) {
        case MSG_HELLO: {
            int32_t speaks = 0;
            if (read_hello(msg, n, &speaks)) win.peer_turned = (speaks & SPEAKS_CHECK_TURNED) != 0;
            return 1;
        }
        case MSG_ANSWER: {
            int32_t number = 0, from = 0;
            int verdict = 0;
            if (!read_answer_head(msg, n, &number, &verdict, &from)) return 1;
            answer_timed(number);
            if (!win.peer_turned || number != win.tx_offer || verdict != ANSWER_CHECK) return 1;
            return resume_at(from);
        }
        case MSG_RESUME: {
            int32_t number = 0, from = 0;
            int how = 0;
            if (!win.peer_turned || !read_resume_head(msg, n, &number, &how, &from) || number != win.tx_offer) return 1;
            if (how == RESUME_WHOLE) return start_transfer(win.tx_size);
            if (how == RESUME_SKIP) win.tx_known = 0;
            return 1;
        }
        default:
            return 1;
    }
}

int window_ack_arrived() {
    if (win.count == 0 && win.overflow == 0) return 0;
    win.acks_seen++;
    if (win.count == 0) {
        win.overflow--;
        win.in_flight -= MSG_AREA_SIZE;
        if (win.in_flight < 0) win.in_flight = 0;
        return 0;
    }
    uint32_t entry = sent_ring[win.head];
    win.head = (win.head + 1) % WINDOW_BLOCKS;
    win.count--;
    win.in_flight -= entry & ~EARLY_MARK;
    // The owed block was the newest; its own acknowledgement answers it.
    if (win.count == 0 && win.overflow == 0) win.owed = 0;
    return (entry & EARLY_MARK) != 0;
}

int window_may_answer(size_t unsent, size_t unsent_room) {
    if (!win.owed || unsent > unsent_room || win.count > WINDOW_EARLY_BLOCKS) return 0;
    if (win.in_flight <= win.size) return 1;
    // Held by the window alone, with the socket keeping up: the path holds
    // more than the window. Once per round trip, as the answers come back;
    // fourfold, as TCP below already paces the path and a slow path never
    // lets the window grow, so a long fast path fills in a few round trips.
    if (unsent == 0 && win.size < WINDOW_MAX && win.acks_seen >= win.grow_after) {
        win.size = win.size * 4 > WINDOW_MAX ? WINDOW_MAX : win.size * 4;
        win.grow_after = win.blocks_sent;
    }
    return win.in_flight <= win.size;
}

int window_answered() {
    if (!win.owed) return 0;
    uint32_t tail = (win.head + win.count - 1) % WINDOW_BLOCKS;
    sent_ring[tail] |= EARLY_MARK;
    win.owed = 0;
    return 1;
}

}  // namespace korvel
