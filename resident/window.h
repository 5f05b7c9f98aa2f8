// The streaming window: the host's account of the blocks its station sent
// that the peer program has not acknowledged yet. The station still waits for
// an acknowledgement after every block; while the bytes in flight fit the
// window, the host gives it one at once and later drops the peer program's
// real acknowledgement of that block. The last block of a transfer, read from
// the header, or the offer of a file, that the station sent before it, is
// never answered early, so a sender sees a transfer finished only when the
// peer program has stored all of it.
//
// Acknowledgements do not say which block they answer: the peer program sends
// one per block it accepts, in order, so the oldest block in flight is the one
// answered. Only this station's outgoing blocks and the acknowledgements that
// come back are counted; the peer's own blocks and this station's answers to
// them pass by untouched.
//
// A long path needs a window of its bytes in flight from the first block,
// and growing to it takes round trips. An offer sent with nothing in flight
// waits for its answer, so the two time the path's round trip just before
// the file's blocks go; the join of a sealed link times one too, before any
// transfer (one with a header, which nothing answers, included). The window
// opens at once to what the fastest sealed link puts in flight over the
// shortest round trip timed, and grows from there as before. A window larger
// than the path holds costs nothing: what the path does not take waits
// unsent, and the early answers stop.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum : int64_t {
    WINDOW_START = 256 * 1024,          // bytes in flight at first
    // The most it grows to: a path of 300 ms round trip carries about 1.7 GB/s
    // with it (a sealed link here sends about 1.2 GB/s, which 300 ms turns
    // into 360 MB in flight); the bytes in flight wait in the network, not here.
    WINDOW_MAX = 512 * 1024 * 1024,
    // Blocks the account can hold (4 bytes each). Half of them, the bound on
    // early blocks below, are 530 MB of full blocks: about WINDOW_MAX.
    WINDOW_BLOCKS = 1048576,
    WINDOW_EARLY_BLOCKS = WINDOW_BLOCKS / 2,  // blocks in flight beyond which none is answered early
    // The window a timed round trip opens, per millisecond of it: above the
    // rate a sealed link sends at its fastest, so the window is not what
    // holds such a link back; about 360 ms of it reaches WINDOW_MAX.
    WINDOW_BYTES_PER_MS = 1500000,
};

// The clock the round trips are timed with (link_now_ms); only tests change it.
extern int64_t (*window_clock_ms)();

struct Window {
    int pipelined;        // 0: every acknowledgement comes from the peer program
    int tx_known;         // the transfer under way has a known end
    int64_t tx_remaining; // its bytes not yet sent
    int32_t tx_number;    // the block number it expects next
    int64_t tx_size;      // the last file offered: a word to send it whole starts it again
    int32_t tx_offer;     // its offer number: the receiver's check and word name it
    int peer_turned;      // the peer's hello says its receiver answers a check with its word
    uint32_t head, count; // blocks in flight that the account holds, oldest first
    uint64_t overflow;    // blocks beyond the account's room, newest, none answered early
    int64_t in_flight;    // bytes of the blocks in flight (of a hole: the bytes it covers)
    int64_t size;         // the window: bytes that may be in flight
    uint64_t blocks_sent, acks_seen, grow_after;
    int owed;             // the newest block may still be answered early
    uint64_t transfers_sent;  // transfers whose last block the station has sent
    int32_t timed_offer;  // an offer that went with nothing in flight: its answer times the round trip (0: none)
    int64_t timed_at_ms;  // when it went
    int64_t path_rtt_ms;  // the shortest round trip timed on the link; -1 before any
    uint64_t squeezed_sent;   // parts of compressed pieces the station has sent
};

extern Window win;

int window_reset(int pipelined);
// Every message the station sends, before it goes to the link.
int window_sent(const uint8_t* msg, int n);
// Every other message from the peer, as it is handed to the station: the
// peer's hello, and the receiver's check and word on the file being sent,
// which say from which block that file's blocks go. The answer to an offer
// timed opens the window to the round trip it took.
int window_received(const uint8_t* msg, int n);
// A round trip timed on the link otherwise (the join's): the window opens
// to it as to an offer's.
int window_round_trip(int64_t rtt_ms);
// A MSG_ACK arrived from the peer: 1 when it answers a block answered early
// and is dropped, 0 when the station must get it.
int window_ack_arrived();
// 1 when the station's newest block may be answered now: it is owed an
// answer, the bytes in flight fit the window and the unsent queue has room.
// A window that alone holds the station back grows, once per round trip.
int window_may_answer(size_t unsent, size_t unsent_room);
int window_answered();  // the newest block was answered early

}  // namespace korvel
