// Compressed pieces (protocol/squeeze.cpp): whether the sender compresses
// the next run of a file's blocks, the packing of such a run into one frame,
// and the receiver's gathering and unpacking of it, bounded and untrusted.
// Only between stations whose hellos both say SPEAKS_SQUEEZED.
#pragma once
#include <cstdint>

#include "protocol/wire.h"

namespace korvel {

// ---- the sending side ----------------------------------------------------------

// The sender's account: how the copy goes, which decides whether pieces are
// compressed. Tests read it; squeeze_out_reset() starts it afresh.
struct SqueezeOut {
    int on;                   // the next pieces are compressed
    int64_t span_start_us;    // the span of the copy being measured
    int64_t span_wait_us;     // of it, time waiting for answers the host did not give at once
    int64_t span_wire;        // bytes of messages sent in it
    int64_t span_raw;         // bytes of the file those messages carried
    int64_t waiting_since_us; // a message went and its answer is awaited; 0 when none
    int64_t link_rate;        // bytes a second the link took when it last held the copy back
    int64_t plain_rate;       // file bytes a second of the last such span sent plain
    int64_t plain_at_us;      // when that was measured
    int64_t pack_rate;        // file bytes a second the compressor takes; 0 before it was tried
    int64_t off_for;          // file bytes to go plain yet, after a piece that did not shrink
    int64_t off_next;         // how many the next such pause lasts
    uint64_t pieces;          // pieces compressed and sent
    uint64_t pieces_plain;    // pieces tried that went as blocks
    int64_t answered_us;      // when the last answer came, if nothing went since
};
extern SqueezeOut sq_out;

enum : int64_t {
    SQ_SPAN_US = 50000,        // the span over which the copy's pace is measured
    SQ_PAUSE_FIRST = 1000000,  // a piece that does not shrink: the next this many bytes go plain
    SQ_PAUSE_MOST = 64000000,  // each such pause in a row doubles, up to this
    SQ_PROBE_US = 2000000,     // compressing while the link no longer waits: plain again this often, to compare
};

int squeeze_out_reset();
// Whether the next piece of the file is compressed: the peer understands it
// and the copy's pace, as measured, says that it pays. Asked once a piece
// (PIECE_BLOCKS blocks), at `now_us` (squeeze_now_us()).
int squeeze_wanted(int64_t now_us);
// A message of the file went (`wire` bytes, `raw` bytes of the file in it),
// and its answer is awaited; the answer came.
int squeeze_sent(int wire, int raw);
int squeeze_answered();
// Packs `raw` (n bytes, at most PIECE_BYTES) into `frame`: its length when it
// shrank enough to pay (a part's fields included), else 0 and the next bytes
// go plain for a while.
int32_t squeeze_pack(const uint8_t* raw, int32_t n, uint8_t* frame);

// ---- the receiving side ---------------------------------------------------------

// A part of a piece arrives for the block `expected`, with `remaining` bytes
// of the file still to come: 1 when it completed the piece and `*bytes`
// holds its part->raw bytes, 0 when more parts are to come, -1 when it does
// not fit (the piece does not begin at `expected`, would pass the file's
// end, does not go on from the part before, or does not decompress to
// exactly its bytes): the receiver ends the run on it, as on any block it
// cannot place.
int squeeze_take(const SqueezedPart* part, int32_t expected, int64_t remaining, const uint8_t** bytes);
int squeeze_gathering();  // 1 while a piece's parts are arriving
int squeeze_in_reset();   // a file starts or starts again: no piece is under way
int64_t squeeze_now_us();  // microseconds of the monotonic clock, for the calls above

}  // namespace korvel
