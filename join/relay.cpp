// Meeting through a transit relay, for two machines that can only dial out.
// Both sides dial the relay and ask it to pair them: "please relay TOKEN for
// side SIDE\n". The relay answers "ok\n" to both once a second connection
// presents the same token from another side, and from then on copies bytes
// between the two. The join then runs over that connection exactly as over
// a direct one: the side that ran --listen plays the listener and is
// station 1, and everything after the join is sealed end to end, so the
// relay only ever sees the handshake and sealed frames.
//
// The token is keyed BLAKE2b, under a label of its own, of the key of the
// code's first word alone, the one that names the meeting: the relay, or
// whoever watches the way to it, may work out that word (one of 1,296) but
// learns nothing of the three secret ones, which only joining can test, one
// guess per join. A code whose first word is mistyped never meets the other
// side: both wait, with a visible countdown, and give up. One with a
// mistyped secret word meets it and is refused on both sides, as at a
// direct listener. Whoever sees the token can be paired with the waiting
// side, so a join that fails sends that side back to the relay to wait
// again, and, as a direct listener does, it takes at most one wrong code a
// second after the first few.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "join/code.h"
#include "join/guesses.h"
#include "join/handshake.h"
#include "join/join.h"

namespace korvel {

enum {
    RELAY_PORT = 4001,
    RELAY_WAIT_S = 600,     // how long a side waits at the relay for the other
    RELAY_ASK_WAIT_MS = 5000,
    RELAY_ANSWER_MAX = 64,  // the longest answer line we read ("ok", "impatient", ...)
};

static const char TOKEN_LABEL[] = "vantor relay token 2";

int relay_token(const uint8_t* meeting_key, char* hex) {
    uint8_t t[RELAY_TOKEN_BYTES];
    if (sodium_init() < 0 ||
        crypto_generichash(t, sizeof t, (const uint8_t*)TOKEN_LABEL, sizeof TOKEN_LABEL, meeting_key, JOIN_KEY_BYTES) != 0)
        return 0;
    sodium_bin2hex(hex, 2 * RELAY_TOKEN_BYTES + 1, t, sizeof t);
    sodium_memzero(t, sizeof t);
    return 1;
}

// VANTOR_RELAY_WAIT (seconds) shortens the wait for tests.
static int relay_wait_s() {
    const char* v = getenv("VANTOR_RELAY_WAIT");
    int s = v ? atoi(v) : 0;
    return s > 0 ? s : RELAY_WAIT_S;
}

static int ask_relay(int fd, const uint8_t* meeting) {
    char token[2 * RELAY_TOKEN_BYTES + 1], side[17];
    uint8_t side_bytes[8];
    randombytes_buf(side_bytes, sizeof side_bytes);
    sodium_bin2hex(side, sizeof side, side_bytes, sizeof side_bytes);
    if (!relay_token(meeting, token)) return 0;
    char line[128];
    int n = snprintf(line, sizeof line, "please relay %s for side %s\n", token, side);
    int ok = send_all(fd, (const uint8_t*)line, (size_t)n, RELAY_ASK_WAIT_MS);
    sodium_memzero(token, sizeof token);
    sodium_memzero(line, sizeof line);
    return ok;
}

// Waits until the deadline for the relay's answer, one byte at a time so
// that nothing of the other side's that follows "ok\n" is taken, counting
// down on the terminal. 1 on "ok"; 0 after a line saying why not.
static int relay_answer(int fd, const std::string& there, int64_t deadline) {
    int wait_s = relay_wait_s();
    char answer[RELAY_ANSWER_MAX + 1];
    int n = 0, shown = -1;
    for (;;) {
        int64_t left = deadline - link_now_ms();
        if (left <= 0) {
            printf("\n");
            fflush(stdout);
            fprintf(stderr,
                    "vantor: nobody came to the relay at %s within %d:%02d; giving up\n"
                    "(a mistyped code never meets the other side: both must use the same one)\n",
                    there.c_str(), wait_s / 60, wait_s % 60);
            return 0;
        }
        int secs = (int)((left + 999) / 1000);
        if (secs != shown && n == 0) {
            printf("\rWaiting at the relay for the other station: %d:%02d left (Ctrl+C gives up) ", secs / 60,
                   secs % 60);
            fflush(stdout);
            shown = secs;
        }
        struct pollfd p = {fd, POLLIN, 0};
        int to_next_second = (int)(left % 1000 == 0 ? 1000 : left % 1000);
        int r = poll(&p, 1, to_next_second);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "\nvantor: cannot wait for the relay at %s: %s\n", there.c_str(), strerror(errno));
            return 0;
        }
        if (r <= 0) continue;
        char c;
        ssize_t got = recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            printf("\n");
            fflush(stdout);
            fprintf(stderr, "vantor: the relay at %s closed the connection before the other station came%s%s\n",
                    there.c_str(), got < 0 ? ": " : "", got < 0 ? strerror(errno) : "");
            return 0;
        }
        if (c != '\n' && n < RELAY_ANSWER_MAX) {
            answer[n++] = c >= 32 && c < 127 ? c : '?';
            continue;
        }
        answer[n] = 0;
        printf("\n");
        fflush(stdout);
        if (strcmp(answer, "ok") == 0) return 1;
        fprintf(stderr, "vantor: the relay at %s refused to pair us: it said \"%s\"\n", there.c_str(), answer);
        return 0;
    }
}

// Dials the relay and waits to be paired until the deadline; the
// connection, or -1 after a line. The code, when given, is shown with the
// command for the other side.
static int pair_at_relay(const char* relay, const uint8_t* meeting, std::string* there, const char* code, int64_t deadline) {
    int fd = join_dial(relay, RELAY_PORT, "the relay ", there);
    if (fd < 0) return -1;
    if (!ask_relay(fd, meeting)) {
        fprintf(stderr, "vantor: cannot ask the relay at %s to pair us: %s\n", there->c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    if (code) {
        printf("Meeting the other station through the relay at %s.\n", there->c_str());
        printf("On the other machine run:\n    vantor --connect --relay %s\nand type this join code when it asks:\n",
               there->c_str());
        fflush(stdout);
        join_show_code(code);
    }
    if (!relay_answer(fd, *there, deadline)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Anyone who sees the token on the way to the relay can be paired with us,
// so a join that fails sends this side back to the relay to wait on, until
// the whole wait is over.
int join_listen_relay(const char* relay, Joined* joined) {
    char code[JOIN_CODE_TEXT];
    uint8_t key[JOIN_KEY_BYTES], meeting[JOIN_KEY_BYTES];
    int ok = 0;
    if (join_fresh_code(code, key, meeting)) {
        join_tell_reset();
        Guesses guesses;
        guesses_reset(&guesses);
        int64_t deadline = link_now_ms() + (int64_t)relay_wait_s() * 1000;
        for (int shown = 0; !ok; shown = 1) {
            // Each meeting is one guess at most: past the first few wrong
            // codes, the next waits for its turn.
            for (int64_t now = link_now_ms(); !guesses_may_check(&guesses, now); now = link_now_ms())
                poll(nullptr, 0, (int)(guesses_due(&guesses) - now));
            std::string there;
            int fd = pair_at_relay(relay, meeting, &there, shown ? nullptr : code, deadline);
            sodium_memzero(code, sizeof code);
            if (fd < 0) break;
            int r = join_admit(fd, key, &joined->keys, join_admit_ms);
            if (r == JOIN_ADMITTED) {
                joined->fd = fd;
                joined->station = 1;
                ok = 1;
                break;
            }
            close(fd);
            if (r == JOIN_WRONG_CODE) {
                guesses_wrong(&guesses, link_now_ms());
                join_tell("refused a wrong join code through the relay; waiting there again");
            }
            else if (r == JOIN_SILENT)
                join_tell("the other side at the relay did not join in time; waiting there again");
            else
                join_tell("what came through the relay is not a station host; waiting there again");
        }
    }
    sodium_memzero(code, sizeof code);
    sodium_memzero(key, sizeof key);
    sodium_memzero(meeting, sizeof meeting);
    return ok;
}

int join_connect_relay(const char* relay, const char* code, Joined* joined) {
    uint8_t key[JOIN_KEY_BYTES], meeting[JOIN_KEY_BYTES];
    int ok = 0;
    if (join_key_of_code(code, key, meeting)) {
        std::string there;
        int fd = pair_at_relay(relay, meeting, &there, nullptr, link_now_ms() + (int64_t)relay_wait_s() * 1000);
        if (fd >= 0)
            ok = join_prove_on(fd, key, "the other station (through the relay at " + there + ")", joined, 0) ==
                 JOIN_ADMITTED;
    }
    sodium_memzero(key, sizeof key);
    sodium_memzero(meeting, sizeof meeting);
    return ok;
}

}  // namespace korvel
