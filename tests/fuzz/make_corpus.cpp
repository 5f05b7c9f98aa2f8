// The corpus's sessions of offers, folders, resumes and checks, written from
// one table so that they can be made again whenever a message's layout or
// the exchange around a check changes: each message is built by the
// station's own builders (protocol/messages.h), and each hash is computed
// from the world that fuzz_session.cpp builds, so a session reaches as deep
// as the exchange it spells out.
//
//   fuzz_corpus DIR          writes every session of the table into DIR
//   fuzz_corpus --check DIR  1 when a session in DIR differs from the table's
//   fuzz_corpus --replay FILE...  runs each session as the tests do; 1 when one broke
//
// A session is a mode (fuzz_session.h), its second byte and a list of
// messages. In mode 0 the messages are a sending peer's; in mode 4 they are
// what a receiver says to the station sending fuzz_batch[], whose offers are
// numbered as the station numbers them (the world's entries in byte order,
// links skipped):
//   1 tree, 2 tree/a.txt, 3 tree/b.bin, 4 tree/empty, 5 tree/sub,
//   6 tree/sub/c.txt, 7 part.bin, 8 held.txt
// or, when tree is refused at once, 2 part.bin and 3 held.txt.
// KORVEL_FUZZ_TRACE=1 with a replay shows what the station sent back.
// To follow a change of the exchange, change the helpers below (or add
// one) and the sessions that use them, run this program into
// tests/fuzz/corpus, and commit the files it changed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_session.h"
#include "protocol/check.h"
#include "protocol/messages.h"
#include <algorithm>
#include <zstd.h>

using namespace korvel;

namespace {

typedef std::vector<uint8_t> Bytes;
typedef std::vector<Bytes> Messages;

// ---- the bytes a session is about -------------------------------------------

// A source file: `size` bytes of the world's pattern `seed`. The parts the
// world holds are the first bytes of such a source.
struct Source {
    unsigned seed;
    int64_t size;
};
const Source A_TXT{1, 300}, B_BIN{2, 2500}, C_TXT{4, 1200}, PART_BIN{5, 5000}, HELD_TXT{6, 1500};
const Source BIG_BIN{7, 6500}, DONE_TXT{8, 800}, MORE_BIN{9, 4200};
const Source OTHER{11, 1500}, NEW_SMALL{12, 700}, NEW_TWO{13, 2100};

Bytes source_bytes(const Source& s, int64_t from, int64_t to) {
    Bytes b;
    for (int64_t i = from; i < to && i < s.size; i++) b.push_back(fuzz_world_byte(s.seed, (size_t)i));
    return b;
}

Bytes hash_of(const Bytes& b) {
    Bytes h(HASH_BYTES);
    hash_reset(HASH_SCRATCH);
    hash_add(HASH_SCRATCH, b.data(), b.size());
    hash_now(HASH_SCRATCH, h.data());
    return h;
}

// ---- messages -------------------------------------------------------------------

uint8_t area[MSG_AREA_SIZE];
Bytes built(int n) { return Bytes(area, area + n); }

Messages hello(int32_t speaks) { return {built(build_hello(area, speaks))}; }
Messages totals(int32_t files, int64_t bytes) { return {built(build_batch_totals(area, files, bytes))}; }
Messages offer(int32_t number, int kind, const char* path, int64_t size, int64_t mtime = FUZZ_MTIME, int32_t mode = 0644) {
    Offer o{};
    o.number = number;
    o.kind = kind;
    o.size = size;
    o.mtime_s = mtime;
    o.mode = kind == OFFER_FOLDER ? 0755 : mode;
    snprintf(o.path, sizeof o.path, "%s", path);
    return {built(build_offer(area, &o))};
}
Messages folder(int32_t number, const char* path) { return offer(number, OFFER_FOLDER, path, 0); }
Messages link(int32_t number, const char* path, const char* target) {
    Offer o{};
    o.number = number;
    o.kind = OFFER_LINK;
    o.mtime_s = FUZZ_MTIME;
    o.mode = 0777;
    snprintf(o.path, sizeof o.path, "%s", path);
    o.target_len = (int32_t)strlen(target);
    memcpy(o.target, target, (size_t)o.target_len);
    return {built(build_offer(area, &o))};
}
Messages file(int32_t number, const char* path, const Source& s) { return offer(number, OFFER_FILE, path, s.size); }
// Blocks [from, to) of the source (to < 0: to its end).
Messages blocks(const Source& s, int32_t from, int32_t to = -1) {
    Messages out;
    for (int32_t b = from; (to < 0 || b < to) && (int64_t)b * BLOCK_SIZE < s.size; b++) {
        Bytes d = source_bytes(s, (int64_t)b * BLOCK_SIZE, ((int64_t)b + 1) * BLOCK_SIZE);
        memcpy(area + OFF_DATA, d.data(), d.size());
        out.push_back(built(build_block(area, b, (int32_t)d.size())));
    }
    return out;
}
// The sender's check of the bytes it sent from byte `from` on; `hash_from`
// the first byte its hash covers (a part checked before its rest: 0).
Messages file_check(int32_t number, const Source& s, int64_t hash_from = 0) {
    FileCheck c{};
    c.number = number;
    c.size = s.size;
    c.mtime_s = FUZZ_MTIME;
    Bytes h = hash_of(source_bytes(s, hash_from, s.size));
    memcpy(c.hash, h.data(), HASH_BYTES);
    return {built(build_file_check(area, &c))};
}
// A check whose hash no file has, naming `size` bytes.
Messages bad_check(int32_t number, int64_t size) {
    FileCheck c{};
    c.number = number;
    c.size = size;
    c.mtime_s = FUZZ_MTIME;
    memset(c.hash, 0x5A, HASH_BYTES);
    return {built(build_file_check(area, &c))};
}
// A whole file, offered at the top: its offer, blocks and check.
Messages whole(int32_t number, const char* path, const Source& s) {
    Messages m = file(number, path, s);
    for (const Messages& part : {blocks(s, 0), file_check(number, s)}) m.insert(m.end(), part.begin(), part.end());
    return m;
}
Messages resume(int32_t number, int how, int32_t from = 0) { return {built(build_resume(area, number, how, from))}; }
Messages batch_end(int32_t offers, int how = BATCH_WHOLE) { return {built(build_batch_end(area, offers, how))}; }
Messages stop(int32_t number, int side, const char* reason) { return {built(build_stop(area, number, side, reason))}; }
Messages text(const char* t) { return {built(build_text(area, t))}; }
Messages batch_done(int32_t files) { return {built(build_batch_done(area, files))}; }

// What a receiver says: a refusal with its kind (REFUSE_*; none: an older receiver's).
Messages answer(int32_t number, int verdict, const char* reason = nullptr, int32_t kind = REFUSE_UNSAID) {
    return {built(build_answer(area, number, verdict, 0, reason, kind))};
}
Messages check(int32_t number, int32_t from_block, int64_t held) {
    return {built(build_check_answer(area, number, from_block, held))};
}
// The receiver's hash of the first `held` bytes of the source (`right`), or of other bytes.
Messages part_hash(int32_t number, const Source& s, int64_t held, int right = 1) {
    Bytes b = source_bytes(right ? s : OTHER, 0, held);
    b.resize((size_t)held, 0x33);
    Bytes h = hash_of(b);
    return {built(build_part_hash(area, number, held, h.data()))};
}
Messages acks(int n) { return Messages((size_t)n, built(build_ack(area))); }
Messages hole(int32_t number, int64_t start, int64_t bytes) { return {built(build_hole(area, number, start, bytes))}; }

// A sparse file offered at the top: its first block and its last are data
// (the world's pattern `seed`), the 30,000 bytes between a hole that goes
// as two lengths; then its check, whose hash covers the hole's zeros.
Messages sparse(int32_t number, const char* path, unsigned seed) {
    const int64_t size = 32000;
    Bytes b((size_t)size, 0);
    for (int64_t i = 0; i < BLOCK_SIZE; i++) {
        b[(size_t)i] = fuzz_world_byte(seed, (size_t)i);
        b[(size_t)(size - BLOCK_SIZE + i)] = fuzz_world_byte(seed, (size_t)i + 7);
    }
    Messages m = offer(number, OFFER_FILE, path, size);
    memcpy(area + OFF_DATA, b.data(), BLOCK_SIZE);
    m.push_back(built(build_block(area, 0, BLOCK_SIZE)));
    m.push_back(hole(number, 1000, 20000)[0]);
    m.push_back(hole(number, 21000, 10000)[0]);
    memcpy(area + OFF_DATA, b.data() + (size - BLOCK_SIZE), BLOCK_SIZE);
    m.push_back(built(build_block(area, 31, BLOCK_SIZE)));
    FileCheck c{};
    c.number = number;
    c.size = size;
    c.mtime_s = FUZZ_MTIME;
    Bytes h = hash_of(b);
    memcpy(c.hash, h.data(), HASH_BYTES);
    m.push_back(built(build_file_check(area, &c)));
    return m;
}

// A frame's parts (MSG_SQUEEZED) for the piece at block `first` that says it
// holds `raw` bytes.
Messages parts(const Bytes& frame, int32_t first, int32_t raw) {
    Messages out;
    for (int32_t at = 0; at < (int32_t)frame.size(); at += SQ_PART_BYTES) {
        SqueezedPart p = {first, raw, (int32_t)frame.size(), at,
                          std::min((int32_t)frame.size() - at, (int32_t)SQ_PART_BYTES), frame.data() + at};
        out.push_back(built(build_squeezed(area, &p)));
    }
    return out;
}
Bytes frame_of(const Bytes& b) {
    Bytes f(ZSTD_compressBound(b.size()));
    f.resize(ZSTD_compress(f.data(), f.size(), b.data(), b.size(), 1));
    return f;
}
// Bytes [from, to) of the source as one compressed piece.
Messages piece(const Source& s, int64_t from, int64_t to) {
    Bytes b = source_bytes(s, from, to);
    return parts(frame_of(b), (int32_t)(from / BLOCK_SIZE), (int32_t)b.size());
}
// A frame of `size` zeros (a few hundred bytes for megabytes) said to hold `raw`.
Messages bomb(int32_t raw, size_t size) { return parts(frame_of(Bytes(size, 0)), 0, raw); }
// The source's first piece with its frame's last `cut` bytes left out.
Messages cut_piece(const Source& s, int64_t to, size_t cut) {
    Bytes f = frame_of(source_bytes(s, 0, to));
    f.resize(f.size() - cut);
    return parts(f, 0, (int32_t)to);
}

struct Session {
    const char* name;  // the corpus file, without ".bin"
    int mode;
    int second;  // byte 1: mode 4's receiver hello
    std::vector<Messages> parts;
};

const int BOTH = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS;
const int HOLES = BOTH | SPEAKS_HOLES;
// The station's offer numbers in mode 4 (see the top of this file).
enum { TREE = 1, A = 2, B = 3, EMPTY = 4, SUB = 5, C = 6, PART = 7, HELD = 8, PART_ALONE = 2, HELD_ALONE = 3 };

// ---- the table --------------------------------------------------------------------
std::vector<Session> sessions() {
    return {
        // A station receives (mode 0): the peer sends.
        {"offer_folder_new", FUZZ_DISPATCH, 0,
         {hello(BOTH), totals(2, NEW_SMALL.size + NEW_TWO.size), folder(1, "fresh"), whole(2, "fresh/one.txt", NEW_SMALL),
          folder(3, "fresh/deep"), whole(4, "fresh/deep/two.bin", NEW_TWO), batch_end(4)}},
        {"offer_folder_updated_in_place", FUZZ_DISPATCH, 0,
         {hello(BOTH), folder(1, "tree"), whole(2, "tree/a.txt", OTHER), file(3, "tree/sub/c.txt", C_TXT),
          part_hash(3, C_TXT, C_TXT.size), whole(4, "tree/new.txt", NEW_SMALL), folder(5, "tree/sub/more"), batch_end(5)}},
        {"offer_part_of_an_older_sender", FUZZ_DISPATCH, 0,
         {hello(SPEAKS_OFFERS), file(1, "big.bin", BIG_BIN), blocks(BIG_BIN, 0), file_check(1, BIG_BIN), batch_end(1)}},
        {"offer_part_resumed", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "big.bin", BIG_BIN), part_hash(1, BIG_BIN, 3000), blocks(BIG_BIN, 3),
          file_check(1, BIG_BIN, 3000), batch_end(1)}},
        {"offer_part_differs", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "big.bin", BIG_BIN), part_hash(1, BIG_BIN, 3000, 0), blocks(BIG_BIN, 3, 5),
          blocks(BIG_BIN, 0), file_check(1, BIG_BIN), batch_end(1)}},
        {"offer_part_unfit_words", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "big.bin", BIG_BIN), resume(1, RESUME_FROM, 5), blocks(BIG_BIN, 5),
          file(2, "big.bin", BIG_BIN), part_hash(2, BIG_BIN, 5000), part_hash(2, BIG_BIN, 3000), resume(7, RESUME_FROM, 1),
          file(3, "big.bin", BIG_BIN), file_check(3, BIG_BIN), batch_end(3)}},
        {"offer_held_same_skipped", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "held.txt", HELD_TXT), part_hash(1, HELD_TXT, HELD_TXT.size), batch_end(1)}},
        {"offer_held_differs_replaced", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "held.txt", HELD_TXT), part_hash(1, HELD_TXT, HELD_TXT.size, 0), blocks(OTHER, 0),
          file_check(1, OTHER), batch_end(1)}},
        {"offer_folder_continued", FUZZ_DISPATCH, 0,
         {hello(BOTH), totals(3, DONE_TXT.size + MORE_BIN.size + NEW_SMALL.size), folder(1, "half"),
          file(2, "half/done.txt", DONE_TXT), part_hash(2, DONE_TXT, DONE_TXT.size), file(3, "half/more.bin", MORE_BIN),
          part_hash(3, MORE_BIN, 2000), blocks(MORE_BIN, 2), file_check(3, MORE_BIN, 2000), whole(4, "half/new.txt", NEW_SMALL),
          batch_end(4)}},
        {"offer_checks_that_fail", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "one.bin", NEW_TWO), blocks(NEW_TWO, 0), bad_check(1, NEW_TWO.size),
          file(2, "two.bin", NEW_TWO), blocks(NEW_TWO, 0), bad_check(2, 1), file(3, "three.bin", NEW_SMALL),
          file_check(3, NEW_SMALL), blocks(NEW_SMALL, 0), batch_end(3)}},
        {"offer_through_links", FUZZ_DISPATCH, 0,
         {hello(BOTH), folder(1, "escape"), whole(2, "escape/x.txt", NEW_SMALL), whole(3, "escape.txt", NEW_SMALL),
          folder(4, "tree"), folder(5, "tree/out"), whole(6, "tree/out/y.txt", NEW_SMALL),
          whole(7, "tree/out/../../z.txt", NEW_SMALL), whole(8, "tree//w.txt", NEW_SMALL), whole(9, "/abs.txt", NEW_SMALL),
          folder(10, "tree/.hidden"), whole(11, "tree/.hidden/h.txt", NEW_SMALL), batch_end(11)}},
        {"offer_links_inside", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_LINKS), folder(1, "ln"), link(2, "ln/in", "x.txt"), whole(3, "ln/x.txt", NEW_SMALL),
          link(4, "ln/out", "../outside"), link(5, "ln/abs", "/etc"), link(6, "ln/f", "g"), whole(7, "ln/f", NEW_SMALL),
          link(8, "ln/.a.korvel-part", "x.txt"), folder(9, "ln/.git"), whole(10, "ln/.git/HEAD", NEW_SMALL),
          link(11, "ln/.git/up", "../in"), link(12, "top", "ln"), batch_end(12)}},
        {"offer_stopped_midway", FUZZ_DISPATCH, 0,
         {hello(BOTH), folder(1, "fresh"), file(2, "fresh/two.bin", NEW_TWO), blocks(NEW_TWO, 0, 1),
          stop(2, STOP_BY_SENDER, "stopped by its sender"), folder(3, "again"), whole(4, "again/one.txt", NEW_SMALL),
          stop(4, STOP_BY_RECEIVER, "odd side"), batch_end(2, BATCH_STOPPED), text("still here")}},
        {"offer_compressed_pieces", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_SQUEEZED), file(1, "fresh.bin", BIG_BIN), piece(BIG_BIN, 0, BIG_BIN.size), file_check(1, BIG_BIN),
          file(2, "more.bin", MORE_BIN), piece(MORE_BIN, 0, 3000), blocks(MORE_BIN, 3), file_check(2, MORE_BIN), batch_end(2)}},
        {"offer_compressed_bomb", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_SQUEEZED), file(1, "fresh.bin", BIG_BIN), bomb((int32_t)BIG_BIN.size, 4 << 20),
          file_check(1, BIG_BIN), batch_end(1)}},
        {"offer_compressed_past_the_file", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_SQUEEZED), file(1, "small.txt", NEW_SMALL), piece(BIG_BIN, 0, BIG_BIN.size),
          file_check(1, NEW_SMALL), batch_end(1)}},
        {"offer_compressed_truncated", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_SQUEEZED), file(1, "fresh.bin", BIG_BIN), cut_piece(BIG_BIN, BIG_BIN.size, 7),
          file_check(1, BIG_BIN), batch_end(1)}},
        // A part's rest in pieces: taken up when the part is the same; when it
        // differs, the file comes again from block 0 before the word came.
        {"offer_compressed_part_differs", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_SQUEEZED), file(1, "big.bin", BIG_BIN), part_hash(1, BIG_BIN, 3000, 0),
          piece(BIG_BIN, 3000, 5000), piece(BIG_BIN, 0, BIG_BIN.size), file_check(1, BIG_BIN), batch_end(1)}},
        {"offer_compressed_part_resumed", FUZZ_DISPATCH, 0,
         {hello(BOTH | SPEAKS_SQUEEZED), file(1, "big.bin", BIG_BIN), part_hash(1, BIG_BIN, 3000),
          piece(BIG_BIN, 3000, BIG_BIN.size), file_check(1, BIG_BIN, 3000), batch_end(1)}},
        {"offer_compressed_without_the_bit", FUZZ_DISPATCH, 0,
         {hello(BOTH), file(1, "fresh.bin", BIG_BIN), piece(BIG_BIN, 0, BIG_BIN.size), file_check(1, BIG_BIN), batch_end(1)}},
        {"offer_sparse_file", FUZZ_DISPATCH, 0,
         {hello(HOLES), sparse(1, "sparse.bin", 12), folder(2, "fresh"), sparse(3, "fresh/inner.bin", 13), batch_end(3)}},
        // Holes that do not fit: each ends the run, and the next message meets the station as it stands.
        {"offer_holes_that_do_not_fit", FUZZ_DISPATCH, 0,
         {hello(HOLES), file(1, "a.bin", NEW_TWO), hole(1, 0, 5000), file(2, "b.bin", NEW_TWO), hole(2, 0, -1000),
          file(3, "c.bin", NEW_TWO), hole(3, 0, INT64_MAX), file(4, "d.bin", NEW_TWO), hole(9, 0, 1000),
          file(5, "e.bin", NEW_TWO), blocks(NEW_TWO, 0, 1), hole(5, 0, 1000), hole(5, 1000, 500),
          file(6, "f.bin", NEW_TWO), hole(6, -1000, 1000), hole(6, 0, 0), hole(7, 0, 1000),
          {built(build_file_header(area, 5000, "g.bin"))}, hole(0, 0, 1000), text("still here")}},
        {"offer_new_file_midway", FUZZ_DISPATCH, 0,
         {hello(BOTH), folder(1, "fresh"), file(2, "fresh/two.bin", NEW_TWO), blocks(NEW_TWO, 0, 1),
          whole(3, "fresh/one.txt", NEW_SMALL), blocks(NEW_TWO, 1), file_check(2, NEW_TWO), batch_end(1)}},

        // A station sends fuzz_batch[] (mode 4): the receiver answers.
        {"send_batch_taken_whole", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_TAKE), acks(3), answer(A, ANSWER_TAKE), answer(B, ANSWER_TAKE), answer(EMPTY, ANSWER_TAKE),
          answer(SUB, ANSWER_TAKE), answer(C, ANSWER_TAKE), acks(3), answer(PART, ANSWER_TAKE), acks(4), answer(HELD, ANSWER_TAKE),
          acks(1), acks(2), batch_done(6)}},
        {"send_batch_compressed", FUZZ_SEND_BATCH, BOTH | SPEAKS_SQUEEZED,
         {answer(TREE, ANSWER_TAKE), acks(3), answer(A, ANSWER_TAKE), answer(B, ANSWER_TAKE), answer(EMPTY, ANSWER_TAKE),
          answer(SUB, ANSWER_TAKE), answer(C, ANSWER_TAKE), acks(3), answer(PART, ANSWER_TAKE), acks(4), answer(HELD, ANSWER_TAKE),
          acks(1), acks(2), batch_done(6)}},
        {"send_batch_older_receivers_check", FUZZ_SEND_BATCH, SPEAKS_OFFERS,
         {answer(TREE, ANSWER_REFUSE, "'tree' is already here"), check(PART_ALONE, 3, 3000), part_hash(PART_ALONE, PART_BIN, 3000), acks(4),
          answer(HELD_ALONE, ANSWER_TAKE), acks(1), acks(2)}},
        {"send_batch_part_resumed", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_REFUSE, "'tree' is already here", REFUSE_TAKEN), check(PART_ALONE, 3, 3000), acks(1),
          resume(PART_ALONE, RESUME_FROM, 3), acks(1), answer(HELD_ALONE, ANSWER_TAKE), acks(1), acks(2)}},
        {"send_batch_part_differs", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_REFUSE, "'tree' is already here", REFUSE_TAKEN), check(PART_ALONE, 3, 3000), acks(2),
          resume(PART_ALONE, RESUME_WHOLE), acks(5), answer(HELD_ALONE, ANSWER_REFUSE, "no", REFUSE_OTHER), acks(2)}},
        {"send_batch_held_same", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_REFUSE, "'tree' is already here", REFUSE_TAKEN), answer(PART_ALONE, ANSWER_REFUSE, "no room", REFUSE_DISK), check(HELD_ALONE, 0, HELD_TXT.size),
          resume(HELD_ALONE, RESUME_SKIP), acks(1)}},
        {"send_batch_held_differs", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_REFUSE, "'tree' is already here", REFUSE_TAKEN), answer(PART_ALONE, ANSWER_REFUSE, "no room", REFUSE_DISK), check(HELD_ALONE, 0, HELD_TXT.size),
          resume(HELD_ALONE, RESUME_WHOLE), acks(1), answer(HELD_ALONE, ANSWER_REFUSE, CHECK_FAILED, REFUSE_CHECK), acks(1)}},
        {"send_batch_folder_continued", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_CONTINUE), check(A, 0, A_TXT.size), resume(A, RESUME_SKIP), check(B, 1, 1000), acks(1),
          resume(B, RESUME_FROM, 1), acks(2), answer(EMPTY, ANSWER_TAKE), answer(SUB, ANSWER_CONTINUE), answer(C, ANSWER_TAKE),
          acks(2), answer(PART, ANSWER_SKIP), answer(HELD, ANSWER_SKIP), acks(3), batch_done(3), batch_done(3)}},
        {"send_batch_answers_that_lie", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_TAKE), check(A, 0, 999999), answer(40, ANSWER_TAKE), check(B, 0, B_BIN.size),
          part_hash(B, B_BIN, 77), resume(B, RESUME_FROM, 4), acks(9), check(PART, 9, 9000), answer(PART, ANSWER_TAKE),
          resume(PART, RESUME_SKIP), part_hash(PART, PART_BIN, 3000), acks(1),
          answer(HELD, 9), check(HELD, -1, -1), answer(HELD, ANSWER_CHECK), acks(1), answer(PART, ANSWER_REFUSE, CHECK_CHANGED, REFUSE_CHANGED), acks(4)}},
        {"send_batch_stopped_by_receiver", FUZZ_SEND_BATCH, BOTH,
         {answer(TREE, ANSWER_TAKE), acks(1), stop(B, STOP_BY_RECEIVER, "stopped by its receiver"), acks(1),
          stop(B, STOP_BY_SENDER, "not mine"), answer(B, ANSWER_TAKE), acks(4)}},
        {"send_batch_hello_changes_midway", FUZZ_SEND_BATCH, SPEAKS_OFFERS,
         {answer(TREE, ANSWER_REFUSE, "no"), hello(BOTH), check(PART_ALONE, 2, 2000), acks(1), hello(0), resume(PART_ALONE, RESUME_FROM, 2),
          acks(3), text("hello"), answer(HELD_ALONE, ANSWER_TAKE), acks(3)}},
    };
}

Bytes session_bytes(const Session& s) {
    Bytes out{(uint8_t)s.mode, (uint8_t)s.second};
    for (const Messages& part : s.parts)
        for (const Bytes& m : part) {
            out.push_back((uint8_t)m.size());
            out.push_back((uint8_t)(m.size() >> 8));
            out.insert(out.end(), m.begin(), m.end());
        }
    return out;
}

Bytes read_all(const std::string& path, int* found) {
    Bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    *found = f != nullptr;
    if (!f) return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

int replay(int count, char** files) {
    if (!fuzz_world_start()) {
        perror("scratch directory");
        return 1;
    }
    int broke = 0;
    for (int i = 0; i < count; i++) {
        int found = 0;
        Bytes b = read_all(files[i], &found);
        std::string what = found ? fuzz_session(b.data(), b.size()) : "cannot be read";
        fprintf(stderr, "%s: %s\n", files[i], what.empty() ? "nothing broke" : what.c_str());
        broke |= !what.empty();
    }
    fuzz_world_end();
    return broke;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "--replay") == 0) return replay(argc - 2, argv + 2);
    int checking = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (argc != 2 && !checking) {
        fprintf(stderr, "usage: fuzz_corpus DIR | fuzz_corpus --check DIR | fuzz_corpus --replay FILE...\n");
        return 2;
    }
    std::string dir = argv[argc - 1];
    int differ = 0;
    for (const Session& s : sessions()) {
        std::string path = dir + "/" + s.name + ".bin";
        Bytes b = session_bytes(s);
        if (checking) {
            int found = 0;
            if (read_all(path, &found) != b) {
                fprintf(stderr, "%s: %s; run fuzz_corpus %s\n", path.c_str(), found ? "differs from the table" : "missing",
                        dir.c_str());
                differ = 1;
            }
            continue;
        }
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(b.data(), 1, b.size(), f) != b.size() || fclose(f) != 0) {
            perror(path.c_str());
            return 1;
        }
    }
    return differ;
}
