// Key decoding, the one place where terminal bytes become DOS keys. A table
// holds every known sequence (the terminal description's, added at start,
// and the common ones of the usual terminals, so the keys work whatever TERM
// says) and the longest match wins. A complete CSI (ESC [ parameters, final
// byte) or SS3 (ESC O x) sequence that the table lacks is dropped whole, so
// an unknown key never types its tail into the line. A lone Esc is Esc when
// the next byte cannot continue a sequence (another Esc included) or when
// nothing follows within ESC_WAIT_MS; Esc and a plain key in one read is
// Alt+key, which has no DOS code and is dropped.
#include "platform/keys.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/key_codes.h"

namespace korvel {

struct KeySeq {
    const char* seq;
    int dos;
};

// xterm (normal and application cursor keys), VT220, rxvt, screen/tmux and
// the Linux console.
static const KeySeq builtin_keys[] = {
    {"\033[A", KEY_UP},     {"\033[B", KEY_DOWN},   {"\033[C", KEY_RIGHT},  {"\033[D", KEY_LEFT},
    {"\033OA", KEY_UP},     {"\033OB", KEY_DOWN},   {"\033OC", KEY_RIGHT},  {"\033OD", KEY_LEFT},
    {"\033[H", KEY_HOME},   {"\033OH", KEY_HOME},   {"\033[1~", KEY_HOME},  {"\033[7~", KEY_HOME},
    {"\033[F", KEY_END},    {"\033OF", KEY_END},    {"\033[4~", KEY_END},   {"\033[8~", KEY_END},
    {"\033[2~", KEY_INS},   {"\033[3~", KEY_DEL},   {"\033[5~", KEY_PGUP},  {"\033[6~", KEY_PGDN},
    {"\033OP", KEY_F1},     {"\033OQ", KEY_F2},     {"\033OR", KEY_F3},     {"\033OS", KEY_F4},
    {"\033[11~", KEY_F1},   {"\033[12~", KEY_F2},   {"\033[13~", KEY_F3},   {"\033[14~", KEY_F4},
    {"\033[[A", KEY_F1},    {"\033[[B", KEY_F2},    {"\033[[C", KEY_F3},    {"\033[[D", KEY_F4},
    {"\033[[E", KEY_F5},    {"\033[15~", KEY_F5},   {"\033[17~", KEY_F6},   {"\033[18~", KEY_F7},
    {"\033[19~", KEY_F8},   {"\033[20~", KEY_F9},   {"\033[21~", KEY_F10},  {"\033[Z", KEY_BACKTAB},
    // The keypad in application mode types what its keys show.
    {"\033OM", 13},       {"\033Op", '0'},      {"\033Oq", '1'},      {"\033Or", '2'},
    {"\033Os", '3'},      {"\033Ot", '4'},      {"\033Ou", '5'},      {"\033Ov", '6'},
    {"\033Ow", '7'},      {"\033Ox", '8'},      {"\033Oy", '9'},      {"\033On", '.'},
    {"\033Ok", '+'},      {"\033Om", '-'},      {"\033Oj", '*'},      {"\033Oo", '/'},
};

enum { SEQ_MAX = 16, TABLE_MAX = 128, CSI_MAX = 64 };

struct TableEntry {
    unsigned char bytes[SEQ_MAX];
    size_t len;
    int dos;
};

static TableEntry table[TABLE_MAX];
static int table_count;

static unsigned char in_bytes[512];  // read from the terminal, not yet queued
static size_t in_len;
static long long head_since = -1;    // when the first unread bytes were found unfinished

static int fill_table() {
    table_count = 0;
    for (const KeySeq& k : builtin_keys) {
        size_t len = strlen(k.seq);
        TableEntry& e = table[table_count++];
        memcpy(e.bytes, k.seq, len);
        e.len = len;
        e.dos = k.dos;
    }
    return 1;
}

int keys_reset() {
    fill_table();
    in_len = 0;
    head_since = -1;
    return 1;
}

int keys_add(const char* sequence, int dos_key) {
    size_t len = strlen(sequence);
    if (len < 2 || len >= SEQ_MAX || sequence[0] != 27) return 0;
    if (table_count == 0) fill_table();
    for (int i = 0; i < table_count; i++)
        if (table[i].len == len && memcmp(table[i].bytes, sequence, len) == 0) {
            table[i].dos = dos_key;
            return 1;
        }
    if (table_count == TABLE_MAX) return 0;
    TableEntry& e = table[table_count++];
    memcpy(e.bytes, sequence, len);
    e.len = len;
    e.dos = dos_key;
    return 1;
}

// The terminal description's names for the keys the station knows.
static const struct {
    const char* capability;
    int dos_key;
} described_keys[] = {
    {"kf1", KEY_F1},     {"kf2", KEY_F2},    {"kf3", KEY_F3},    {"kf4", KEY_F4},     {"kf5", KEY_F5},
    {"kf6", KEY_F6},     {"kf7", KEY_F7},    {"kf8", KEY_F8},    {"kf9", KEY_F9},     {"kf10", KEY_F10},
    {"khome", KEY_HOME}, {"kcuu1", KEY_UP},  {"kpp", KEY_PGUP},  {"kcub1", KEY_LEFT}, {"kcuf1", KEY_RIGHT},
    {"kend", KEY_END},   {"kcud1", KEY_DOWN}, {"knp", KEY_PGDN}, {"kich1", KEY_INS},  {"kdch1", KEY_DEL},
    {"kcbt", KEY_BACKTAB}, {"ka1", KEY_HOME}, {"ka3", KEY_PGUP}, {"kb2", KEY_CENTER}, {"kc1", KEY_END},
    {"kc3", KEY_PGDN},   {"kent", KEY_ENTER},
};

int keys_learn(const char* (*described)(const char* capability)) {
    keys_reset();
    for (const auto& k : described_keys) {
        const char* s = described(k.capability);
        if (s != nullptr) keys_add(s, k.dos_key);
    }
    return 1;
}

static int keystroke(Keystroke* out, int dos) {
    if (dos >= KEY_EXTENDED) {
        out->n = 2;
        out->bytes[0] = 0;
        out->bytes[1] = (unsigned char)(dos - KEY_EXTENDED);
    } else {
        out->n = 1;
        out->bytes[0] = (unsigned char)dos;
    }
    return 1;
}

int keys_dos_code(const Keystroke& k) {
    if (k.n == 0) return 0;
    if (k.bytes[0] == 0 && k.n == 2) return 300 + k.bytes[1];
    return k.bytes[0];
}

static int dropped(Keystroke* out, size_t used) {
    out->n = 0;
    return (int)used;
}

// ESC [ parameters (0x30-0x3F), intermediates (0x20-0x2F), a final byte
// (0x40-0x7E). A byte that fits none of these ends a broken sequence, and
// is read again as a key of its own.
static int decode_csi(const unsigned char* s, size_t len, int final, Keystroke* out) {
    size_t i = 2;
    if (len > 2 && s[2] == '[') {  // the Linux console's ESC [ [ x
        if (len < 4) return final ? dropped(out, len) : 0;
        return dropped(out, 4);
    }
    while (i < len && s[i] >= 0x30 && s[i] <= 0x3F) i++;
    while (i < len && s[i] >= 0x20 && s[i] <= 0x2F) i++;
    if (i == len) return final || len >= CSI_MAX ? dropped(out, len) : 0;
    if (s[i] >= 0x40 && s[i] <= 0x7E) return dropped(out, i + 1);
    return dropped(out, i);
}

static int decode_escape(const unsigned char* s, size_t len, int final, Keystroke* out) {
    if (len == 1) return final ? keystroke(out, KEY_ESC) : 0;
    const TableEntry* best = nullptr;
    int may_grow = 0;
    for (int i = 0; i < table_count; i++) {
        const TableEntry& e = table[i];
        if (e.len <= len) {
            if (memcmp(e.bytes, s, e.len) == 0 && (!best || e.len > best->len)) best = &e;
        } else if (memcmp(e.bytes, s, len) == 0) {
            may_grow = 1;
        }
    }
    if (may_grow && !final) return 0;
    if (best) {
        keystroke(out, best->dos);
        return (int)best->len;
    }
    if (s[1] == 27) return keystroke(out, KEY_ESC);  // Esc, Esc: each is pressed
    if (s[1] == '[') return decode_csi(s, len, final, out);
    if (s[1] == 'O') {
        if (len < 3) return final ? dropped(out, len) : 0;
        return dropped(out, s[2] >= 0x20 && s[2] <= 0x7E ? 3 : 2);
    }
    // Alt and a key: Esc and the key's own bytes, dropped together.
    Keystroke key;
    int used = key_decode(s + 1, len - 1, final, &key);
    if (used == 0) return 0;
    return dropped(out, (size_t)used + 1);
}

int key_decode(const unsigned char* s, size_t len, int final, Keystroke* out) {
    if (table_count == 0) fill_table();
    out->n = 0;
    if (len == 0) return 0;
    unsigned char b = s[0];
    if (b == 27) return decode_escape(s, len, final, out);
    if (b == 127 || b == 8) return keystroke(out, 8);
    if (b == '\r' || b == '\n') return keystroke(out, 13);
    if (b < 0x80) return keystroke(out, b);
    int need = utf8_lead_length(b);
    if (need == 0) return dropped(out, 1);  // not the start of a character
    if (len < (size_t)need) {
        for (size_t i = 1; i < len; i++)
            if ((s[i] & 0xC0) != 0x80) return dropped(out, 1);
        return final ? dropped(out, len) : 0;
    }
    char32_t cp;
    if (utf8_decode(s, (size_t)need, &cp) != need) return dropped(out, 1);
    out->n = need;
    memcpy(out->bytes, s, (size_t)need);
    return need;
}

// Queues the keys of the bytes read so far; stops at a key that may still
// grow, or when the queue is full (unless a transfer holds the keys: then
// the queue decides what it keeps).
static int queue_unread(int final) {
    size_t at = 0;
    while (at < in_len) {
        if (!con_keys_held() && con_key_room() == 0) break;
        Keystroke k;
        int used = key_decode(in_bytes + at, in_len - at, final, &k);
        if (used == 0) break;
        at += (size_t)used;
        head_since = -1;
        if (k.n) con_queue_keystroke(k.bytes, k.n);
    }
    memmove(in_bytes, in_bytes + at, in_len - at);
    in_len -= at;
    return 1;
}

// 1 when fd has bytes to read, 0 when not, -1 when the terminal is gone.
static int readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    if (p.revents & POLLIN) return 1;
    return -1;
}

int keys_read(int fd) {
    int gone = 0;
    for (;;) {
        queue_unread(0);
        if (!con_keys_held() && con_key_room() == 0) break;
        if (in_len == sizeof in_bytes) break;
        int r = readable(fd);
        if (r < 0) gone = 1;
        if (r <= 0) break;
        ssize_t got = read(fd, in_bytes + in_len, sizeof in_bytes - in_len);
        if (got > 0) {
            in_len += (size_t)got;
            continue;
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) break;
        gone = 1;
        break;
    }
    if (in_len > 0 && (con_keys_held() || con_key_room() > 0)) {
        long long now = clock_ms();
        if (head_since < 0) head_since = now;
        if (gone || now - head_since >= ESC_WAIT_MS) queue_unread(1);
    }
    return gone;
}

int keys_waiting_ms() {
    if (in_len == 0 || head_since < 0) return -1;
    long long left = ESC_WAIT_MS - (clock_ms() - head_since);
    return left > 0 ? (int)left : 0;
}

int keys_unread() { return (int)in_len; }

}  // namespace korvel
