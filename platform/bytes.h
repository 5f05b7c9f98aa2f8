// Numbers as the wire carries them: 32-bit (and, in offers, 64-bit) little-endian whatever the
// machine, in the station's messages and in the link's frame and record
// lengths alike; and the one bounded reader that every received message is
// read through. The reader lives here, beneath everything, because both the
// station and its host (which links only platform and link) read messages
// with it; it knows bytes and numbers only, not what a message means.
#pragma once
#include <cstdint>

namespace korvel {

inline int32_t get32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

inline void put32(uint8_t* p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

inline int64_t get64(const uint8_t* p) {
    return (int64_t)((uint64_t)(uint32_t)get32(p) | (uint64_t)(uint32_t)get32(p + 4) << 32);
}

inline void put64(uint8_t* p, int64_t v) {
    put32(p, (int32_t)(uint32_t)(uint64_t)v);
    put32(p + 4, (int32_t)(uint32_t)((uint64_t)v >> 32));
}

// A cursor over a received message of `len` bytes. Each read takes the next
// field; one that would pass the end reads 0 and marks the reader failed,
// and every read after a failure fails too, so that reading a message is a
// run of reads in the order of its fields and one check of `failed` at the
// end (mr_done), never a length compared by hand.
struct MsgReader {
    const uint8_t* p;
    int len;
    int at;
    int failed;
};

inline MsgReader mr_start(const uint8_t* p, int len) {
    MsgReader r = {p, len < 0 ? 0 : len, 0, len < 0};
    return r;
}

// 1 when `n` more bytes lie inside the message; else the reader fails.
inline int mr_room(MsgReader* r, int n) {
    if (r->failed || n < 0 || n > r->len - r->at) r->failed = 1;
    return !r->failed;
}

inline int mr_u8(MsgReader* r) { return mr_room(r, 1) ? r->p[r->at++] : 0; }

inline int32_t mr_i32(MsgReader* r) {
    if (!mr_room(r, 4)) return 0;
    r->at += 4;
    return get32(r->p + r->at - 4);
}

inline int64_t mr_i64(MsgReader* r) {
    if (!mr_room(r, 8)) return 0;
    r->at += 8;
    return get64(r->p + r->at - 8);
}

// The next `n` bytes where they lie in the message; null when they do not.
inline const uint8_t* mr_bytes(MsgReader* r, int n) {
    if (!mr_room(r, n)) return nullptr;
    r->at += n;
    return r->p + r->at - n;
}

// A text ended by a 0 inside the message, copied into `out` (`cap` bytes).
// At most cap - 1 bytes are looked at, the 0 among them: a text that needs
// more, or whose 0 lies past the message's end, fails the reader, and `out`
// then holds what was looked at, ended by a 0. So an `out` one byte larger
// than the longest text accepted tells a text too long from one that fits.
inline int mr_string(MsgReader* r, char* out, int cap) {
    if (cap < 1) {
        r->failed = 1;
        return 0;
    }
    int i = 0;
    for (; !r->failed && r->at + i < r->len && i < cap - 1; i++) {
        out[i] = (char)r->p[r->at + i];
        if (out[i] == 0) {
            r->at += i + 1;
            return 1;
        }
    }
    out[i] = 0;
    r->failed = 1;
    return 0;
}

// 1 when every read so far lay inside the message.
inline int mr_done(const MsgReader* r) { return !r->failed; }

}  // namespace korvel
