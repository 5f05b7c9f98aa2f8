// The host's resident part inside the station: the handler for the host's
// interrupt, the keeper thread that keeps the link alive while the station
// cannot run, and the end of the link when the run ends. It finds its link
// and control block through the host's record (record.h); a sealed link's
// keys come beside the record (host_hand_keys), never in the shared memory.
#pragma once
#include <cstdint>

#include "resident/record.h"
#include "link/link.h"

namespace korvel {

enum : uint32_t {
    // How long a receive request that finds nothing waits for the link; a key
    // or a frame ends the wait at once. While messages flow the wait is short,
    // which keeps the processor out of its deep sleep between blocks; an idle
    // station waits longer and wakes ten times a second at most.
    RECEIVE_WAIT_MS = 10,
    RECEIVE_IDLE_WAIT_MS = 100,
    BUSY_SPAN_MS = 500,          // a station is busy this long after its last message
    // Blocks and acknowledgements are queued and written together: when the
    // station is about to wait, when this much is queued, or by the keeper
    // when queued bytes are this old (a station that cannot run). A write of
    // a few records, not one each: every write costs a call on both sides and
    // an acknowledgement write at the peer.
    FLUSH_BYTES = 262144,
    PROBE_FLUSH_BYTES = 8192,  // probes, which no block follows, go in smaller writes
    FLUSH_STALE_MS = 20,
    // No block is answered early while more than this waits unsent: the rest
    // of the queue stays free for the station's other messages.
    UNSENT_ROOM = LINK_OUT_BYTES / 2,
    // A station streaming without waiting still gets its keys looked at, its
    // screen drawn and the socket read this often.
    STATION_SERVICE_MS = 10,
    // Nor more blocks than this answered early without reading the socket
    // (about FLUSH_BYTES of them: the queue is written before each read).
    READ_EVERY_BLOCKS = 256,
    // A station waiting in the socket for each answer (link_wait_in) gets its
    // terminal watched at least this often: with the socket's own wait of
    // LINK_IN_WAIT_MS, a key is read within 10 ms.
    TERMINAL_SERVICE_MS = 5,
    // Two stations streaming at once, neither ever waiting, may share one
    // core: they then take turns only when the scheduler's slice ends (several
    // milliseconds, by the scheduler's settings and the core's load), and a
    // key pressed meanwhile waits that long. A station that has run this
    // long without waiting lets the other have the core.
    YIELD_MS = 2,
    // How long the end of a run waits for the peer to close its side after
    // the quit notice (or for the link's orderly end without one); whatever
    // the link still needs then is left to a detached process, so that Esc
    // gives the terminal back at once however slow or stuck the peer is.
    LINK_END_MS = 300,
};

extern Link res_link;
extern uint64_t res_yields;  // times the station gave its core up (YIELD_MS)

// A sealed link's keys for the next resident_install, kept in this process's
// memory only; resident_install takes them and wipes them.
int host_hand_keys(const LinkKeys* keys);
// The first thing the station does: ties it to the vantor that started it
// (VANTOR_PID), so that it ends when vantor ends, however vantor ends: the
// next receive request then answers with the quit notice, and the peer is
// sent one. 0 when started by hand, or with a text on stderr when the tie
// cannot be made (the station still runs).
int resident_tie_to_host();
// In the station, once it is private: takes what vantor hands over (handover.h)
// and installs the resident part; 0 when started by hand or the handover failed.
int resident_load();
int resident_install(); // installs the handler at the service of the prepared block
int resident_handler();
// The end of the run: stops the keeper thread, ends the link the orderly way
// (within LINK_END_MS of the quit notice, the rest detached) and closes it,
// wiping the keys. Nothing once stopped or never installed.
int resident_stop();

}  // namespace korvel
