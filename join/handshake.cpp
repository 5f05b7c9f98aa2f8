// The join's handshake: a password-authenticated key exchange (join/cpace.h)
// with key confirmation both ways. The connector's hello carries a fresh
// nonce, its exchange message and the ciphers it can seal the link with; the
// listener answers with a hello of the same shape. The nonce is the
// exchange's session id; its channel identifier names the handshake's
// version and the two roles, connector first, so a message is never taken
// for one of another version or role. Each hello but for its exchange
// message is that side's associated data, so the offers of ciphers are
// bound too: a changed byte anywhere gives the two sides different keys.
// The connector then confirms the key first (a MAC over its own message);
// the listener checks it and answers with its own confirmation or a
// refusal; the connector checks that and says "ready". The two directions'
// link keys come from the session key through keyed BLAKE2b. Each side
// times one round trip on the way (the connector its hello to the
// listener's, the listener its hello to the confirmation), which the
// station's streaming window opens to before its first block. The link is
// sealed with AES-256-GCM when both hellos offer it, else with
// ChaCha20-Poly1305.
//
// Whoever does not hold the code, on either side, learns from a join only
// whether one guessed code was right: the confirmation it gets can be
// checked against that guess alone, and a recording of a join gives nothing
// to test guesses against. So a code need only be short enough to be beyond
// guessing one join at a time, which the listener rations (join/guesses.h).
//
// The listener runs many joins at once (a stranger's stalled connection must
// not hold up the invited station), so its side is a set of steps driven by
// poll; the connector's side runs straight through. Every read takes exactly
// the bytes of one frame, so whatever the peer sends after the join stays in
// the socket for the station's resident part.
#include "join/handshake.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>

#include "join/code.h"
#include "platform/bytes.h"

namespace korvel {

static const char HELLO_MAGIC[] = "vantor net 3";  // sent with its 0
static const char CONNECTOR[] = "connector";
static const char LISTENER[] = "listener";
static const char REFUSED[] = "refused";
static const char READY[] = "ready";

enum {
    MAGIC_BYTES = sizeof HELLO_MAGIC,
    HELLO_BYTES = JOIN_HELLO_BYTES,
    NONCE_AT = MAGIC_BYTES,
    SHARE_AT = NONCE_AT + JOIN_NONCE_BYTES,
    OFFER_AT = SHARE_AT + CPACE_POINT_BYTES,  // the hello's last byte: the ciphers this side can seal with
    AD_BYTES = HELLO_BYTES - CPACE_POINT_BYTES,
    PROOF_BYTES = CPACE_TAG_BYTES,
    HANDSHAKE_FRAME_MAX = JOIN_FRAME_MAX,
    CHANNEL_MAX = 64,
};
static_assert(OFFER_AT + 1 == JOIN_HELLO_BYTES, "the hello's size");
static_assert(HELLO_BYTES <= HANDSHAKE_FRAME_MAX && PROOF_BYTES <= HANDSHAKE_FRAME_MAX, "a handshake frame's size");

enum { OFFER_CHACHA = 1, OFFER_AES = 2 };

int join_offer_aes = 1;

typedef JoinExchange Exchange;

// The listener's steps: what it waits for next.
enum { ADMIT_HELLO, ADMIT_PROOF, ADMIT_CHECK, ADMIT_READY };

// JOIN_ADMITTED once fd has bytes to read, JOIN_SILENT when none came
// before the deadline, JOIN_NOT_A_STATION when the wait failed.
static int readable_by(int fd, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - link_now_ms();
        if (left <= 0) return JOIN_SILENT;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r == 0 ? JOIN_SILENT : JOIN_NOT_A_STATION;
        return JOIN_ADMITTED;
    }
}

// JOIN_ADMITTED with n bytes read, JOIN_SILENT when they did not come in
// time, JOIN_NOT_A_STATION when the connection ended or failed.
static int read_exact(int fd, uint8_t* p, size_t n, int64_t deadline) {
    while (n > 0) {
        int ready = readable_by(fd, deadline);
        if (ready != JOIN_ADMITTED) return ready;
        ssize_t got = recv(fd, p, n, MSG_DONTWAIT);
        if (got > 0) {
            p += got;
            n -= (size_t)got;
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return JOIN_NOT_A_STATION;
        }
    }
    return JOIN_ADMITTED;
}

static int send_frame(int fd, const void* data, size_t n, int wait_ms) {
    uint8_t frame[FRAME_HEADER + HANDSHAKE_FRAME_MAX];
    frame[0] = (uint8_t)n;
    frame[1] = frame[2] = frame[3] = 0;
    memcpy(frame + FRAME_HEADER, data, n);
    return send_all(fd, frame, FRAME_HEADER + n, wait_ms);
}

// One handshake frame into out (HANDSHAKE_FRAME_MAX bytes); sets *n.
static int read_frame(int fd, uint8_t* out, size_t* n, int64_t deadline) {
    uint8_t header[FRAME_HEADER];
    int r = read_exact(fd, header, sizeof header, deadline);
    if (r != JOIN_ADMITTED) return r;
    uint32_t len = (uint32_t)get32(header);
    if (len == 0 || len > HANDSHAKE_FRAME_MAX) return JOIN_NOT_A_STATION;
    *n = len;
    return read_exact(fd, out, len, deadline);
}

static int is_frame(const uint8_t* got, size_t n, const char* word) {
    return n == strlen(word) && memcmp(got, word, n) == 0;
}

// A string with its length before it, as the exchange hashes its inputs.
static size_t put_lv(uint8_t* out, const char* text) {
    size_t n = strlen(text);
    out[0] = (uint8_t)n;  // every one here is shorter than 128 bytes
    memcpy(out + 1, text, n);
    return n + 1;
}

// The channel identifier: the handshake's version, then the roles.
static size_t channel(uint8_t* ci) {
    size_t n = put_lv(ci, HELLO_MAGIC);
    n += put_lv(ci + n, CONNECTOR);
    n += put_lv(ci + n, LISTENER);
    return n;
}

// This side's hello: a fresh nonce unless the connector's is given (the
// session id, which the connector chooses), the message for the code.
// 0 when the code's generator or message cannot be made.
static int make_hello(Exchange* x, uint8_t* hello, const uint8_t* code_key, const uint8_t* sid) {
    memcpy(hello, HELLO_MAGIC, MAGIC_BYTES);
    randombytes_buf(hello + NONCE_AT, JOIN_NONCE_BYTES);
    hello[OFFER_AT] = (uint8_t)(OFFER_CHACHA | (join_offer_aes && link_aes_usable() ? OFFER_AES : 0));
    if (!sid) sid = hello + NONCE_AT;
    uint8_t ci[CHANNEL_MAX], g[CPACE_POINT_BYTES];
    size_t ci_n = channel(ci);
    int ok = cpace_generator(code_key, JOIN_KEY_BYTES, ci, ci_n, sid, JOIN_NONCE_BYTES, g);
    if (ok) {
        cpace_scalar(x->y);
        ok = cpace_share(x->y, g, hello + SHARE_AT);
    }
    sodium_memzero(g, sizeof g);
    return ok;
}

// Every station can seal with ChaCha20-Poly1305: a hello that does not offer it is not a station's.
static int is_hello(const uint8_t* got, size_t n) {
    return n == HELLO_BYTES && memcmp(got, HELLO_MAGIC, MAGIC_BYTES) == 0 && (got[OFFER_AT] & OFFER_CHACHA);
}

static uint32_t agreed_cipher(const Exchange* x) {
    int both = x->transcript[OFFER_AT] & x->transcript[HELLO_BYTES + OFFER_AT];
    return both & OFFER_AES ? LINK_AES256_GCM : LINK_CHACHA20_POLY1305;
}

static const uint8_t* hello_of(const Exchange* x, int listener) {
    return x->transcript + (listener ? HELLO_BYTES : 0);
}

static const uint8_t* sid_of(const Exchange* x) {
    return x->transcript + NONCE_AT;
}

// A hello's associated data: all of it but the exchange's message.
static void ad_of(const uint8_t* hello, uint8_t* ad) {
    memcpy(ad, hello, SHARE_AT);
    memcpy(ad + SHARE_AT, hello + OFFER_AT, HELLO_BYTES - OFFER_AT);
}

// After both hellos: the session key; 0 when the peer's message is not a
// valid one (an encoding of no element, or the identity).
static int agree(Exchange* x, int listener) {
    uint8_t k[CPACE_POINT_BYTES], ad_c[AD_BYTES], ad_l[AD_BYTES];
    const uint8_t* hc = hello_of(x, 0);
    const uint8_t* hl = hello_of(x, 1);
    int ok = cpace_secret(x->y, (listener ? hc : hl) + SHARE_AT, k);
    sodium_memzero(x->y, sizeof x->y);
    if (!ok) return 0;
    ad_of(hc, ad_c);
    ad_of(hl, ad_l);
    cpace_session_key(sid_of(x), JOIN_NONCE_BYTES, k, hc + SHARE_AT, ad_c, sizeof ad_c, hl + SHARE_AT, ad_l,
                      sizeof ad_l, x->session_key);
    sodium_memzero(k, sizeof k);
    return 1;
}

// The confirmation of the side whose hello is given.
static void proof_of(const Exchange* x, int listener, uint8_t* proof) {
    uint8_t ad[AD_BYTES];
    const uint8_t* h = hello_of(x, listener);
    ad_of(h, ad);
    cpace_confirm(sid_of(x), JOIN_NONCE_BYTES, x->session_key, h + SHARE_AT, ad, sizeof ad, proof);
}

static int check_proof(const Exchange* x, int listener, const uint8_t* got, size_t n) {
    uint8_t ad[AD_BYTES];
    const uint8_t* h = hello_of(x, listener);
    ad_of(h, ad);
    return n == PROOF_BYTES &&
           cpace_confirmed(sid_of(x), JOIN_NONCE_BYTES, x->session_key, h + SHARE_AT, ad, sizeof ad, got);
}

// Each direction's key: BLAKE2b keyed with the session key over the direction's name.
static void derive(const Exchange* x, const char* label, uint8_t* out, size_t n) {
    crypto_generichash(out, n, (const uint8_t*)label, strlen(label) + 1, x->session_key, sizeof x->session_key);
}

static void session_keys(const Exchange* x, int listener, LinkKeys* keys) {
    memset(keys, 0, sizeof *keys);
    derive(x, listener ? "listener to connector" : "connector to listener", keys->out, sizeof keys->out);
    derive(x, listener ? "connector to listener" : "listener to connector", keys->in, sizeof keys->in);
    keys->sealed = 1;
    keys->cipher = agreed_cipher(x);
}

static int start_exchange(Exchange* x) {
    memset(x, 0, sizeof *x);
    return sodium_init() >= 0;
}

static int finish(Exchange* x, int result) {
    sodium_memzero(x, sizeof *x);
    return result;
}

// Reads what the socket has of the frame being gathered, never past its end:
// JOIN_ADMITTED with the frame complete (its payload at frame + FRAME_HEADER,
// its length in *n), JOIN_PENDING when more must come.
static int gather_frame(Admission* a, int fd, size_t* n) {
    for (;;) {
        size_t want = FRAME_HEADER;
        if (a->have >= FRAME_HEADER) {
            uint32_t len = (uint32_t)get32(a->frame);
            if (len == 0 || len > HANDSHAKE_FRAME_MAX) return JOIN_NOT_A_STATION;
            want += len;
            if (a->have == want) {
                *n = len;
                a->have = 0;
                return JOIN_ADMITTED;
            }
        }
        ssize_t got = recv(fd, a->frame + a->have, want - a->have, MSG_DONTWAIT);
        if (got > 0) {
            a->have += (size_t)got;
        } else if (got < 0 && errno == EINTR) {
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return JOIN_PENDING;
        } else if (got == 0 && a->have == 0 && a->step == ADMIT_HELLO) {
            return JOIN_LEFT;
        } else {
            return JOIN_NOT_A_STATION;
        }
    }
}

int admission_start(Admission* a) {
    memset(a, 0, sizeof *a);
    a->step = ADMIT_HELLO;
    return start_exchange(&a->x);
}

void admission_end(Admission* a) {
    sodium_memzero(a, sizeof *a);
}

int admission_past_hello(const Admission* a) {
    return a->step != ADMIT_HELLO;
}

int admission_check_due(const Admission* a) {
    return a->step == ADMIT_CHECK;
}

static int admission_over(Admission* a, int result) {
    admission_end(a);
    return result;
}

// Our handshake frames are a few dozen bytes on a fresh connection: the
// socket's buffer takes them at once, whatever the peer reads.
enum { ADMIT_SEND_WAIT_MS = 0 };

int admission_step(Admission* a, int fd, const uint8_t* code_key, LinkKeys* keys) {
    for (;;) {
        if (a->step == ADMIT_CHECK) return JOIN_CHECK_DUE;  // nothing more is read until then
        size_t n = 0;
        int r = gather_frame(a, fd, &n);
        if (r != JOIN_ADMITTED) return r == JOIN_PENDING ? r : admission_over(a, r);
        const uint8_t* got = a->frame + FRAME_HEADER;
        Exchange* x = &a->x;
        if (a->step == ADMIT_HELLO) {
            if (!is_hello(got, n)) return admission_over(a, JOIN_NOT_A_STATION);
            memcpy(x->transcript, got, HELLO_BYTES);
            if (!make_hello(x, x->transcript + HELLO_BYTES, code_key, sid_of(x)) || !agree(x, 1) ||
                !send_frame(fd, x->transcript + HELLO_BYTES, HELLO_BYTES, ADMIT_SEND_WAIT_MS))
                return admission_over(a, JOIN_NOT_A_STATION);
            a->hello_sent_ms = link_now_ms();
            a->step = ADMIT_PROOF;
        } else if (a->step == ADMIT_PROOF) {
            if (n != PROOF_BYTES) return admission_over(a, JOIN_NOT_A_STATION);
            a->round_trip_ms = (int32_t)(link_now_ms() - a->hello_sent_ms);
            memcpy(a->tag, got, PROOF_BYTES);
            a->step = ADMIT_CHECK;
        } else {
            if (!is_frame(got, n, READY)) return admission_over(a, JOIN_NOT_A_STATION);
            session_keys(x, 1, keys);
            keys->round_trip_ms = a->round_trip_ms;
            return admission_over(a, JOIN_ADMITTED);
        }
    }
}

int admission_check(Admission* a, int fd) {
    Exchange* x = &a->x;
    if (a->step != ADMIT_CHECK) return admission_over(a, JOIN_NOT_A_STATION);
    if (!check_proof(x, 0, a->tag, sizeof a->tag)) {
        send_frame(fd, REFUSED, strlen(REFUSED), ADMIT_SEND_WAIT_MS);
        return admission_over(a, JOIN_WRONG_CODE);
    }
    uint8_t proof[PROOF_BYTES];
    proof_of(x, 1, proof);
    if (!send_frame(fd, proof, sizeof proof, ADMIT_SEND_WAIT_MS)) return admission_over(a, JOIN_NOT_A_STATION);
    a->step = ADMIT_READY;
    return JOIN_PENDING;
}

int join_admit(int fd, const uint8_t* code_key, LinkKeys* keys, int wait_ms) {
    Admission a;
    if (!admission_start(&a)) return admission_over(&a, JOIN_NOT_A_STATION);
    int64_t deadline = link_now_ms() + wait_ms;
    for (;;) {
        int r = admission_step(&a, fd, code_key, keys);
        if (r == JOIN_CHECK_DUE) r = admission_check(&a, fd);
        if (r != JOIN_PENDING) return r;
        int64_t left = deadline - link_now_ms();
        if (left <= 0) return admission_over(&a, JOIN_SILENT);
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, (int)left) < 0 && errno != EINTR) return admission_over(&a, JOIN_NOT_A_STATION);
    }
}

// Waits for the listener's first byte without taking it: JOIN_ADMITTED when
// it is there, JOIN_DROPPED when the connection ended before it (a listener
// with too many joins at once hangs up on the newest), JOIN_SILENT when the
// time ran out.
static int first_answer(int fd, int64_t deadline) {
    for (;;) {
        int ready = readable_by(fd, deadline);
        if (ready != JOIN_ADMITTED) return ready;
        uint8_t c;
        ssize_t got = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) return JOIN_ADMITTED;
        if (got == 0 || errno == ECONNRESET) return JOIN_DROPPED;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return JOIN_NOT_A_STATION;
    }
}

int join_prove(int fd, const uint8_t* code_key, LinkKeys* keys, int wait_ms) {
    int64_t deadline = link_now_ms() + wait_ms;
    Exchange x;
    if (!start_exchange(&x) || !make_hello(&x, x.transcript, code_key, nullptr))
        return finish(&x, JOIN_NOT_A_STATION);
    int64_t hello_sent = link_now_ms();
    if (!send_frame(fd, x.transcript, HELLO_BYTES, wait_ms))
        return finish(&x, errno == EPIPE || errno == ECONNRESET ? JOIN_DROPPED : JOIN_NOT_A_STATION);
    int r = first_answer(fd, deadline);
    if (r != JOIN_ADMITTED) return finish(&x, r);
    int32_t round_trip = (int32_t)(link_now_ms() - hello_sent);
    uint8_t got[HANDSHAKE_FRAME_MAX];
    size_t n = 0;
    r = read_frame(fd, got, &n, deadline);
    if (r != JOIN_ADMITTED) return finish(&x, r);
    if (!is_hello(got, n)) return finish(&x, JOIN_NOT_A_STATION);
    memcpy(x.transcript + HELLO_BYTES, got, HELLO_BYTES);
    if (!agree(&x, 0)) return finish(&x, JOIN_NOT_A_STATION);
    uint8_t proof[PROOF_BYTES];
    proof_of(&x, 0, proof);
    if (!send_frame(fd, proof, sizeof proof, wait_ms)) return finish(&x, JOIN_NOT_A_STATION);
    r = read_frame(fd, got, &n, deadline);
    if (r != JOIN_ADMITTED) return finish(&x, r);
    if (is_frame(got, n, REFUSED)) return finish(&x, JOIN_REFUSED);
    if (!check_proof(&x, 1, got, n)) return finish(&x, JOIN_NO_PROOF);
    if (!send_frame(fd, READY, strlen(READY), wait_ms)) return finish(&x, JOIN_NOT_A_STATION);
    session_keys(&x, 0, keys);
    keys->round_trip_ms = round_trip;
    return finish(&x, JOIN_ADMITTED);
}

}  // namespace korvel
