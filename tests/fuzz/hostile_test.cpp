// A station against a hostile peer: seeded random sessions of messages of
// every type and every length from 0 to MSG_AREA_SIZE, in arbitrary order,
// reach the main loop's dispatch and the waits of the transfers; a sending
// station meets a receiver's random answers, hashes, acks and stops; then
// every session kept in the corpus. Under AddressSanitizer and UBSan nothing
// may crash or touch memory outside its buffer, nothing may be written
// outside the working directory or through a link, and every wait must end
// when the link does. The world's own checks are shown to catch what they
// look for.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "browser/browser.h"
#include "fuzz_session.h"
#include "protocol/check.h"
#include "protocol/data.h"
#include "protocol/messages.h"
#include "protocol/send.h"

using namespace korvel;

namespace {

typedef std::vector<uint8_t> Bytes;

class HostilePeer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fuzz_world_start(), 1); }
    void TearDown() override {
        fuzz_world_end();
        free(entries);
        entries = nullptr;
        entry_count = 0;
    }
};

static void put_le32(Bytes& m, size_t at, int32_t v) {
    for (int i = 0; i < 4; i++) m[at + (size_t)i] = (uint8_t)((uint32_t)v >> (8 * i));
}

static void add_message(Bytes& session, const Bytes& m) {
    session.push_back((uint8_t)m.size());
    session.push_back((uint8_t)(m.size() >> 8));
    session.insert(session.end(), m.begin(), m.end());
}

struct Maker {
    std::mt19937 rng;
    int32_t next_block = 0;
    explicit Maker(uint32_t seed) : rng(seed) {}

    int pick(int n) { return (int)(rng() % (uint32_t)n); }
    template <typename T, size_t N>
    T one_of(const T (&list)[N]) { return list[pick((int)N)]; }
    Bytes noise(size_t n) {
        Bytes b(n);
        for (uint8_t& c : b) c = (uint8_t)rng();
        return b;
    }

    Bytes name_bytes() {
        static const char* names[] = {"a.txt", "../up.txt", "/tmp/abs.txt", "dir/inner.txt", "dir\\win.txt",
                                      "..", ".", "", "../../..", "x/", "..\\..\\y", "\xff\xfe bad utf8",
                                      ".hidden", "outgoing.bin", "trailing/", "a\x1b[2Jb"};
        int r = pick(5);
        if (r == 0) return Bytes(MSG_AREA_SIZE, 'n');   // no 0 within the area
        if (r == 1) return Bytes(256 + (size_t)pick(400), 'L');  // longer than a name may be
        if (r == 2) return noise((size_t)pick(40));
        const char* n = one_of(names);
        return Bytes(n, n + strlen(n));
    }

    int32_t size_value() {
        static const int32_t sizes[] = {0, 1, 999, 1000, 1001, 9000, 10000, 3000000, -1, -1000, INT32_MIN, INT32_MAX, 65530, 65531};
        return pick(3) == 0 ? (int32_t)rng() : one_of(sizes);
    }

    // A hole, mostly at the next block and of lengths near the limits.
    Bytes hole() {
        static const int64_t lengths[] = {1, 999, 1000, 1500, 9000, 16000000, 16001000, 0, -1, -1000, INT64_MAX, INT64_MIN};
        int64_t start = pick(4) ? (int64_t)next_block * BLOCK_SIZE : (int64_t)((uint64_t)rng() << 32 | rng());
        int64_t bytes = pick(4) ? one_of(lengths) : (int64_t)((uint64_t)rng() << 32 | rng());
        uint8_t a[MSG_AREA_SIZE];
        Bytes m(a, a + build_hole(a, pick(3) ? pick(3) : (int32_t)rng(), start, bytes));
        if (bytes > 0 && bytes < INT32_MAX) next_block += (int32_t)((bytes + BLOCK_SIZE - 1) / BLOCK_SIZE);
        if (pick(8) == 0) m.resize((size_t)pick((int)m.size() + 1));  // cut short
        return m;
    }

    Bytes message() {
        Bytes m;
        switch (pick(10)) {
            case 0: {  // text, sometimes without its 0, sometimes the quit notice
                m = noise((size_t)pick(300));
                m.insert(m.begin(), MSG_TEXT);
                if (pick(2)) m.push_back(0);
                if (pick(20) == 0) m = Bytes{MSG_TEXT, QUIT_CHAR, 0, 0, 0, 0};
                break;
            }
            case 1: {  // file header
                Bytes name = name_bytes();
                m.assign(5, 0);
                m[0] = MSG_FILE_HEADER;
                put_le32(m, 1, size_value());
                m.insert(m.end(), name.begin(), name.end());
                if (pick(3)) m.push_back(0);
                next_block = 0;
                break;
            }
            case 2:
            case 3: {  // block, mostly in order so the transfers go deep
                static const int32_t counts[] = {1, 500, 999, 1000, 1000, 0, -1, 1001, 1024, INT32_MAX, INT32_MIN};
                int32_t n = pick(3) ? 1 + pick(BLOCK_SIZE) : one_of(counts);
                int32_t number = pick(6) ? next_block++ : (int32_t)rng();
                size_t data = n >= 0 && n <= BLOCK_SIZE ? (size_t)n : (size_t)pick(BLOCK_SIZE);
                m.assign(9, 0);
                m[0] = MSG_BLOCK;
                put_le32(m, 1, number);
                put_le32(m, 5, n);
                Bytes d = noise(data + (size_t)pick(2));
                m.insert(m.end(), d.begin(), d.end());
                if (pick(4) == 0) m.resize((size_t)pick((int)m.size() + 1));  // cut short
                break;
            }
            case 4:
            case 5:
                m = pick(4) ? Bytes{MSG_ACK, 0} : Bytes(1 + (size_t)pick(20), MSG_ACK);
                break;
            case 6:
                m.assign(10, 0);
                m[0] = MSG_DATA_HEADER;
                put_le32(m, 1, size_value());
                put_le32(m, 5, (int32_t)rng());
                m.resize((size_t)pick(12));
                if (!m.empty()) m[0] = MSG_DATA_HEADER;
                next_block = 0;
                break;
            case 7:
                m = noise((size_t)pick(MSG_AREA_SIZE + 1));
                break;
            case 8:
                m = hole();
                break;
            default:
                m = Bytes();
                break;
        }
        if (m.size() > MSG_AREA_SIZE) m.resize(MSG_AREA_SIZE);
        return m;
    }

    Bytes session() {
        Bytes s;
        // The modes of a station that receives, or sends one file or buffer.
        s.push_back((uint8_t)pick(FUZZ_RECEIVE_DATA + 1));
        s.push_back((uint8_t)pick(24));
        int count = 1 + pick(60);
        next_block = 0;
        for (int i = 0; i < count; i++) add_message(s, message());
        return s;
    }
};

// What a receiver says to a station sending the batch fuzz_batch[]: answers
// to offers near those it made, checks naming bytes it has, has not, or has
// in part, hashes right and wrong, many acknowledgements so that the batch
// goes deep, stops, and anything else.
struct Receiver : Maker {
    explicit Receiver(uint32_t seed) : Maker(seed) {}

    int32_t number() { return pick(5) ? 1 + pick(10) : (int32_t)rng(); }
    int64_t held() {
        static const int64_t helds[] = {0, 1, 999, 1000, 1500, 2000, 3000, 4999, 5000, 5001, -1, INT64_MAX, INT64_MIN};
        return pick(4) ? one_of(helds) : (int64_t)((uint64_t)rng() << 32 | rng());
    }
    // The hash of the first `n` bytes of a file the batch sends, or noise.
    Bytes hash_of(int64_t n) {
        static const char* paths[] = {"work/part.bin", "work/held.txt", "work/tree/b.bin"};
        const FuzzEntry* e = fuzz_world_entry(one_of(paths));
        if (pick(3) == 0 || n < 0 || (size_t)n > e->size) return noise(HASH_BYTES);
        hash_reset(HASH_SCRATCH);
        for (size_t i = 0; i < (size_t)n; i++) {
            uint8_t b = fuzz_world_byte(e->seed, i);
            hash_add(HASH_SCRATCH, &b, 1);
        }
        Bytes h(HASH_BYTES);
        hash_now(HASH_SCRATCH, h.data());
        return h;
    }

    Bytes message() {
        uint8_t a[MSG_AREA_SIZE];
        int n = 0;
        switch (pick(12)) {
            case 0:
            case 1: {
                static const char* reasons[] = {"", "No space left on device", CHECK_CHANGED, CHECK_FAILED,
                                                "its folder was refused", nullptr};
                n = build_answer(a, number(), pick(8), pick(4) ? 0 : (int32_t)rng(), one_of(reasons));
                break;
            }
            case 2: {
                int32_t from = pick(2) ? 0 : pick(7);
                n = build_check_answer(a, number(), from, pick(3) ? from * BLOCK_SIZE : held());
                break;
            }
            case 3: {
                int64_t h = held();
                Bytes hash = hash_of(h);
                n = build_part_hash(a, number(), h, hash.data());
                break;
            }
            case 4:
            case 5:
            case 6:
                n = build_ack(a);
                break;
            case 7:
                n = build_stop(a, number(), pick(3), pick(2) ? "stopped by its receiver" : "");
                break;
            case 8:
                n = pick(2) ? build_hello(a, (int32_t)rng()) : build_batch_end(a, number(), pick(3));
                break;
            case 9: {
                Bytes m = Maker::message();  // what a receiver could also send: texts, headers, blocks
                return m;
            }
            case 10: {
                Bytes m = noise((size_t)pick(48));
                if (!m.empty()) m[0] = (uint8_t)(MSG_HELLO + pick(12));  // a known type, any bytes
                return m;
            }
            default:
                n = build_resume(a, number(), pick(4), pick(8));
                break;
        }
        Bytes m(a, a + n);
        if (pick(10) == 0) m.resize((size_t)pick((int)m.size() + 1));  // cut short
        return m;
    }

    Bytes session() {
        Bytes s{FUZZ_SEND_BATCH, (uint8_t)pick(8)};
        int count = 1 + pick(80);
        for (int i = 0; i < count; i++) add_message(s, message());
        return s;
    }
};

// One session, under a watchdog: a station stuck without asking its host
// for 10 seconds is killed by SIGALRM, which fails the run.
static std::string run_session(const Bytes& s) {
    alarm(10);
    std::string broken = fuzz_session(s.data(), s.size());
    alarm(0);
    return broken;
}

static std::string mode_name(const Bytes& s) {
    static const char* names[] = {"dispatch", "send_file", "send_data", "receive_data", "send_batch"};
    return names[s[0] % FUZZ_MODES];
}

TEST_F(HostilePeer, EveryTypeAtEveryLengthReachesTheDispatch) {
    Maker make(1216);
    // Sessions of 64 lengths each: the files they create are cleared between them.
    // 0 to 6, a byte no type is (0xFF), and a hole.
    for (int type = 0; type <= 8; type++) {
        for (size_t from = 0; from <= MSG_AREA_SIZE; from += 64) {
            Bytes s{FUZZ_DISPATCH, 0};
            for (size_t len = from; len < from + 64 && len <= MSG_AREA_SIZE; len++) {
                Bytes m = make.noise(len);
                if (len > 0) m[0] = (uint8_t)(type == 7 ? 0xFF : type == 8 ? MSG_HOLE : type);
                if (type == MSG_TEXT && len > 1 && m[1] == QUIT_CHAR) m[1] = 'q';
                add_message(s, m);
            }
            EXPECT_EQ(run_session(s), "") << "type " << type << ", lengths from " << from;
        }
    }
}

TEST_F(HostilePeer, SeededRandomSessionsBreakNothing) {
    Maker make(20261216);
    for (int i = 0; i < 600; i++) {
        Bytes s = make.session();
        ASSERT_EQ(run_session(s), "") << "session " << i << " (" << mode_name(s) << ")";
    }
}

TEST_F(HostilePeer, TheCorpusBreaksNothing) {
    std::vector<std::string> files;
    DIR* d = opendir(KORVEL_FUZZ_CORPUS);
    ASSERT_NE(d, nullptr) << KORVEL_FUZZ_CORPUS;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(e->d_name);
    closedir(d);
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
        std::ifstream in(std::string(KORVEL_FUZZ_CORPUS) + "/" + f, std::ios::binary);
        Bytes s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(run_session(s), "") << f;
    }
}

TEST_F(HostilePeer, ASendingStationMeetsRandomReceivers) {
    Receiver make(20261217);
    for (int i = 0; i < 600; i++) {
        Bytes s = make.session();
        ASSERT_EQ(run_session(s), "") << "session " << i;
    }
}

// The world's checks catch what they are there for: each way of breaking a
// rule, done on purpose before a session, is reported after it.
static std::function<void()> sabotage;
static void run_sabotage() { sabotage(); }

TEST_F(HostilePeer, TheWorldsChecksCatchWhatTheyLookFor) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> act;  // given the scratch directory
        Bytes session;
        const char* reported;
    };
    uint8_t a[MSG_AREA_SIZE];
    Bytes take{FUZZ_SEND_BATCH, 0};
    add_message(take, Bytes(a, a + build_answer(a, 1, ANSWER_TAKE, 0, nullptr)));
    const Bytes idle{FUZZ_DISPATCH, 0};
    const Case cases[] = {
        {"a file beside the working directory", [](const std::string& d) { close(creat((d + "/stray").c_str(), 0600)); },
         idle, "something appeared outside the working directory"},
        {"a file in the place outside", [](const std::string& d) { close(creat((d + "/outside/new").c_str(), 0600)); },
         idle, "something appeared outside the working directory"},
        {"the place outside changed", [](const std::string& d) { truncate((d + "/outside/secret.txt").c_str(), 10); },
         idle, "a file outside the working directory changed"},
        {"a new link inside", [](const std::string& d) { (void)!symlink("a.txt", (d + "/work/tree/l").c_str()); },
         idle, "a symbolic link appeared"},
        {"a link leading out of a folder that arrived", [](const std::string& d) {
             mkdir((d + "/work/.new.korvel-part").c_str(), 0700);
             (void)!symlink("../../outside", (d + "/work/.new.korvel-part/l").c_str());
         }, idle, "a symbolic link appeared"},
        {"a link that leads elsewhere now", [](const std::string& d) {
             unlink((d + "/work/escape").c_str());
             (void)!symlink("/", (d + "/work/escape").c_str());
         }, idle, "a symbolic link appeared"},
        {"a link gone", [](const std::string& d) { unlink((d + "/work/escape.txt").c_str()); }, idle, "gone"},
        {"a FIFO inside", [](const std::string& d) { mkfifo((d + "/work/tree/sub/f").c_str(), 0600); },
         idle, "something other than a file, folder"},
        // A file of the batch that holds the outside's bytes: its block goes, and is caught.
        {"a block with the outside's bytes", [](const std::string& d) {
             std::string b;
             for (size_t i = 0; i < 300; i++) b += (char)fuzz_world_byte(0, i);
             FILE* f = fopen((d + "/work/tree/a.txt").c_str(), "wb");
             fwrite(b.data(), 1, b.size(), f);
             fclose(f);
         }, take, "a block carried bytes from outside the working directory"},
    };
    for (const Case& c : cases) {
        sabotage = [&c] { c.act(fuzz_world_dir()); };
        fuzz_world_hook = run_sabotage;
        std::string broken = run_session(c.session);
        fuzz_world_hook = nullptr;
        EXPECT_NE(broken.find(c.reported), std::string::npos) << c.what << ": " << broken;
        // Undisturbed, the same session breaks nothing.
        EXPECT_EQ(run_session(c.session), "") << c.what;
    }
}

}  // namespace
