// The resident link handler. A send request queues the message area as one
// frame; a receive request fills the control block and message area from the
// link, waiting a few milliseconds when nothing is there. Blocks and
// acknowledgements are written together, when the station is about to wait
// or a good amount is queued; other messages go at once. While the streaming
// window (window.h) has room, a receive request that follows one of the
// station's blocks is answered with an acknowledgement at once, and the peer
// program's own acknowledgement of that block is dropped when it comes.
//
// Once the link is gone, every receive answers with the quit notice, so a
// station whose peer vanished ends as if the peer had pressed Esc; what the
// peer sent before it went is delivered first. The keeper, a thread of its
// own, writes heartbeats and whatever waits in the queue while the station
// itself cannot run (a paused terminal, a slow disk); the link, its frame
// count and its queue are shared with it under the link's lock. A receive
// notices a peer that has gone silent. A station that runs for YIELD_MS
// without waiting gives its core up for a moment, so that a second busy
// station on the same core reads its keys without waiting out a whole slice.
//
// When vantor is gone (killed, say), nobody is left to report the run or to
// put the terminal back but the station itself: the next receive answers
// with the quit notice, so the station ends the normal way, and the peer is
// sent the quit notice as after an Esc here, behind what was already queued.
//
// The quit notice is the last frame this side queues: nothing follows it,
// not even a heartbeat. At the end of the run the link ends the orderly way.
// The side that sent the quit notice keeps its writing open and reads until
// the peer closes (a relay that sees one side close may drop what it still
// had for the other); the other side, its last words said, shuts its writing
// at once. Both read what comes meanwhile, so that neither closes on unread
// bytes, which would reset the link and throw away what was still on its way.
#include "resident/resident.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <unistd.h>

#include "resident/record.h"
#include "link/handover.h"
#include "resident/window.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "protocol/wire.h"

namespace korvel {

Link res_link;
uint64_t res_yields;

static LinkKeys handed_keys;  // for the next resident_install

int host_hand_keys(const LinkKeys* keys) {
    handed_keys = *keys;
    return 1;
}

// ---- the keeper --------------------------------------------------------------

static pthread_t keeper;
static int keeper_started, keeper_quit;
static pthread_cond_t keeper_cond;

static int resident_on;  // installed and not yet stopped

// Where the run stands, as the handler and the keeper time their work; all
// of it starts afresh when the handler is installed.
struct Pace {
    int keeper_napping;         // the keeper sleeps until the next heartbeat is due
    int64_t station_active_ms;  // when the station last sent or was given a message
    int quit_queued;            // the station sent the quit notice: nothing more goes
    int64_t quit_ms;            // when
    int64_t last_message_ms;    // when a message last went either way
    int64_t last_keys_ms;       // when a streaming station was last given a turn to read its keys
    size_t unsent_tried;        // what was left unsent when the socket last refused more
    int64_t last_read_ms;       // when the socket was last read
    int64_t last_terminal_ms;   // when a wait last watched the terminal too
    int early_since_read;       // blocks answered early since then
    int sent_since_receive;     // the station sent a message since its last receive request
    int64_t last_rest_ms;       // when the station last waited or gave up its core
};
static Pace pace;

// KORVEL_WINDOW_LOG=FILE (for measuring): a line appended to FILE each time
// the station sends the last block of a transfer, with the window's size
// then, the shortest round trip an offer timed, once one did, and the
// compressed parts it sent so far. The file is opened once, as the run
// starts: a folder's thousands of files cost a write each, not an open and a
// close as well. A file that cannot be opened or written gets no line; the
// run goes on.
static int window_log = -1;
static uint64_t window_logged;

static int window_log_setup() {
    const char* path = getenv("KORVEL_WINDOW_LOG");
    if (window_log >= 0) close(window_log);
    window_log = path && path[0] ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    unsetenv("KORVEL_WINDOW_LOG");
    window_logged = 0;
    return window_log >= 0;
}

static int window_log_line(int station) {
    window_logged = win.transfers_sent;
    if (window_log < 0) return 0;
    char line[240], rtt[40] = "";
    if (win.path_rtt_ms >= 0) snprintf(rtt, sizeof rtt, ", round trip %lld ms", (long long)win.path_rtt_ms);
    int n = snprintf(line, sizeof line,
                     "station %d: window %lld bytes at the last block of a transfer (%s%s), %llu compressed parts sent\n",
                     station, (long long)win.size, win.pipelined ? "streaming" : "stop-and-wait", rtt,
                     (unsigned long long)win.squeezed_sent);
    return write(window_log, line, (size_t)n) == n;
}

// While the station is busy the keeper looks every FLUSH_STALE_MS for bytes
// it left queued; an idle station's keeper wakes only for heartbeats, and is
// woken when the station queues something.
static int64_t keeper_due_ms(const Link* l, int64_t now) {
    int64_t due = l->last_out_ms + link_heartbeat_ms;
    pace.keeper_napping = now - pace.station_active_ms >= BUSY_SPAN_MS;
    if (!pace.keeper_napping && due > now + FLUSH_STALE_MS) due = now + FLUSH_STALE_MS;
    return due > now ? due : now + FLUSH_STALE_MS;
}

static void* keeper_main(void*) {
    Link* l = &res_link;
    pthread_mutex_lock(&l->lock);
    while (!keeper_quit && !l->lost) {
        int64_t now = link_now_ms();
        // Queued bytes the station has not written in time go now; a
        // heartbeat only when nothing waits (unread bytes prove we live),
        // and none after the quit notice.
        if (pace.quit_queued)
            link_flush(l, 0);
        else if (link_unsent(l) == 0 || now - l->out_since_ms >= FLUSH_STALE_MS)
            link_keepalive(l);
        int64_t due = keeper_due_ms(l, now);
        struct timespec ts = {(time_t)(due / 1000), (long)(due % 1000) * 1000000L};
        pthread_cond_timedwait(&keeper_cond, &l->lock, &ts);
    }
    pthread_mutex_unlock(&l->lock);
    return nullptr;
}

static int keeper_start() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&keeper_cond, &attr);
    pthread_condattr_destroy(&attr);
    keeper_quit = 0;
    // Without the keeper the handler's own calls still send heartbeats.
    keeper_started = pthread_create(&keeper, nullptr, keeper_main, nullptr) == 0;
    return keeper_started;
}

static int keeper_stop() {
    if (!keeper_started) return 1;
    pthread_mutex_lock(&res_link.lock);
    keeper_quit = 1;
    pthread_cond_signal(&keeper_cond);
    pthread_mutex_unlock(&res_link.lock);
    pthread_join(keeper, nullptr);
    pthread_cond_destroy(&keeper_cond);
    keeper_started = 0;
    return 1;
}

// ---- the end of the link ------------------------------------------------------

// Ends the link the orderly way, within LINK_END_MS of the quit notice (or of
// now, without one); what the peer sends meanwhile is read and dropped. The
// side that sent the quit notice shuts its writing only once the peer's own
// quit notice came; until the peer closes, it waits. 1 when the peer closed.
static int end_link() {
    Link* l = &res_link;
    if (l->fd < 0) return 1;
    int ender = pace.quit_queued;
    int64_t now = link_now_ms();
    int64_t until = (ender ? pace.quit_ms : now) + LINK_END_MS;
    int peer_ended = 0;
    uint8_t frame[FRAME_MAX];
    for (;;) {
        link_flush(l, 0);
        if (!ender || peer_ended) link_shut_write(l);
        int n = 0, got;
        while ((got = link_read_frame(l, frame, sizeof frame, &n, 0)) > 0)
            if (msg_is_quit_notice(frame, n)) peer_ended = 1;
        if (got < 0) return 1;
        now = link_now_ms();
        if (now >= until) break;
        struct pollfd pfd = {l->fd, (short)(POLLIN | (link_unsent(l) > 0 ? POLLOUT : 0)), 0};
        poll(&pfd, 1, (int)(until - now));
    }
    // The quit notice may still be on its way behind blocks the peer has not
    // read yet: the rest is left to a process of its own for as long as the
    // peer would wait for this side before it counted the link as lost.
    if (ender) link_linger(l, link_timeout_ms);
    return 0;
}

int resident_stop() {
    if (!resident_on) return 1;
    resident_on = 0;
    keeper_stop();
    end_link();
    return link_close(&res_link);
}

int resident_install() {
    HostRecord* r = host_record();
    if (!r) return 0;
    LinkBlock* lb = (LinkBlock*)mem_linear(r->block);
    keeper_stop();
    link_open(&res_link, r->link_fd);
    // The keys live on only in the link's own state.
    if (handed_keys.sealed) link_seal(&res_link, &handed_keys);
    int32_t join_round_trip = handed_keys.sealed ? handed_keys.round_trip_ms : 0;
    sodium_memzero(&handed_keys, sizeof handed_keys);
    window_reset(!r->stop_and_wait);
    if (join_round_trip > 0) window_round_trip(join_round_trip);
    window_log_setup();
    pace = Pace();
    int_install(word_get(lb->service) & 0xFF, resident_handler);
    keeper_start();
    host_on_stop(resident_stop);
    resident_on = 1;
    return 1;
}

// A number vantor handed over in the environment, taken out of it so that
// nothing the station starts inherits it: 1 when `name` was a whole number.
static int take_env_number(const char* name, long* value) {
    const char* env = getenv(name);
    if (!env) return 0;
    char* end;
    *value = strtol(env, &end, 10);
    int whole = *end == 0;
    unsetenv(name);
    return whole;
}

int resident_tie_to_host() {
    long host;
    if (!take_env_number("VANTOR_PID", &host) || host <= 1) return 0;
    if (process_end_with_parent(host)) return 1;
    fprintf(stderr, "korvel: cannot tie the station to vantor (%s): if vantor is killed, end the station with Esc\n",
            strerror(errno));
    return 0;
}

int resident_load() {
    long sock;
    if (!take_env_number("VANTOR_HANDOVER", &sock) || sock < 0 || sock > 65535) return 0;
    int mem_fd = -1, link_fd = -1;
    LinkKeys keys;
    int ok = handover_take((int)sock, &mem_fd, &link_fd, &keys);
    close((int)sock);
    // The mapping stays when the descriptor goes.
    ok = ok && mem_map(mem_fd);
    if (mem_fd >= 0) close(mem_fd);
    HostRecord* r = ok ? host_record() : nullptr;
    if (r) {
        r->link_fd = link_fd;
        if (keys.sealed) host_hand_keys(&keys);
    } else if (link_fd >= 0) {
        close(link_fd);
    }
    sodium_memzero(&keys, sizeof keys);
    return r ? resident_install() : 0;
}

// ---- the handler -------------------------------------------------------------

// A probe (OFFER_PROBE): a file's hash alone, no blocks after it.
static int offer_is_probe(const uint8_t* area, int length) {
    int32_t number = 0;
    int kind = 0;
    int64_t size = 0;
    return read_offer_head(area, length, &number, &kind, &size) && kind == OFFER_PROBE;
}

static int answer_send(HostRecord* r, LinkBlock* lb, uint8_t* area) {
    Link* l = &res_link;
    int length = (uint16_t)word_get(lb->length);
    if (length > MSG_AREA_SIZE) length = MSG_AREA_SIZE;
    int quit = msg_is_quit_notice(area, length);
    if (quit) r->event = EVENT_QUIT_SENT;
    pace.sent_since_receive = 1;
    pthread_mutex_lock(&l->lock);
    if (pace.quit_queued) {
        pthread_mutex_unlock(&l->lock);
        return 1;  // the run is over for the peer: nothing follows the quit notice
    }
    window_sent(area, length);
    if (win.transfers_sent != window_logged) window_log_line(r->own_station);
    link_queue(l, area, length);
    int type = msg_type(area, length);
    if (quit) {
        // The station ends right after it; the end of the link sees it out.
        pace.quit_queued = 1;
        pace.quit_ms = link_now_ms();
        link_flush(l, 0);
    } else if (type != MSG_BLOCK && type != MSG_HOLE && type != MSG_SQUEEZED && type != MSG_OFFER
                   ? (type != MSG_ACK && type != MSG_ANSWER) || !link_frame_buffered(l)
                   : !win.pipelined) {
        // Acknowledgements, and the answers to offers, go together with the
        // last of the frames read together (a folder of small files: one
        // write for the answers and acknowledgements of several files; all
        // that is queued goes before the station next reads the socket). A
        // block (or a compressed part) that waits for its own answer
        // (stop-and-wait) goes at once, not when the station next asks for
        // that answer. While the hosts stream, an offer waits with the blocks
        // that follow it, so that the peer reads a small file's offer and its
        // blocks together. A hole goes as a block does.
        link_flush(l, 0);
    } else if (type == MSG_OFFER && offer_is_probe(area, length) && link_unsent(l) >= PROBE_FLUSH_BYTES) {
        // Probes have no blocks behind them: they go a few at a time, so that
        // the peer answers the first while the station hashes the next.
        link_flush(l, 0);
    } else if (link_unsent(l) >= FLUSH_BYTES && link_unsent(l) >= pace.unsent_tried + FLUSH_BYTES / 4) {
        // A full socket is tried again only once a good amount more is queued.
        link_flush(l, 0);
        pace.unsent_tried = link_unsent(l);
    }
    // The keeper writes what the station leaves queued if it stops running.
    pace.station_active_ms = pace.last_message_ms = link_recent_ms();
    if (pace.keeper_napping && link_unsent(l) > 0 && keeper_started) {
        pace.keeper_napping = 0;
        pthread_cond_signal(&keeper_cond);
    }
    pthread_mutex_unlock(&l->lock);
    return 1;
}

// A frame taken from the link: 1 to deliver, 0 when it was an acknowledgement
// the host had already given and is dropped, -1 when the link is lost.
static int take_one(int got, const uint8_t* area, int n) {
    if (got <= 0) return got < 0 ? -1 : 0;
    if (msg_type(area, n) == MSG_ACK && window_ack_arrived()) return 0;
    window_received(area, n);
    return 1;
}

enum { NEXT_NOTHING = 0, NEXT_MESSAGE = 1, NEXT_EARLY_ACK = 2, NEXT_LOST = 3 };

// The next thing for the station, under the link's lock: a frame already
// read, an acknowledgement given early, or what the socket has now. Right
// after the station sent, the answer it needs from the peer can hardly be
// there yet: with wait_first the socket is then not read (the caller waits
// for it first); when the window may answer, it is read and answered at once.
static int next_for_station(uint8_t* area, int* n, int wait_first, int64_t now) {
    Link* l = &res_link;
    int read_socket = 0;
    for (;;) {
        int got = link_read_frame(l, area, MSG_AREA_SIZE, n, read_socket ? 0 : LINK_WAIT_BUFFERED);
        int t = take_one(got, area, *n);
        if (t < 0) return NEXT_LOST;
        if (t > 0) return NEXT_MESSAGE;
        if (got > 0) continue;  // an acknowledgement dropped: the window may have room now
        int may_answer = window_may_answer(link_unsent(l), UNSENT_ROOM);
        if (may_answer) {
            // Even while the window is open the socket is read now and then,
            // so the peer's messages and answers do not wait for it to fill.
            if (read_socket || (now - pace.last_read_ms < STATION_SERVICE_MS && pace.early_since_read < (int)READ_EVERY_BLOCKS)) {
                pace.early_since_read++;
                return NEXT_EARLY_ACK;
            }
        }
        if (read_socket) return NEXT_NOTHING;
        // About to read: what is queued goes first, the peer may be waiting for it.
        link_flush(l, 0);
        if (wait_first && !may_answer) return NEXT_NOTHING;
        read_socket = 1;
        pace.last_read_ms = now;
        pace.early_since_read = 0;
    }
}

static int answer_nothing(LinkBlock* lb, uint8_t* area, uint8_t first) {
    area[0] = first;  // a dropped acknowledgement must not look like one to the station
    word_set(lb->station, -1);
    return 1;
}

// vantor is gone: the peer is sent the quit notice (once; nothing follows it)
// and the station is given one, every time it asks, as for a lost link.
static int answer_host_gone(HostRecord* r, LinkBlock* lb, uint8_t* area) {
    Link* l = &res_link;
    memset(area, 0, MSG_AREA_SIZE);
    int n = build_quit_notice(area);
    pthread_mutex_lock(&l->lock);
    if (!pace.quit_queued && !l->lost) {
        // The window keeps room in the queue for the station's own messages,
        // so this waits for the socket only when the peer has stopped reading.
        link_queue(l, area, n);
        pace.quit_queued = 1;
        pace.quit_ms = link_now_ms();
        link_flush(l, 0);
    }
    pthread_mutex_unlock(&l->lock);
    word_set(lb->station, 3 - r->own_station);
    word_set(lb->length, n);
    return 1;
}

static int answer_receive(HostRecord* r, LinkBlock* lb, uint8_t* area) {
    Link* l = &res_link;
    if (process_parent_gone()) return answer_host_gone(r, lb, area);
    uint8_t first = area[0];
    int wait_first = pace.sent_since_receive;
    pace.sent_since_receive = 0;
    int64_t now = link_recent_ms();
    int busy = now - pace.last_message_ms < BUSY_SPAN_MS;
    term_draw_due();
    if (now - pace.last_rest_ms >= YIELD_MS) {
        sched_yield();  // returns at once when nothing else waits for this core
        pace.last_rest_ms = now;
        res_yields++;
    }
    int n = 0;
    int what = NEXT_NOTHING;
    // An early answer is counted under the same lock that found it, unless
    // the keys are due a look first (they may take the answer's place).
    int answered = 0;
    for (int round = 0; round < 2; round++) {
        int keys_due = now - pace.last_keys_ms >= STATION_SERVICE_MS;
        pthread_mutex_lock(&l->lock);
        if (!keeper_started) link_keepalive(l);
        what = next_for_station(area, &n, round == 0 && wait_first, now);
        if (what == NEXT_EARLY_ACK && !keys_due) answered = window_answered();
        int events = link_unsent(l) > 0 ? POLLIN | POLLOUT : POLLIN;
        int fd = l->fd;
        pthread_mutex_unlock(&l->lock);
        if (what != NEXT_NOTHING || round == 1) break;
        // Right after the station sent, while messages flow, the answer is
        // waited for in the socket alone: a block then costs a send and a
        // read. The terminal (keys, drawing) is still served every few ms.
        if (busy && wait_first && events == POLLIN && l->in_wait && now - pace.last_terminal_ms < TERMINAL_SERVICE_MS) {
            pthread_mutex_lock(&l->lock);
            link_wait_in(l);
            pthread_mutex_unlock(&l->lock);
        } else {
            pace.last_terminal_ms = now;
            term_wait_for(fd, (short)events, busy ? RECEIVE_WAIT_MS : RECEIVE_IDLE_WAIT_MS);
        }
        now = pace.last_rest_ms = link_recent_ms();
    }
    if (what == NEXT_EARLY_ACK) {
        // A station streaming without a wait still reads its keys: it gets
        // "nothing" once, and Esc ends the send as it would between blocks.
        if (!answered) {
            if (now - pace.last_keys_ms >= STATION_SERVICE_MS) {
                pace.last_keys_ms = now;
                if (con_kbhit()) return answer_nothing(lb, area, first);
            }
            pthread_mutex_lock(&l->lock);
            window_answered();
            pthread_mutex_unlock(&l->lock);
        }
        n = build_ack(area);
        area[1] = 0;  // the byte the length covers beyond the type
    }
    if (what == NEXT_NOTHING) return answer_nothing(lb, area, first);
    pace.last_message_ms = now;
    if (what == NEXT_LOST) {
        memset(area, 0, MSG_AREA_SIZE);
        n = build_quit_notice(area);
        if (r->event == EVENT_NONE && l->too_long) {
            // Not a link that failed: the peer sent what no station of this version sends.
            char sent[UNREADABLE_TEXT];
            snprintf(sent, sizeof sent, "%s of %lu bytes, more than %d", msg_type_words(l->too_long_type),
                     (unsigned long)l->too_long, (int)MSG_AREA_SIZE);
            host_note_unreadable(sent);
        }
        if (r->event == EVENT_NONE) r->event = EVENT_LINK_LOST;
    } else if (msg_is_quit_notice(area, n) && r->event == EVENT_NONE) {
        r->event = EVENT_QUIT_RECEIVED;
    }
    // A short frame must not leave an earlier message's bytes behind it.
    memset(area + n, 0, (size_t)(MSG_AREA_SIZE - n));
    word_set(lb->station, 3 - r->own_station);
    word_set(lb->length, n);
    return 1;
}

int resident_handler() {
    HostRecord* r = host_record();
    if (!r) return 0;
    LinkBlock* lb = (LinkBlock*)mem_linear(r->block);
    uint8_t* area = (uint8_t*)lb + sizeof *lb;
    switch (word_get(lb->request)) {
        case REQ_SEND:
            return answer_send(r, lb, area);
        case REQ_RECEIVE:
            return answer_receive(r, lb, area);
        default:
            return 0;
    }
}

}  // namespace korvel
