// The link between two hosts: messages travel as frames, a 32-bit
// little-endian length and that many bytes. A frame of length 0 is a
// heartbeat and is never delivered. Frames arrive whole, once and in order,
// or the link is reported lost.
//
// A sealed link (the network link, once the join code was proven) carries
// frames inside records: a record is a 32-bit length and the frames written
// together, encrypted and authenticated as one (the length too), so a write
// costs one seal however many frames it carries. The cipher is the one the
// join agreed on: AES-256-GCM where both machines run it in hardware (about
// twice as fast), ChaCha20-Poly1305 otherwise. Each direction numbers its
// records from the count the join left off at, so a record that was changed,
// dropped, replayed or moved does not open and ends the link. Heartbeats
// travel sealed too. The local link stays plain.
//
// Frames may be queued and written together (link_queue, link_flush): the
// queue holds only what the socket has not taken yet, sealed as it will go.
//
// Liveness: a side that has written nothing for link_heartbeat_ms sends a
// heartbeat when link_keepalive is called; a side that has received nothing,
// not even a heartbeat, for link_timeout_ms counts the link as lost. A write
// that fails (the peer closed) ends the writing, but the frames the peer sent
// before it closed are still read and delivered before the link counts as lost.
//
// Ending: a socket closed while the peer's bytes wait unread in it is reset,
// and a reset throws away what this side had not yet got across. So a link
// ends the orderly way: its last frame written, its writing shut (the peer
// reads to the end and then sees it close), and what the peer still sends read
// until it closes too. What cannot finish at once may be left to a process of
// its own (link_linger), which needs no keys: all it writes is sealed already.
#pragma once
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sodium.h>

struct evp_cipher_ctx_st;  // libcrypto's cipher context

namespace korvel {

enum {
    FRAME_HEADER = 4,
    FRAME_MAX = 2048,  // the largest payload a peer may send
    LINK_KEY_BYTES = 32,
    LINK_TAG_BYTES = 16,
    // Read at once: the several records a streaming peer writes together
    // come in one call (and its acknowledgements go back in one write).
    LINK_IN_BYTES = 524288,
    // Queued frames the socket has not taken yet: room for a streaming
    // station's few hundred blocks written together, and as much again for
    // its other messages.
    LINK_OUT_BYTES = 1048576,
    LINK_WAIT_BUFFERED = -1,  // link_read_frame: only frames already read, no call to the socket
    RECORD_MAX = 65536,       // the most plain bytes (frames with their lengths) one sealed record carries
    LINK_IN_WAIT_MS = 5,      // the longest link_wait_in waits in the socket
};

// Liveness timing. Only tests change these, to run in fractions of a second.
extern int link_heartbeat_ms;  // 2000: idle writer sends a heartbeat
extern int link_timeout_ms;    // 12000: silent peer is lost; also the longest a write may stall

enum { LINK_CHACHA20_POLY1305 = 0, LINK_AES256_GCM = 1 };

// The keys of a sealed link and where each direction's frame count stands.
struct LinkKeys {
    int32_t sealed;                    // 0: plain frames
    uint32_t cipher;                   // LINK_CHACHA20_POLY1305 or LINK_AES256_GCM
    uint8_t out[LINK_KEY_BYTES];       // seals what this side writes
    uint8_t in[LINK_KEY_BYTES];        // opens what the peer writes
    uint64_t count_out, count_in;      // the number of the next frame each way
    // The join's own round trip as this side timed it, in ms (0: not timed):
    // the streaming window opens to it before the first block.
    int32_t round_trip_ms;
};

struct Link {
    int fd;
    int lost;                // 1 once the link closed, failed, went silent or broke the framing
    int in_done;             // 1 once nothing more will be read either
    int in_wait;             // 1 when link_wait_in may wait in the socket (its receive timeout is set)
    LinkKeys keys;
    crypto_aead_aes256gcm_state aes_out, aes_in;  // with AES-256-GCM: the keys expanded once
    evp_cipher_ctx_st *bulk_out, *bulk_in;        // the same keys, for long records (libcrypto)
    int64_t last_in_ms, last_out_ms;  // monotonic time of the last frame in, of the last bytes out
    pthread_mutex_t lock;    // for a link written from two threads: taken by the callers, and by link_close
    uint8_t in[LINK_IN_BYTES];  // bytes read and not yet taken as frames
    size_t in_start, in_end;
    size_t plain_start, plain_end;  // sealed: the opened record's frames not yet taken, inside in
    uint8_t out[LINK_OUT_BYTES];  // frames queued, not yet taken by the socket
    size_t out_start, out_end;
    size_t record_at;        // sealed: where the record still open for more frames starts, or SIZE_MAX
    int64_t out_since_ms;    // when the oldest unsent byte was queued
    int out_shut;            // 1 once the writing was shut: nothing more is queued
    // The peer's frame that broke the link by being longer than the reader
    // takes: its length (0 for none) and its first byte (its type; -1 when
    // that had not arrived). Says what the peer sent, where a lost link
    // would say only that it went.
    uint32_t too_long;
    int too_long_type;
};

// Writes all n bytes, finishing partial sends; 0 when the socket fails or
// takes nothing for wait_ms.
int send_all(int fd, const uint8_t* p, size_t n, int wait_ms);
int link_open(Link* l, int fd);
// From now on every frame is sealed; 0 (and the link lost) when the cipher cannot run here.
int link_seal(Link* l, const LinkKeys* keys);
int link_aes_usable();  // 1 when this machine runs AES-256-GCM (in hardware)
int link_write_frame(Link* l, const uint8_t* data, int n);   // 1 sent; 0 when the link is lost
// Queues a frame; waits for the socket only when the queue has no room. 0 when the link is lost.
int link_queue(Link* l, const uint8_t* data, int n);
// Writes the queue: with wait_ms 0 what the socket takes now; otherwise all of
// it, a socket that takes nothing for wait_ms losing the link. 0 when lost.
int link_flush(Link* l, int wait_ms);
size_t link_unsent(const Link* l);
int link_frame_buffered(const Link* l);  // 1 when a whole frame was read and not yet taken
// 1 with a frame in out; 0 when none came within wait_ms; -1 when the link is lost.
// A frame longer than cap breaks the link. wait_ms LINK_WAIT_BUFFERED takes only
// what was read before (on a link whose writing failed it still reads what is left).
int link_read_frame(Link* l, uint8_t* out, int cap, int* n, int wait_ms);
// Sends a heartbeat when one is due and nothing waits unsent; writes what the
// socket takes of the queue. Never waits. 0 when the link is lost.
int link_keepalive(Link* l);
// Waits in the socket itself, at most LINK_IN_WAIT_MS, for bytes to read, and
// reads them for link_read_frame: one call where a poll and a read take two.
// Nothing else (the terminal) is watched meanwhile. 1 when bytes came, 0 when
// none did, -1 when the link is lost.
int link_wait_in(Link* l);
// Shuts the writing once everything queued was taken by the socket (the peer
// reads to the end, then sees the link close); 0 while something waits unsent.
int link_shut_write(Link* l);
// Leaves the rest of the link's end to a detached process, so that this one
// may end at once: it writes what is queued and reads and drops what the
// peer sends, until the peer closes or wait_ms pass. The keys are wiped here
// first; link_close still closes this process's descriptor. 1 when it started.
int link_linger(Link* l, int wait_ms);
int link_close(Link* l);      // closes at once; also wipes the keys
int64_t link_now_ms();
// The same clock read at its coarse resolution (a few ms behind at most), for
// the times noted on every frame and request: half the cost of link_now_ms.
int64_t link_recent_ms();

}  // namespace korvel
