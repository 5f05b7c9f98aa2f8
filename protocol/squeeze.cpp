// Compressed pieces: a run of up to PIECE_BLOCKS blocks of a file packed
// into one frame (zstd, fast level) and sent as parts that each fit the
// message area (MSG_SQUEEZED), when the link, not this station, holds the
// copy back. This file owns the decision, the packing and the receiver's
// unpacking; batch_send.cpp and receive.cpp place what it gives them.
//
// The decision is measured as the copy runs, over spans of SQ_SPAN_US. The
// station waits for an answer after each message; while the host's window
// has room, the host gives it at once. A span in which the station spent a
// quarter of its time waiting for answers the host could not give at once
// (the window full, the socket not taking more) is one the link held back:
// then bytes on the wire are what the copy is short of, and pieces are
// compressed as long as the compressor, as timed on the pieces it packed,
// takes the file's bytes at least half again as fast as the link takes
// wire bytes (so on a fast path, where the station keeps the link busy
// with plain blocks, nothing is compressed). A span in which the station
// never waited while it compressed is one the compressor held back: it
// compresses on only while that beats the rate the link gave plain blocks,
// measured again every SQ_PROBE_US. A piece that does not shrink by an
// eighth (random or already compressed bytes) goes as plain blocks, and the
// next SQ_PAUSE_FIRST bytes go plain without trying, a pause that doubles
// with each such piece in a row.
//
// The receiver trusts nothing of a piece: its bytes are bounded before it
// is decompressed (at most PIECE_BYTES, no more than the file has left, the
// frame's own content size equal to them), the output buffer holds only
// them, and a frame that does not decompress to exactly them, or has bytes
// after its end, is refused as any block that cannot be placed.
#include "protocol/squeeze.h"

#include <cstring>
#include <zstd.h>

#include "control/station.h"
#include "platform/clock.h"

namespace korvel {

SqueezeOut sq_out;

enum {
    SQ_LEVEL = 1,             // fast, and on a slow link far faster than the link
    SQ_WAIT_COUNTED_US = 100, // shorter waits are the station's own turn, not the link
};

static ZSTD_CCtx* pack_ctx;
static ZSTD_DCtx* unpack_ctx;

int64_t squeeze_now_us() { return clock_us(); }

int squeeze_out_reset() {
    sq_out = SqueezeOut();
    // A batch starts compressing: before its first span is over the window
    // and the sockets may take many megabytes at once, which a slow link
    // then carries for seconds. Its first span decides.
    sq_out.on = 1;
    sq_out.off_next = SQ_PAUSE_FIRST;
    return 1;
}

static int64_t per_second(int64_t bytes, int64_t us) { return us > 0 ? bytes * 1000000 / us : 0; }

// The span just measured decides the next one.
static int judge_span(int64_t now_us) {
    SqueezeOut& s = sq_out;
    int64_t length = now_us - s.span_start_us;
    if (s.span_raw > 0 && length > 0) {
        int64_t wire_rate = per_second(s.span_wire, length), raw_rate = per_second(s.span_raw, length);
        int held_back = s.span_wait_us * 4 >= length;
        if (held_back) {
            s.link_rate = wire_rate;
            if (!s.on || s.off_for > 0) {
                s.plain_rate = raw_rate;
                s.plain_at_us = now_us;
            }
            s.on = s.pack_rate == 0 || s.pack_rate * 2 >= s.link_rate * 3;
        } else if (s.on) {
            s.on = s.plain_rate > 0 && raw_rate * 10 > s.plain_rate * 11 && now_us - s.plain_at_us < SQ_PROBE_US;
        }
    }
    s.span_start_us = now_us;
    s.span_wait_us = s.span_wire = s.span_raw = 0;
    return 1;
}

int squeeze_wanted(int64_t now_us) {
    if (!(peer_speaks & SPEAKS_SQUEEZED)) return 0;
    if (sq_out.span_start_us == 0) sq_out.span_start_us = now_us;
    if (now_us - sq_out.span_start_us >= SQ_SPAN_US) judge_span(now_us);
    return sq_out.on && sq_out.off_for <= 0;
}

int squeeze_sent(int wire, int raw) {
    if (!(peer_speaks & SPEAKS_SQUEEZED)) return 0;  // nothing to decide: no clock read a block
    SqueezeOut& s = sq_out;
    s.span_wire += wire;
    s.span_raw += raw;
    if (s.off_for > 0) s.off_for -= raw;
    // Sent right after an answer, the wait runs from that answer: the few
    // microseconds of building this message are far below what counts, and
    // the clock is read once a block, not twice.
    s.waiting_since_us = s.answered_us != 0 ? s.answered_us : squeeze_now_us();
    s.answered_us = 0;
    return 1;
}

int squeeze_answered() {
    if (!(peer_speaks & SPEAKS_SQUEEZED)) return 0;
    SqueezeOut& s = sq_out;
    if (s.waiting_since_us == 0) return 0;
    int64_t now = squeeze_now_us();
    if (now - s.waiting_since_us >= SQ_WAIT_COUNTED_US) s.span_wait_us += now - s.waiting_since_us;
    s.waiting_since_us = 0;
    s.answered_us = now;
    return 1;
}

// Whether a frame of `frame` bytes saves an eighth of what the blocks of `n`
// bytes cost on the wire, each part's and each block's fields counted.
static int pays(int32_t frame, int32_t n) {
    int64_t parts = (frame + SQ_PART_BYTES - 1) / SQ_PART_BYTES;
    int64_t packed = frame + parts * OFF_SQ_DATA;
    int64_t plain = n + (int64_t)piece_blocks(n) * (OFF_DATA + BLOCK_SPARE);
    return packed * 8 <= plain * 7;
}

static int32_t pause_plain() {
    sq_out.pieces_plain++;
    sq_out.off_for = sq_out.off_next;
    sq_out.off_next = sq_out.off_next * 2 > SQ_PAUSE_MOST ? SQ_PAUSE_MOST : sq_out.off_next * 2;
    return 0;
}

int32_t squeeze_pack(const uint8_t* raw, int32_t n, uint8_t* frame) {
    if (n < 1 || n > PIECE_BYTES) return 0;
    if (pack_ctx == nullptr) pack_ctx = ZSTD_createCCtx();
    if (pack_ctx == nullptr) return pause_plain();  // no memory for it: plain blocks need none
    int64_t start = squeeze_now_us();
    // The frame's room is its bytes less one: a frame that needs more never pays.
    size_t z = ZSTD_compressCCtx(pack_ctx, frame, (size_t)n - 1, raw, (size_t)n, SQ_LEVEL);
    int64_t rate = per_second(n, squeeze_now_us() - start + 1);
    sq_out.pack_rate = sq_out.pack_rate == 0 ? rate : (sq_out.pack_rate * 3 + rate) / 4;
    if (ZSTD_isError(z) || !pays((int32_t)z, n)) return pause_plain();
    sq_out.off_next = SQ_PAUSE_FIRST;
    sq_out.pieces++;
    return (int32_t)z;
}

// ---- the receiving side ---------------------------------------------------------

static uint8_t in_frame[PIECE_BYTES], in_bytes[PIECE_BYTES];
static SqueezedPart in_piece;  // the piece whose parts are arriving
static int32_t in_have;        // of its frame, bytes arrived
static int in_open;

int squeeze_gathering() { return in_open; }

int squeeze_in_reset() {
    in_open = 0;
    in_have = 0;
    return 1;
}

// The whole frame is in: it must be one frame that says it holds exactly
// the piece's bytes, and decompress to them within a buffer of that size.
static int unpack(const uint8_t** bytes) {
    const SqueezedPart& p = in_piece;
    if (ZSTD_getFrameContentSize(in_frame, (size_t)p.frame) != (unsigned long long)p.raw) return -1;
    if (ZSTD_findFrameCompressedSize(in_frame, (size_t)p.frame) != (size_t)p.frame) return -1;
    if (unpack_ctx == nullptr) unpack_ctx = ZSTD_createDCtx();
    if (unpack_ctx == nullptr) return -1;
    size_t got = ZSTD_decompressDCtx(unpack_ctx, in_bytes, (size_t)p.raw, in_frame, (size_t)p.frame);
    if (ZSTD_isError(got) || got != (size_t)p.raw) return -1;
    *bytes = in_bytes;
    return 1;
}

int squeeze_take(const SqueezedPart* part, int32_t expected, int64_t remaining, const uint8_t** bytes) {
    const SqueezedPart& p = *part;
    // A piece inside the file is whole blocks; only the file's last may be short.
    if (p.first != expected || p.raw > remaining || (p.raw < remaining && p.raw % BLOCK_SIZE != 0)) return -1;
    if (p.at == 0) {
        if (in_open) return -1;
        in_piece = p;
        in_have = 0;
    } else if (!in_open || p.raw != in_piece.raw || p.frame != in_piece.frame || p.at != in_have) {
        return -1;
    }
    memcpy(in_frame + p.at, p.data, (size_t)p.n);
    in_have += p.n;
    in_open = in_have < p.frame;
    return in_open ? 0 : unpack(bytes);
}

}  // namespace korvel
