// The link between two hosts: messages travel as frames, a 32-bit
// little-endian length and that many bytes. A frame of length 0 is a
// heartbeat and is never delivered. Frames arrive whole, once and in order,
// or the link is reported lost.
#pragma once
#include <cstddef>
#include <cstdint>

namespace korvel {

enum {
    FRAME_HEADER = 4,
    FRAME_MAX = 2048,           // the largest payload a peer may send
    LINK_WRITE_TIMEOUT_MS = 15000,
};

struct Link {
    int fd;
    int lost;                // 1 once the link closed, failed or broke the framing
    uint8_t in[65536];       // bytes read and not yet taken as frames
    size_t in_start, in_end;
};

int link_open(Link* l, int fd);
int link_write_frame(Link* l, const uint8_t* data, int n);   // 1 sent; 0 when the link is lost
// 1 with a frame in out; 0 when none came within wait_ms; -1 when the link is lost.
// A frame longer than cap breaks the link.
int link_read_frame(Link* l, uint8_t* out, int cap, int* n, int wait_ms);
int link_close(Link* l);

}  // namespace korvel
