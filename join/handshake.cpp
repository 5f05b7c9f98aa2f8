// The proof exchange. Each side sends a hello with a fresh X25519 key and the
// ciphers it can seal the link with; from the exchange, the two hellos (the
// transcript) and the key derived from the join code, both derive a proof key
// and the two directions' link keys with keyed BLAKE2b. The connector proves
// first (an HMAC over the transcript); the listener checks it and answers with
// its own proof or a refusal; the connector checks that and says "ready". The
// link is sealed with AES-256-GCM when both hellos offer it, else with
// ChaCha20-Poly1305; the offers are in the transcript, so a changed offer
// fails the proofs like any changed byte. A peer that does not hold the code
// learns only that it was refused, and a recording of a join gives nothing
// to test guesses against without breaking the key exchange.
//
// Whoever poses as the listener, though, does get something to test guesses
// against offline: the connector's proof, which it sends before the listener
// has shown it holds the code. That is safe only because codes are made by
// join_code_new from the system's random source, 20 characters (about 99
// bits) that no search reaches; a code must never be chosen by a user or
// made shorter.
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

#include "platform/bytes.h"

namespace korvel {

static const char HELLO_MAGIC[] = "vantor net 2";  // sent with its 0
static const char REFUSED[] = "refused";
static const char READY[] = "ready";

enum {
    MAGIC_BYTES = sizeof HELLO_MAGIC,
    HELLO_BYTES = JOIN_HELLO_BYTES,
    PROOF_BYTES = crypto_auth_BYTES,
    HANDSHAKE_FRAME_MAX = JOIN_FRAME_MAX,
};
static_assert(MAGIC_BYTES + crypto_kx_PUBLICKEYBYTES + 1 == JOIN_HELLO_BYTES, "the hello's size");

// The hello's last byte: the ciphers this side can seal with.
enum { OFFER_AT = MAGIC_BYTES + crypto_kx_PUBLICKEYBYTES, OFFER_CHACHA = 1, OFFER_AES = 2 };

int join_offer_aes = 1;

typedef JoinExchange Exchange;

// The listener's steps: what it waits for next.
enum { ADMIT_HELLO, ADMIT_PROOF, ADMIT_READY };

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

static void make_hello(uint8_t* hello, const uint8_t* pk) {
    memcpy(hello, HELLO_MAGIC, MAGIC_BYTES);
    memcpy(hello + MAGIC_BYTES, pk, crypto_kx_PUBLICKEYBYTES);
    hello[OFFER_AT] = (uint8_t)(OFFER_CHACHA | (join_offer_aes && link_aes_usable() ? OFFER_AES : 0));
}

// Every station can seal with ChaCha20-Poly1305: a hello that does not offer it is not a station's.
static int is_hello(const uint8_t* got, size_t n) {
    return n == HELLO_BYTES && memcmp(got, HELLO_MAGIC, MAGIC_BYTES) == 0 && (got[OFFER_AT] & OFFER_CHACHA);
}

static uint32_t agreed_cipher(const Exchange* x) {
    int both = x->transcript[OFFER_AT] & x->transcript[HELLO_BYTES + OFFER_AT];
    return both & OFFER_AES ? LINK_AES256_GCM : LINK_CHACHA20_POLY1305;
}

// BLAKE2b keyed with the code's key over a label, the exchange and the transcript.
static void derive(const Exchange* x, const uint8_t* code_key, const char* label, uint8_t* out, size_t n) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, code_key, 32, n);
    crypto_generichash_update(&st, (const uint8_t*)label, strlen(label) + 1);
    crypto_generichash_update(&st, x->shared, sizeof x->shared);
    crypto_generichash_update(&st, x->transcript, sizeof x->transcript);
    crypto_generichash_final(&st, out, n);
    sodium_memzero(&st, sizeof st);
}

static void proof_of(const Exchange* x, const char* side, uint8_t* proof) {
    crypto_auth_hmacsha512256_state st;
    crypto_auth_hmacsha512256_init(&st, x->proof_key, sizeof x->proof_key);
    crypto_auth_hmacsha512256_update(&st, (const uint8_t*)side, strlen(side) + 1);
    crypto_auth_hmacsha512256_update(&st, x->transcript, sizeof x->transcript);
    crypto_auth_hmacsha512256_final(&st, proof);
    sodium_memzero(&st, sizeof st);
}

static int check_proof(const Exchange* x, const char* side, const uint8_t* got, size_t n) {
    uint8_t want[PROOF_BYTES];
    proof_of(x, side, want);
    return n == PROOF_BYTES && sodium_memcmp(want, got, PROOF_BYTES) == 0;
}

// After both hellos: the shared secret from the exchange and the proof key.
static int agree(Exchange* x, const uint8_t* code_key, int listener) {
    uint8_t rx[crypto_kx_SESSIONKEYBYTES], tx[crypto_kx_SESSIONKEYBYTES];
    const uint8_t* peer_pk = listener ? x->transcript : x->transcript + HELLO_BYTES;
    peer_pk += MAGIC_BYTES;
    int r = listener ? crypto_kx_server_session_keys(rx, tx, x->pk, x->sk, peer_pk)
                     : crypto_kx_client_session_keys(rx, tx, x->pk, x->sk, peer_pk);
    if (r != 0) return 0;  // a public key that yields no secret
    // Ordered as the connector sees it, so both sides hold the same bytes.
    memcpy(x->shared, listener ? rx : tx, sizeof rx);
    memcpy(x->shared + sizeof rx, listener ? tx : rx, sizeof rx);
    sodium_memzero(rx, sizeof rx);
    sodium_memzero(tx, sizeof tx);
    derive(x, code_key, "proof", x->proof_key, sizeof x->proof_key);
    return 1;
}

static void session_keys(const Exchange* x, const uint8_t* code_key, int listener, LinkKeys* keys) {
    memset(keys, 0, sizeof *keys);
    derive(x, code_key, listener ? "listener to connector" : "connector to listener", keys->out,
           sizeof keys->out);
    derive(x, code_key, listener ? "connector to listener" : "listener to connector", keys->in,
           sizeof keys->in);
    keys->sealed = 1;
    keys->cipher = agreed_cipher(x);
}

static int start_exchange(Exchange* x) {
    memset(x, 0, sizeof *x);
    return sodium_init() >= 0 && crypto_kx_keypair(x->pk, x->sk) == 0;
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

static int admission_over(Admission* a, int result) {
    admission_end(a);
    return result;
}

// Our handshake frames are a few dozen bytes on a fresh connection: the
// socket's buffer takes them at once, whatever the peer reads.
enum { ADMIT_SEND_WAIT_MS = 0 };

int admission_step(Admission* a, int fd, const uint8_t* code_key, LinkKeys* keys) {
    for (;;) {
        size_t n = 0;
        int r = gather_frame(a, fd, &n);
        if (r != JOIN_ADMITTED) return r == JOIN_PENDING ? r : admission_over(a, r);
        const uint8_t* got = a->frame + FRAME_HEADER;
        Exchange* x = &a->x;
        if (a->step == ADMIT_HELLO) {
            if (!is_hello(got, n)) return admission_over(a, JOIN_NOT_A_STATION);
            memcpy(x->transcript, got, HELLO_BYTES);
            make_hello(x->transcript + HELLO_BYTES, x->pk);
            if (!send_frame(fd, x->transcript + HELLO_BYTES, HELLO_BYTES, ADMIT_SEND_WAIT_MS) ||
                !agree(x, code_key, 1))
                return admission_over(a, JOIN_NOT_A_STATION);
            a->step = ADMIT_PROOF;
        } else if (a->step == ADMIT_PROOF) {
            if (n != PROOF_BYTES) return admission_over(a, JOIN_NOT_A_STATION);
            if (!check_proof(x, "connector", got, n)) {
                send_frame(fd, REFUSED, strlen(REFUSED), ADMIT_SEND_WAIT_MS);
                return admission_over(a, JOIN_WRONG_CODE);
            }
            uint8_t proof[PROOF_BYTES];
            proof_of(x, "listener", proof);
            if (!send_frame(fd, proof, sizeof proof, ADMIT_SEND_WAIT_MS)) return admission_over(a, JOIN_NOT_A_STATION);
            a->step = ADMIT_READY;
        } else {
            if (!is_frame(got, n, READY)) return admission_over(a, JOIN_NOT_A_STATION);
            session_keys(x, code_key, 1, keys);
            return admission_over(a, JOIN_ADMITTED);
        }
    }
}

int join_admit(int fd, const uint8_t* code_key, LinkKeys* keys, int wait_ms) {
    Admission a;
    if (!admission_start(&a)) return admission_over(&a, JOIN_NOT_A_STATION);
    int64_t deadline = link_now_ms() + wait_ms;
    for (;;) {
        int r = admission_step(&a, fd, code_key, keys);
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
    if (!start_exchange(&x)) return finish(&x, JOIN_NOT_A_STATION);
    make_hello(x.transcript, x.pk);
    if (!send_frame(fd, x.transcript, HELLO_BYTES, wait_ms))
        return finish(&x, errno == EPIPE || errno == ECONNRESET ? JOIN_DROPPED : JOIN_NOT_A_STATION);
    int r = first_answer(fd, deadline);
    if (r != JOIN_ADMITTED) return finish(&x, r);
    uint8_t got[HANDSHAKE_FRAME_MAX];
    size_t n = 0;
    r = read_frame(fd, got, &n, deadline);
    if (r != JOIN_ADMITTED) return finish(&x, r);
    if (!is_hello(got, n)) return finish(&x, JOIN_NOT_A_STATION);
    memcpy(x.transcript + HELLO_BYTES, got, HELLO_BYTES);
    if (!agree(&x, code_key, 0)) return finish(&x, JOIN_NOT_A_STATION);
    uint8_t proof[PROOF_BYTES];
    proof_of(&x, "connector", proof);
    if (!send_frame(fd, proof, sizeof proof, wait_ms)) return finish(&x, JOIN_NOT_A_STATION);
    r = read_frame(fd, got, &n, deadline);
    if (r != JOIN_ADMITTED) return finish(&x, r);
    if (is_frame(got, n, REFUSED)) return finish(&x, JOIN_REFUSED);
    if (!check_proof(&x, "listener", got, n)) return finish(&x, JOIN_NO_PROOF);
    if (!send_frame(fd, READY, strlen(READY), wait_ms)) return finish(&x, JOIN_NOT_A_STATION);
    session_keys(&x, code_key, 0, keys);
    return finish(&x, JOIN_ADMITTED);
}

}  // namespace korvel
