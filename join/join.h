// How vantor reaches a proven peer: on this machine through a local socket,
// over the network directly or through a transit relay. What the direct join
// and the join through a relay share: dialling an address, the code and its
// key, and the connector's part told to the user.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "link/link.h"

namespace korvel {

struct Joined {
    int fd;       // the link, ready for frames
    int station;  // 1 for the side that waited, 2 for the side that joined
    LinkKeys keys;  // sealed for the network link; handed to the station, then wiped
};

int local_socket_default(char* path, int size);  // the per-user meeting place
int join_local(const char* path, Joined* joined);
int join_listen(const char* where, Joined* joined);
int join_connect(const char* where, const char* code, Joined* joined);
// Before the code is asked for: whether HOST[:PORT] resolves and something
// accepts a connection there, which is closed at once without a word (the
// listener takes that as a connection that did not join, no guess at the
// code). 0 after "nothing answers at HOST:PORT: <why>" on stderr.
int join_probe(const char* where);
// The same two joins, meeting through a transit relay at HOST[:PORT] (port 4001).
int join_listen_relay(const char* relay, Joined* joined);
int join_connect_relay(const char* relay, const char* code, Joined* joined);
enum { RELAY_TOKEN_BYTES = 32 };
// The token both sides present to the relay, from the key of the part of
// the code that names the meeting: 64 hex digits and a 0.
int relay_token(const uint8_t* meeting_key, char* hex);

// The listening socket for `--listen where`, as join_listen makes it; -1
// after a line saying why.
int join_bind(const char* where);
// The listener's loop on a listening socket: admits the first peer that
// proves the code; 0 only when the socket fails.
int join_wait(int listen_fd, const uint8_t* code_key, Joined* joined);
extern int join_slowdown_ms;  // the step of the wait after a wrong code, 1000; tests shorten it
extern int join_admit_ms;     // the time one join may take at the listener, 5000
// What the listener does when accept fails with err: retry after this many
// ms (0: at once), or -1: the listening socket is broken.
int accept_retry_ms(int err);

// A connected socket to HOST[:PORT] (default_port when none is named), with
// "host:port" as the user should read it in *there; -1 after a line on
// stderr naming `what` ("" or e.g. "the relay ").
int join_dial(const char* where, int default_port, const char* what, std::string* there);
// The names this machine may be reached by, for the join command: its
// addresses but loopback and IPv6 link-local (IPv6 ones in brackets; none for
// an AF_INET listener), then its host name.
std::vector<std::string> join_addresses(int family);
// Whether `where` can be an address to listen at ([ADDR][:PORT], to_join 0)
// or to join (HOST[:PORT], a port other than 0); 0 after a line saying why.
int join_where_ok(const char* where, int to_join);
// The connector's part of the join on fd, told to the user (the peer named
// `there`); fd becomes the link or is closed. The JOIN_ result; a drop is
// told as one to be tried again when may_retry.
int join_prove_on(int fd, const uint8_t* key, const std::string& there, Joined* joined, int may_retry);

// The places of the listener's joins at once, as choosing one sees them.
struct JoinPlace {
    int used;
    int past_hello;     // the peer's hello was taken: it is joining, not idling
    int waits_check;    // past its hello, its confirmation waits for the ration's turn
    int64_t since;      // when it was taken in
    std::string where;  // its address (an IPv6 address's /64)
};
enum {
    JOINS_AT_ONCE = 16,
    // The joins past their hello one address may have under way; its others
    // wait, unread, and are the first to give way.
    JOINS_PER_ADDRESS = JOINS_AT_ONCE / 2,
};
// The place for a newcomer from `where`: a free one, else that of an idle
// join from the address holding the most places, the oldest of them, when
// that address is the newcomer's own or holds more than it; else, from an
// address holding at least two more places than the newcomer's, the oldest
// of its joins whose confirmation waits for the ration (one address's queue
// of guesses must not keep another address out; a join under way, being
// read or answered, never gives way); -1 when none gives way and the
// newcomer is turned away.
int join_place_for(const std::vector<JoinPlace>& places, const std::string& where);
// Whether the join in place i may be read on now: it is past its hello, or
// its address has fewer than JOINS_PER_ADDRESS joins that are.
int join_may_go_on(const std::vector<JoinPlace>& places, int i);

// What the listener says about each refused or dropped connection: every
// line up to a screenful, then one now and then that counts the ones not
// shown, so that a flood never scrolls the join code away.
void join_tell_reset();
extern int join_tell_every_ms;  // after a screenful, one line this often, 30000; tests shorten it
void join_tell(const char* format, ...) __attribute__((format(printf, 1, 2)));
// When the count of lines not shown may next be told (0: none are held);
// join_tell_held tells it when that time has come.
int64_t join_tell_due();
void join_tell_held();

}  // namespace korvel
