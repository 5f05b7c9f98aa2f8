// The network join: how typed codes are read, and the proof exchange over a
// socket pair with a relay in the middle that records (and may change) every
// byte that crosses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <sodium.h>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "join/code.h"
#include "join/guesses.h"
#include "join/handshake.h"
#include "join/join.h"
#include "join/words.h"

using namespace korvel;

namespace {

TEST(JoinCode, AFreshCodeIsFourWordsOfTheListJoinedByDashes) {
    char a[JOIN_CODE_TEXT], b[JOIN_CODE_TEXT];
    ASSERT_EQ(join_code_new(a), 1);
    ASSERT_EQ(join_code_new(b), 1);
    std::regex shape("([a-z]{3,10}-){3}[a-z]{3,10}");
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_STRNE(a, b);
    std::string code = a;
    for (size_t at = 0, end; at <= code.size(); at = end + 1) {
        end = code.find('-', at);
        if (end == std::string::npos) end = code.size();
        EXPECT_GE(words_find(code.c_str() + at, end - at), 0) << code.substr(at, end - at);
    }
}

TEST(JoinCode, TypingForgivesCaseAndSeparatorsButNothingElse) {
    struct Case {
        const char* typed;
        const char* canonical;  // null: refused
    } cases[] = {
        {"acid-cup-fox-zucchini", "acid-cup-fox-zucchini"},
        {"ACID-Cup-foX-ZUCCHINI", "acid-cup-fox-zucchini"},
        {" acid cup.fox_zucchini ", "acid-cup-fox-zucchini"},
        {"acidcupfoxzucchini", "acid-cup-fox-zucchini"},
        {"acid-cup-fox", nullptr},                // one short
        {"acid-cup-fox-zucchini-oat", nullptr},   // one over
        {"acid-cup-fox-zucchin", nullptr},        // a word cut short
        {"acid-cub-fox-zucchini", nullptr},       // a word not in the list
        {"acid\xc3\x89" "cup-fox-zucchini\n", "acid-cup-fox-zucchini"},  // anything but a letter only separates
        {"K7QM-X3PA-HR2D-W9TF-BN4E", nullptr},    // the old form is gone
        {"", nullptr},
    };
    for (const Case& c : cases) {
        char got[JOIN_CODE_TEXT];
        int ok = join_code_normalise(c.typed, got);
        EXPECT_EQ(ok, c.canonical != nullptr) << c.typed;
        if (ok && c.canonical) {
            EXPECT_STREQ(got, c.canonical) << c.typed;
        }
    }
}

TEST(JoinCode, TheKeyDependsOnEveryWordTheMeetingKeyOnTheFirstAlone) {
    struct Case {
        const char* code;
        int same_key, same_meeting;
    } cases[] = {
        {"acid-cup-fox-zucchini", 1, 1},
        {"oat-cup-fox-zucchini", 0, 0},
        {"acid-oat-fox-zucchini", 0, 1},
        {"acid-cup-oat-zucchini", 0, 1},
        {"acid-cup-fox-oat", 0, 1},
    };
    uint8_t key[JOIN_KEY_BYTES], meeting[JOIN_KEY_BYTES];
    ASSERT_EQ(join_code_key("acid-cup-fox-zucchini", key), 1);
    ASSERT_EQ(join_code_meeting_key("acid-cup-fox-zucchini", meeting), 1);
    EXPECT_NE(memcmp(key, meeting, sizeof key), 0);
    for (const Case& c : cases) {
        uint8_t k[JOIN_KEY_BYTES], m[JOIN_KEY_BYTES];
        ASSERT_EQ(join_code_key(c.code, k), 1);
        ASSERT_EQ(join_code_meeting_key(c.code, m), 1);
        EXPECT_EQ(memcmp(k, key, sizeof k) == 0, c.same_key == 1) << c.code;
        EXPECT_EQ(memcmp(m, meeting, sizeof m) == 0, c.same_meeting == 1) << c.code;
    }
}

TEST(JoinCode, TabCompletesTheWordBegunOnceItsLettersNameOne) {
    struct Case {
        const char* typed;
        const char* after;  // null: the bell, nothing changes
        int cap;
    } cases[] = {
        {"aci", "acid-", 64},
        {"ACI", "ACId-", 64},
        {"acid-cu", nullptr, 64},  // several words begin so
        {"acid-cup", "acid-cup-", 64},
        {"acid-cup-fo", nullptr, 64},  // fox, foam, ...
        {"acid cupzuc", "acid cupzucchini-", 64},  // past a word typed in full without a gap
        {"acid-zuc", "acid-zucchini-", 64},
        {"acid-zuc", nullptr, 14},  // no room
        {"acid-qqq", nullptr, 64},
        {"acid-", nullptr, 64},  // nothing begun
        {"", nullptr, 64},
    };
    for (const Case& c : cases) {
        char text[64];
        snprintf(text, sizeof text, "%s", c.typed);
        int n = join_code_complete(text, (int)strlen(text), c.cap);
        if (!c.after) {
            EXPECT_EQ(n, -1) << c.typed;
            continue;
        }
        ASSERT_EQ(n, (int)strlen(c.after)) << c.typed;
        EXPECT_EQ(std::string(text, (size_t)n), c.after) << c.typed;
    }
}

// Writes text into the FIFO at path once a reader has it open, trying until
// *done: a reader that refuses the FIFO never opens it for long, and may have
// closed it again before the write, which then finds no reader (EPIPE; the
// signal that comes with it is held off in this thread, or it would end the
// test).
static std::thread fifo_writer(const std::string& path, const std::string& text, std::atomic<int>* done) {
    return std::thread([path, text, done] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        while (!*done) {
            int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t w = write(fd, text.data(), text.size());
                EXPECT_TRUE(w == (ssize_t)text.size() || (w < 0 && errno == EPIPE)) << strerror(errno);
                close(fd);
                return;
            }
            usleep(2000);
        }
    });
}

// What --code-file reads from: only what no other user can read or write, of
// every kind of file, named or given as standard input; a pipe or socket that
// has no name is only the processes' that hold it.
TEST(CodeFile, OnlyWhatNoOtherUserCanReachIsRead) {
    char dir_template[] = "/tmp/korvel-codefile.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    const std::string code = "acid-cup-fox-zucchini";
    int root = geteuid() == 0;
    enum Kind { FILE_, FIFO_, PIPE_, SOCKET_ };
    struct Case {
        const char* what;
        Kind kind;
        mode_t mode;
        int others;      // owned by another user (only root can make that)
        int linked;      // reached through a symbolic link
        int as_stdin;    // given as "-"
        const char* said;  // null: the code is read
    } cases[] = {
        {"a file of mine, 0600", FILE_, 0600, 0, 0, 0, nullptr},
        {"a file of mine others can read, 0644", FILE_, 0644, 0, 0, 0, "other users can read"},
        {"a file of mine others can write to, 0620", FILE_, 0620, 0, 0, 0, "other users can write to"},
        {"another user's file, 0600", FILE_, 0600, 1, 0, 0, "belongs to another user"},
        {"a link of mine to another user's file", FILE_, 0600, 1, 1, 0, "belongs to another user"},
        {"a FIFO of mine, 0600", FIFO_, 0600, 0, 0, 0, nullptr},
        {"a FIFO of mine, 0666", FIFO_, 0666, 0, 0, 0, "other users can read"},
        {"another user's FIFO, 0600", FIFO_, 0600, 1, 0, 0, "belongs to another user"},
        {"standard input: a file of mine, 0600", FILE_, 0600, 0, 0, 1, nullptr},
        {"standard input: a file of mine others can read, 0644", FILE_, 0644, 0, 0, 1,
         "other users can read standard input"},
        {"standard input: another user's file, 0600", FILE_, 0600, 1, 0, 1, "belongs to another user"},
        {"standard input: a FIFO of mine, 0666", FIFO_, 0666, 0, 0, 1, "other users can read standard input"},
        {"standard input: a pipe", PIPE_, 0, 0, 0, 1, nullptr},
        {"standard input: a socket", SOCKET_, 0, 0, 0, 1, nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.others && !root) {
            printf("skipped, it needs root to give a file away: %s\n", c.what);
            continue;
        }
        std::string path = dir + "/source" + std::to_string(n++);
        int held = -1;  // our end of a pipe or socket
        std::thread writer;
        std::atomic<int> done{0};
        if (c.kind == FILE_) {
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "%s\n", code.c_str());
            fclose(f);
        } else if (c.kind == FIFO_) {
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        }
        if (c.kind == FILE_ || c.kind == FIFO_) {
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            if (c.others) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
            if (c.linked) {
                ASSERT_EQ(symlink(path.c_str(), (path + ".link").c_str()), 0);
                path += ".link";
            }
        }
        int saved_in = dup(STDIN_FILENO);
        if (c.as_stdin) {
            int fd = -1;
            if (c.kind == FILE_) fd = open(path.c_str(), O_RDONLY);
            if (c.kind == FIFO_) fd = open(path.c_str(), O_RDWR);  // holds a writer, so nothing waits
            int two[2] = {-1, -1};
            if (c.kind == PIPE_) {
                ASSERT_EQ(pipe(two), 0);
            }
            if (c.kind == SOCKET_) {
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, two), 0);
            }
            if (c.kind == PIPE_ || c.kind == SOCKET_) {
                std::string line = code + "\n";
                ASSERT_EQ(write(two[1], line.data(), line.size()), (ssize_t)line.size());
                fd = two[0];
                held = two[1];
            }
            if (c.kind == FIFO_) {
                std::string line = code + "\n";
                ASSERT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
            }
            ASSERT_GE(fd, 0) << c.what;
            dup2(fd, STDIN_FILENO);
            close(fd);
        } else if (c.kind == FIFO_) {
            writer = fifo_writer(path, code + "\n", &done);
        }
        char text[JOIN_CODE_INPUT] = "";
        testing::internal::CaptureStderr();
        int ok = join_code_from_file(c.as_stdin ? "-" : path.c_str(), text);
        std::string said = testing::internal::GetCapturedStderr();
        done = 1;
        dup2(saved_in, STDIN_FILENO);
        close(saved_in);
        if (writer.joinable()) writer.join();
        if (held >= 0) close(held);
        if (c.said) {
            EXPECT_EQ(ok, 0) << c.what;
            EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
            EXPECT_STREQ(text, "") << c.what;
        } else {
            EXPECT_EQ(ok, 1) << c.what << ": " << said;
            EXPECT_EQ(text, code) << c.what;
        }
    }
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

typedef std::vector<uint8_t> Bytes;

// Copies bytes between the two sides until both have closed; `change` may
// alter what goes from the connector to the listener.
struct Relay {
    int to_listener[2], to_connector[2];  // [0] the side's end, [1] the relay's
    Bytes seen;
    std::function<void(Bytes&)> change;
    std::thread worker;

    Relay() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_listener), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_connector), 0);
    }
    void start() {
        worker = std::thread([this] { run(); });
    }
    void run() {
        int from[2] = {to_listener[1], to_connector[1]};
        int open[2] = {1, 1};
        while (open[0] || open[1]) {
            struct pollfd p[2] = {{open[0] ? from[0] : -1, POLLIN, 0}, {open[1] ? from[1] : -1, POLLIN, 0}};
            if (poll(p, 2, 5000) <= 0) return;
            for (int i = 0; i < 2; i++) {
                if (!p[i].revents) continue;
                uint8_t buf[4096];
                ssize_t n = read(from[i], buf, sizeof buf);
                if (n <= 0) {
                    shutdown(from[1 - i], SHUT_WR);
                    open[i] = 0;
                    continue;
                }
                Bytes b(buf, buf + n);
                if (i == 1 && change) change(b);
                seen.insert(seen.end(), b.begin(), b.end());
                if (write(from[1 - i], b.data(), b.size()) < 0) open[i] = 0;
            }
        }
    }
    void finish(int listener_fd, int connector_fd) {
        close(listener_fd);
        close(connector_fd);
        worker.join();
        close(to_listener[1]);
        close(to_connector[1]);
    }
};

struct JoinResult {
    int listener, connector;
    LinkKeys l_keys, c_keys;
    Bytes seen;
};

static JoinResult run_join(const char* listener_code, const char* connector_code,
                           std::function<void(Bytes&)> change = nullptr) {
    uint8_t lk[JOIN_KEY_BYTES], ck[JOIN_KEY_BYTES];
    EXPECT_EQ(join_code_key(listener_code, lk), 1);
    EXPECT_EQ(join_code_key(connector_code, ck), 1);
    Relay relay;
    relay.change = change;
    relay.start();
    JoinResult r;
    memset(&r.l_keys, 0, sizeof r.l_keys);
    memset(&r.c_keys, 0, sizeof r.c_keys);
    // Each side hangs up when it is done, as vantor does when it refuses.
    std::thread listener([&] {
        r.listener = join_admit(relay.to_listener[0], lk, &r.l_keys, 500);
        shutdown(relay.to_listener[0], SHUT_RDWR);
    });
    r.connector = join_prove(relay.to_connector[0], ck, &r.c_keys, 500);
    shutdown(relay.to_connector[0], SHUT_RDWR);
    listener.join();
    relay.finish(relay.to_listener[0], relay.to_connector[0]);
    r.seen = relay.seen;
    return r;
}

static bool contains(const Bytes& hay, const void* needle, size_t n) {
    const uint8_t* p = (const uint8_t*)needle;
    return std::search(hay.begin(), hay.end(), p, p + n) != hay.end();
}

const char* CODE = "acid-cup-fox-zucchini";
const char* WRONG_CODE = "acid-cup-fox-yoyo";  // one secret word mistyped

// A hello as a station sends it: the magic, a nonce, a valid element, the
// offer of the cipher every station has; only the element is not the code's.
static Bytes station_like_hello() {
    Bytes hello{JOIN_HELLO_BYTES, 0, 0, 0};
    hello.reserve(4 + JOIN_HELLO_BYTES);
    const char magic[] = "vantor net 3";
    hello.insert(hello.end(), magic, magic + sizeof magic);
    uint8_t nonce[JOIN_NONCE_BYTES], point[CPACE_POINT_BYTES];
    randombytes_buf(nonce, sizeof nonce);
    crypto_core_ristretto255_random(point);
    hello.insert(hello.end(), nonce, nonce + sizeof nonce);
    hello.insert(hello.end(), point, point + sizeof point);
    hello.push_back(1);
    EXPECT_EQ(hello.size(), (size_t)(4 + JOIN_HELLO_BYTES));
    return hello;
}

TEST(Join, TheRightCodeIsAdmittedWithMirroredKeysAndNeverCrossesTheWire) {
    JoinResult r = run_join(CODE, CODE);
    ASSERT_EQ(r.listener, JOIN_ADMITTED);
    ASSERT_EQ(r.connector, JOIN_ADMITTED);
    EXPECT_EQ(r.l_keys.sealed, 1);
    EXPECT_EQ(r.c_keys.sealed, 1);
    EXPECT_EQ(r.l_keys.cipher, r.c_keys.cipher);
    EXPECT_EQ(memcmp(r.l_keys.out, r.c_keys.in, LINK_KEY_BYTES), 0);
    EXPECT_EQ(memcmp(r.l_keys.in, r.c_keys.out, LINK_KEY_BYTES), 0);
    EXPECT_NE(memcmp(r.l_keys.in, r.l_keys.out, LINK_KEY_BYTES), 0);
    uint8_t key[JOIN_KEY_BYTES];
    join_code_key(CODE, key);
    EXPECT_FALSE(contains(r.seen, CODE, 8));
    EXPECT_FALSE(contains(r.seen, "fox-zucchini", 12));
    EXPECT_FALSE(contains(r.seen, "zucchini", 8));
    EXPECT_FALSE(contains(r.seen, key, 8));
    EXPECT_FALSE(contains(r.seen, r.l_keys.out, 8));
    EXPECT_FALSE(contains(r.seen, r.l_keys.in, 8));
    // Every join has keys of its own.
    JoinResult again = run_join(CODE, CODE);
    EXPECT_NE(memcmp(again.l_keys.out, r.l_keys.out, LINK_KEY_BYTES), 0);
}

// Each side times one round trip of the join and hands it on with the keys:
// with the way from the connector to the listener held 40 ms, neither side's
// is shorter than that.
TEST(Join, EachSideTimesARoundTripOfTheJoin) {
    JoinResult r = run_join(CODE, CODE, [](Bytes&) { usleep(40000); });
    ASSERT_EQ(r.listener, JOIN_ADMITTED);
    ASSERT_EQ(r.connector, JOIN_ADMITTED);
    EXPECT_GE(r.c_keys.round_trip_ms, 40);
    EXPECT_GE(r.l_keys.round_trip_ms, 40);
}

// Each side of a join in a process of its own, so that each offers the
// ciphers of a machine of its own: AES-256-GCM is used only when both offer it.
TEST(Join, TheLinkIsSealedWithAES256GCMOnlyWhenBothSidesOfferIt) {
    if (!link_aes_usable()) GTEST_SKIP() << "this machine does not run AES-256-GCM";
    uint8_t key[JOIN_KEY_BYTES];
    ASSERT_EQ(join_code_key(CODE, key), 1);
    struct Case {
        int listener_offers, connector_offers;
        uint32_t want;
    } cases[] = {
        {1, 1, LINK_AES256_GCM},
        {1, 0, LINK_CHACHA20_POLY1305},
        {0, 1, LINK_CHACHA20_POLY1305},
        {0, 0, LINK_CHACHA20_POLY1305},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            join_offer_aes = c.connector_offers;
            LinkKeys keys;
            memset(&keys, 0, sizeof keys);
            int r = join_prove(sv[1], key, &keys, 5000);
            _exit(r == JOIN_ADMITTED ? 10 + (int)keys.cipher : 1);
        }
        join_offer_aes = c.listener_offers;
        LinkKeys keys;
        memset(&keys, 0, sizeof keys);
        int r = join_admit(sv[0], key, &keys, 5000);
        join_offer_aes = 1;
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(r, JOIN_ADMITTED);
        EXPECT_EQ(keys.cipher, c.want) << "listener " << c.listener_offers << ", connector " << c.connector_offers;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 10 + (int)c.want) << "the connector's cipher";
        close(sv[0]);
        close(sv[1]);
    }
}

// The relay may learn the word that names the meeting, never the secret ones.
TEST(RelayToken, DependsOnTheMeetingWordAloneAndIsNothingTheDirectJoinSends) {
    uint8_t key[JOIN_KEY_BYTES], meeting[JOIN_KEY_BYTES];
    char token[2 * RELAY_TOKEN_BYTES + 1];
    ASSERT_EQ(join_code_key(CODE, key), 1);
    ASSERT_EQ(join_code_meeting_key(CODE, meeting), 1);
    ASSERT_EQ(relay_token(meeting, token), 1);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    struct Case {
        const char* code;
        int same;
    } cases[] = {
        {"oat-cup-fox-zucchini", 0},
        {"yoyo-cup-fox-zucchini", 0},
        {"acid-oat-fox-zucchini", 1},
        {"acid-cup-oat-zucchini", 1},
        {"acid-cup-fox-oat", 1},
    };
    for (const Case& c : cases) {
        uint8_t m[JOIN_KEY_BYTES];
        char t[2 * RELAY_TOKEN_BYTES + 1];
        ASSERT_EQ(join_code_meeting_key(c.code, m), 1);
        ASSERT_EQ(relay_token(m, t), 1);
        EXPECT_EQ(strcmp(t, token) == 0, c.same == 1) << c.code;
    }
    uint8_t raw[RELAY_TOKEN_BYTES];
    ASSERT_EQ(sodium_hex2bin(raw, sizeof raw, token, strlen(token), nullptr, nullptr, nullptr), 0);
    EXPECT_NE(memcmp(raw, key, sizeof raw), 0) << "the token is not the code's key";
    EXPECT_NE(memcmp(raw, meeting, sizeof raw), 0) << "nor the meeting's";
    JoinResult r = run_join(CODE, CODE);
    ASSERT_EQ(r.listener, JOIN_ADMITTED);
    for (size_t at = 0; at + 8 <= sizeof raw; at += 8) {
        EXPECT_FALSE(contains(r.seen, raw + at, 8)) << "token bytes " << at;
        EXPECT_FALSE(contains(r.seen, token + 2 * at, 16)) << "token digits " << 2 * at;
        EXPECT_FALSE(contains(r.seen, meeting + at, 8)) << "meeting key bytes " << at;
    }
    EXPECT_FALSE(contains(r.seen, r.l_keys.out, 8));
    EXPECT_NE(memcmp(raw, r.l_keys.out, 8), 0);
    EXPECT_NE(memcmp(raw, r.l_keys.in, 8), 0);
}

TEST(Join, AWrongCodeIsRefusedOnBothSides) {
    JoinResult r = run_join(CODE, WRONG_CODE);
    EXPECT_EQ(r.listener, JOIN_WRONG_CODE);
    EXPECT_EQ(r.connector, JOIN_REFUSED);
    EXPECT_EQ(r.l_keys.sealed, 0);
    EXPECT_EQ(r.c_keys.sealed, 0);
}

TEST(Join, AChangedByteOnTheWayIsNeverAdmitted) {
    // Flip one bit at offsets all through what the connector sends in turn,
    // its offer of ciphers among them.
    std::vector<size_t> offsets;
    for (size_t at = 0; at < 4 + JOIN_HELLO_BYTES + 4 + CPACE_TAG_BYTES; at += 3) offsets.push_back(at);
    offsets.push_back(4 + JOIN_HELLO_BYTES - 1);
    for (size_t at : offsets) {
        size_t passed = 0;
        JoinResult r = run_join(CODE, CODE, [&](Bytes& b) {
            if (at >= passed && at < passed + b.size()) b[at - passed] ^= 0x10;
            passed += b.size();
        });
        EXPECT_NE(r.listener, JOIN_ADMITTED) << "flipped byte " << at;
        EXPECT_NE(r.connector, JOIN_ADMITTED) << "flipped byte " << at;
    }
}

TEST(Join, ARecordedJoinReplayedToTheListenerIsRefused) {
    uint8_t key[JOIN_KEY_BYTES];
    join_code_key(CODE, key);
    Bytes from_connector;
    JoinResult first = run_join(CODE, CODE, [&](Bytes& b) { from_connector.insert(from_connector.end(), b.begin(), b.end()); });
    ASSERT_EQ(first.listener, JOIN_ADMITTED);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], from_connector.data(), from_connector.size()), (ssize_t)from_connector.size());
    LinkKeys keys;
    memset(&keys, 0, sizeof keys);
    EXPECT_EQ(join_admit(sv[0], key, &keys, 1000), JOIN_WRONG_CODE);
    EXPECT_EQ(keys.sealed, 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(Join, SomethingElseOrSilenceIsNotAStation) {
    uint8_t key[JOIN_KEY_BYTES];
    join_code_key(CODE, key);
    struct Case {
        const char* what;
        Bytes sent;
        int close_after;
        int want;
    } cases[] = {
        {"text", Bytes{'G', 'E', 'T', ' ', '/', '\n'}, 1, JOIN_NOT_A_STATION},
        {"a local host's hello", Bytes{14, 0, 0, 0, 'v', 'a', 'n', 't', 'o', 'r', ' ', 'l', 'i', 'n', 'k', ' ', '1', 0}, 1,
         JOIN_NOT_A_STATION},
        {"a heartbeat", Bytes{0, 0, 0, 0}, 1, JOIN_NOT_A_STATION},
        {"half a hello, then nothing", Bytes{JOIN_HELLO_BYTES, 0, 0, 0, 'v', 'a'}, 0, JOIN_SILENT},
        {"half a hello, then the end", Bytes{JOIN_HELLO_BYTES, 0, 0, 0, 'v', 'a'}, 1, JOIN_NOT_A_STATION},
        {"nothing", Bytes{}, 0, JOIN_SILENT},
        {"a hello whose message is the identity", [] { Bytes h = station_like_hello(); std::fill(h.begin() + 4 + 13 + JOIN_NONCE_BYTES, h.end() - 1, 0); return h; }(), 0, JOIN_NOT_A_STATION},
        {"a hello whose message encodes no element", [] { Bytes h = station_like_hello(); std::fill(h.begin() + 4 + 13 + JOIN_NONCE_BYTES, h.end() - 1, 0xff); return h; }(), 0, JOIN_NOT_A_STATION},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (!c.sent.empty()) {
            ASSERT_EQ(write(sv[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
        }
        if (c.close_after) shutdown(sv[1], SHUT_WR);
        LinkKeys keys;
        memset(&keys, 0, sizeof keys);
        EXPECT_EQ(join_admit(sv[0], key, &keys, 300), c.want) << c.what;
        close(sv[0]);
        close(sv[1]);
    }
}

TEST(Join, AListenerThatCannotProveTheCodeIsNotJoined) {
    // The listener's side is played by someone who answers the hello and
    // then sends a proof made up without the code.
    uint8_t key[JOIN_KEY_BYTES];
    join_code_key(CODE, key);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread impostor([&] {
        uint8_t buf[256];
        ssize_t n = read(sv[1], buf, sizeof buf);  // the connector's hello
        EXPECT_EQ(n, 4 + JOIN_HELLO_BYTES);
        Bytes hello = station_like_hello();
        EXPECT_EQ(write(sv[1], hello.data(), hello.size()), (ssize_t)hello.size());
        n = read(sv[1], buf, sizeof buf);  // the connector's proof
        Bytes proof{CPACE_TAG_BYTES, 0, 0, 0};
        proof.resize(4 + CPACE_TAG_BYTES, 0x5A);
        EXPECT_EQ(write(sv[1], proof.data(), proof.size()), (ssize_t)proof.size());
        n = read(sv[1], buf, sizeof buf);
        EXPECT_EQ(n, 0);  // no "ready": the connector closed
    });
    LinkKeys keys;
    memset(&keys, 0, sizeof keys);
    EXPECT_EQ(join_prove(sv[0], key, &keys, 1000), JOIN_NO_PROOF);
    EXPECT_EQ(keys.sealed, 0);
    close(sv[0]);
    impostor.join();
    close(sv[1]);
}

// A loopback listening socket; its port in *port.
static int loopback_listener(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    EXPECT_EQ(listen(fd, 64), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A connection to the loopback port, from the loopback address `from` (127.0.0.1 unless named).
static int knock(int port, const char* from = nullptr) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (from) {
        EXPECT_EQ(inet_pton(AF_INET, from, &a.sin_addr), 1);
        EXPECT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    return fd;
}

TEST(Join, OneDeadlineCoversTheWholeJoin) {
    // A peer that sends its hello a byte at a time, each byte well within any
    // step's patience, is given up on when the join's time is over.
    uint8_t key[JOIN_KEY_BYTES];
    join_code_key(CODE, key);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::atomic<int> trickled{0};
    std::thread trickler([&] {
        uint8_t hello[4 + JOIN_HELLO_BYTES] = {JOIN_HELLO_BYTES, 0, 0, 0, 'v', 'a', 'n', 't', 'o', 'r', ' ', 'n', 'e', 't', ' ', '3'};
        for (size_t i = 0; i < sizeof hello; i++) {
            if (send(sv[1], hello + i, 1, MSG_NOSIGNAL) != 1) break;
            usleep(40000);
        }
        trickled = 1;
    });
    LinkKeys keys;
    memset(&keys, 0, sizeof keys);
    EXPECT_EQ(join_admit(sv[0], key, &keys, 400), JOIN_SILENT);
    EXPECT_EQ(trickled.load(), 0) << "the listener waited for the whole trickle";
    shutdown(sv[0], SHUT_RDWR);
    trickler.join();
    close(sv[0]);
    close(sv[1]);
}

TEST(JoinWait, TheJoinCommandNamesThisMachineButNeverLoopback) {
    char me[256] = "";
    ASSERT_EQ(gethostname(me, sizeof me - 1), 0);
    for (int family : {AF_INET6, AF_INET}) {
        std::vector<std::string> names = join_addresses(family);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), me);
        for (const std::string& n : names) {
            EXPECT_NE(n.rfind("127.", 0), 0u) << n;
            EXPECT_NE(n, "[::1]");
            EXPECT_NE(n.rfind("[fe80:", 0), 0u) << n;
            if (family == AF_INET) {
                EXPECT_EQ(n.find('['), std::string::npos) << "an IPv6 address for an IPv4 listener: " << n;
            }
        }
    }
}

TEST(JoinWait, AcceptErrorsThatPassAreRetriedAndOthersEndTheWait) {
    struct Case {
        int err;
        int retried;  // 0: the listening socket is broken
    } cases[] = {
        {EINTR, 1}, {EAGAIN, 1}, {ECONNABORTED, 1}, {ENETDOWN, 1}, {EPROTO, 1}, {ENOPROTOOPT, 1},
        {EHOSTDOWN, 1}, {ENONET, 1}, {EHOSTUNREACH, 1}, {EOPNOTSUPP, 1}, {ENETUNREACH, 1},
        {EMFILE, 1}, {ENFILE, 1}, {ENOBUFS, 1}, {ENOMEM, 1},
        {EBADF, 0}, {EINVAL, 0}, {ENOTSOCK, 0}, {EFAULT, 0},
    };
    for (const Case& c : cases) {
        int ms = accept_retry_ms(c.err);
        EXPECT_EQ(ms >= 0, c.retried == 1) << strerror(c.err);
        // Out of descriptors or memory, the connection stays queued: retrying at once would spin.
        if (c.err == EMFILE || c.err == ENFILE || c.err == ENOBUFS || c.err == ENOMEM) {
            EXPECT_GT(ms, 0) << strerror(c.err);
        }
    }
}

// The listener's loop on a loopback socket, in a thread of its own.
struct Waiting {
    int lfd = -1, port = 0, result = -1;
    Joined joined = {-1, 0, LinkKeys()};
    uint8_t right[JOIN_KEY_BYTES], wrong[JOIN_KEY_BYTES];
    std::thread listener;
    int saved_slowdown = join_slowdown_ms, saved_admit = join_admit_ms;

    Waiting(int slowdown_ms, int admit_ms) {
        join_slowdown_ms = slowdown_ms;
        join_admit_ms = admit_ms;
        join_code_key(CODE, right);
        join_code_key(WRONG_CODE, wrong);
        lfd = loopback_listener(&port);
        listener = std::thread([this] { result = join_wait(lfd, right, &joined); });
    }
    // The right code joins; the listener has the link and the matching keys.
    void right_code_joins(int wait_ms) {
        LinkKeys keys;
        int fd = knock(port);
        EXPECT_EQ(join_prove(fd, right, &keys, wait_ms), JOIN_ADMITTED);
        listener.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(joined.station, 1);
        EXPECT_EQ(joined.keys.sealed, 1);
        EXPECT_EQ(memcmp(joined.keys.in, keys.out, LINK_KEY_BYTES), 0);
        close(fd);
        close(joined.fd);
    }
    ~Waiting() {
        if (listener.joinable()) {
            shutdown(lfd, SHUT_RDWR);
            listener.join();
        }
        close(lfd);
        join_slowdown_ms = saved_slowdown;
        join_admit_ms = saved_admit;
    }
};

TEST(JoinWait, WrongCodesAndGarbageNeverEndTheWait) {
    Waiting w(1, 5000);
    int g = knock(w.port);
    ASSERT_EQ(write(g, "garbage!", 8), 8);
    char c;
    EXPECT_LE(read(g, &c, 1), 0) << "the listener hangs up on garbage (a reset when bytes were left unread)";
    close(g);
    LinkKeys keys;
    for (int i = 0; i < 12; i++) {
        int fd = knock(w.port);
        EXPECT_EQ(join_prove(fd, w.wrong, &keys, 10000), JOIN_REFUSED) << "attempt " << i;
        close(fd);
    }
    w.right_code_joins(10000);
}

// A connection that closes before its first byte (vantor --connect checking
// that something answers before it asks for the code) offered no join: the
// listener says nothing of it, while garbage is still refused aloud.
TEST(JoinWait, APortCheckIsNotReportedAsARefusal) {
    testing::internal::CaptureStderr();
    {
        Waiting w(1, 5000);
        close(knock(w.port));
        int g = knock(w.port);
        ASSERT_EQ(write(g, "garbage!", 8), 8);
        char c;
        EXPECT_LE(read(g, &c, 1), 0);
        close(g);
        w.right_code_joins(10000);
    }
    std::string said = testing::internal::GetCapturedStderr();
    size_t first = said.find("it is not a station host");
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find("it is not a station host", first + 1), std::string::npos) << said;
}

// Wrong codes from one address without pause (its own slowdown made
// negligible), and the right station from another: past the first ten the
// listener checks one wrong code a second, and the right one is checked at
// its turn all the same.
TEST(JoinWait, PastTenWrongCodesOneIsCheckedASecondAndTheRightOneStillJoins) {
    Waiting w(1, 5000);
    std::atomic<int> stop{0};
    std::atomic<long> refused{0};
    int64_t began = link_now_ms();
    std::vector<std::thread> guessers;
    for (int t = 0; t < 4; t++) {
        guessers.emplace_back([&] {
            while (!stop) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a;
                memset(&a, 0, sizeof a);
                a.sin_family = AF_INET;
                inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
                int bound = bind(fd, (sockaddr*)&a, sizeof a) == 0;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons((uint16_t)w.port);
                LinkKeys keys;
                if (bound && connect(fd, (sockaddr*)&a, sizeof a) == 0 &&
                    join_prove(fd, w.wrong, &keys, 8000) == JOIN_REFUSED)
                    refused++;
                close(fd);
            }
        });
    }
    // The right station comes once the free ten are spent and a few more were checked.
    while (refused < GUESSES_FREE + 2) usleep(10000);
    w.right_code_joins(10000);
    int64_t took = link_now_ms() - began;
    long wrong = refused;
    stop = 1;
    shutdown(w.lfd, SHUT_RDWR);
    for (std::thread& t : guessers) t.join();
    EXPECT_LE(wrong, GUESSES_FREE + 1 + took / GUESS_EVERY_MS) << "over " << took << " ms";
}

TEST(JoinWait, IdleAndGarbageConnectionsNeverHoldUpTheRightOne) {
    // Joins take their full time here, so only running them side by side
    // lets the right one through; there are more than run at once, so the
    // oldest make room.
    Waiting w(1, 60000);
    std::vector<int> idle;
    for (int i = 0; i < 20; i++) idle.push_back(knock(w.port));
    uint8_t hello[4 + JOIN_HELLO_BYTES] = {JOIN_HELLO_BYTES, 0, 0, 0, 'v', 'a', 'n', 't', 'o', 'r', ' ', 'n', 'e', 't', ' ', '3'};
    for (int i = 0; i < 5; i++) {
        int fd = knock(w.port);
        randombytes_buf(hello + 4 + 13, JOIN_HELLO_BYTES - 13);
        EXPECT_EQ(write(fd, hello, sizeof hello), (ssize_t)sizeof hello);
        idle.push_back(fd);
    }
    w.right_code_joins(3000);
    for (int fd : idle) close(fd);
}

TEST(JoinWait, HellosFromOneAddressNeverTakeEveryPlace) {
    // Hellos cost a stranger nothing, and a join past its hello is never
    // dropped for a newcomer; so one address has only its share of them
    // answered, and the rest wait unread, ready to give way.
    Waiting w(1, 60000);
    std::vector<int> held;
    for (int i = 0; i < JOINS_AT_ONCE; i++) {
        int fd = knock(w.port, "127.0.0.2");
        Bytes hello = station_like_hello();
        EXPECT_EQ(write(fd, hello.data(), hello.size()), (ssize_t)hello.size());
        if (i < JOINS_PER_ADDRESS) {
            // Its share is answered, each in turn.
            struct pollfd p = {fd, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1) << "hello " << i << " was not answered";
        }
        held.push_back(fd);
    }
    w.right_code_joins(5000);
    for (int i = JOINS_PER_ADDRESS; i < JOINS_AT_ONCE; i++) {
        char c;
        ssize_t got = recv(held[(size_t)i], &c, 1, MSG_PEEK | MSG_DONTWAIT);
        EXPECT_LE(got, 0) << "hello " << i << " beyond the address's share was answered";
    }
    for (int fd : held) close(fd);
}

// The flood helper's lines, read beside the test.
struct Flood {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::thread reader;
    std::atomic<long> count{0};   // connections made, as its last "flooded N" line says
    std::atomic<int> over{0};     // it said "flood over" (or ended)
    std::atomic<int64_t> at{0};   // when that last line came

    Flood(int port, const char* rate, const char* seconds, const char* addresses, const char* kind) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::string target = std::to_string(port);
            execl(KORVEL_JOIN_FLOOD, KORVEL_JOIN_FLOOD, "0", target.c_str(), "0", rate, seconds, addresses, kind,
                  (char*)nullptr);
            _exit(127);
        }
        close(p[1]);
        out = fdopen(p[0], "r");
        reader = std::thread([this] {
            char line[256];
            while (fgets(line, sizeof line, out)) {
                long n = 0;
                if (sscanf(line, "flooded %ld", &n) == 1) {
                    at = link_now_ms();
                    count = n;
                }
                if (strncmp(line, "flood over", 10) == 0) over = 1;
            }
            over = 1;
        });
    }
    // Whether `what` holds within ms.
    bool within(int ms, const std::function<bool()>& what) {
        for (int64_t end = link_now_ms() + ms; link_now_ms() < end; usleep(10000))
            if (what()) return true;
        return what();
    }
    ~Flood() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reader.joinable()) reader.join();
        if (out) fclose(out);
    }
};

// Wrong-code joins from 127.0.0.2-9, thousands a second, sent without
// waiting for any answer, and the right station from 127.0.0.1, which tries
// once more when hung up on, as vantor --connect does: it joins while the
// flood goes on. The bound is generous (a loaded machine); the time the
// join takes and the listener's CPU are measured by make bench instead.
TEST(JoinWait, TheRightStationJoinsWhileAFloodOfWrongCodesGoesOn) {
    Waiting w(1000, 5000);
    Flood flood(w.port, "20000", "120", "8", "wrong");
    ASSERT_TRUE(flood.within(60000, [&] { return flood.count >= 5000 || flood.over; }));
    ASSERT_FALSE(flood.over.load()) << "the flood ended before it was under way";
    int64_t began = link_now_ms();
    int r = JOIN_DROPPED, fd = -1;
    LinkKeys keys;
    for (int tries = 2; tries > 0 && r == JOIN_DROPPED; tries--) {
        if (fd >= 0) close(fd);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)w.port);
        ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0) << strerror(errno);
        r = join_prove(fd, w.right, &keys, 10000);
    }
    int64_t joined_at = link_now_ms();
    ASSERT_EQ(r, JOIN_ADMITTED) << "after " << joined_at - began << " ms";
    EXPECT_LE(joined_at - began, 10000);
    // The flood was still going on: it counts more connections after the join.
    long then = flood.count;
    EXPECT_TRUE(flood.within(20000, [&] { return flood.count > then || flood.over; }));
    EXPECT_FALSE(flood.over.load()) << "the flood was over before the right station joined";
    w.listener.join();
    EXPECT_EQ(w.result, 1);
    EXPECT_EQ(memcmp(w.joined.keys.in, keys.out, LINK_KEY_BYTES), 0);
    close(w.joined.fd);
    close(fd);
}

// A nonblocking connection from `from` to the loopback port; -1 when it could not even be begun.
static int knock_nonblocking(int port, const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the connection on fd is made within ms.
static bool made_within(int fd, int ms) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    return poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// An address that makes far more connections a second than any station is
// shut out at the listening socket while it goes on: its connection
// requests are not even answered, so they cost the listener nothing, while
// another address is taken at once all the same.
TEST(JoinWait, AnAddressThatFloodsIsShutOutAtTheSocketAndNoOtherIs) {
    Waiting w(1000, 5000);
    Flood flood(w.port, "2000", "120", "1", "idle");  // from 127.0.0.2 alone
    ASSERT_TRUE(flood.within(60000, [&] { return flood.count >= 1000 || flood.over; }));
    // A request lost at the socket is sent again only a second later, so a
    // connection not made within a third of that was dropped there. The
    // shut-out is renewed each second the flood goes on; one of three tries
    // falling outside it all three times cannot happen by chance.
    int dropped = 0;
    for (int i = 0; i < 3 && !dropped; i++) {
        int fd = knock_nonblocking(w.port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        if (!made_within(fd, 300)) dropped = 1;
        close(fd);
    }
    EXPECT_EQ(dropped, 1) << "the flooding address's connections were all taken";
    int other = knock_nonblocking(w.port, "127.0.0.3");
    ASSERT_GE(other, 0);
    EXPECT_TRUE(made_within(other, 10000)) << "another address was shut out too";
    close(other);
    EXPECT_FALSE(flood.over.load());
    w.right_code_joins(10000);
}

// Places written as words, oldest first: "-" a free place, else the
// address's letter and "." for a join that has not been answered, "!" for
// one past its hello, "?" for one past its hello whose confirmation waits
// for the ration's turn.
static std::vector<JoinPlace> places_of(const std::string& words) {
    std::vector<JoinPlace> places;
    size_t at = 0;
    while (at < words.size()) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        std::string w = words.substr(at, end - at);
        int64_t since = (int64_t)places.size();
        if (w == "-") places.push_back(JoinPlace{0, 0, 0, since, ""});
        else places.push_back(JoinPlace{1, w[1] == '!' || w[1] == '?', w[1] == '?', since, w.substr(0, 1)});
        at = end + 1;
    }
    return places;
}

TEST(JoinPlaces, ANewcomerTakesAnIdlePlaceFromTheAddressHoldingMost) {
    struct Case {
        const char* places;
        const char* newcomer;
        int place;  // -1: turned away
    } cases[] = {
        {"a. - b.", "c", 1},              // a free place
        {"a. a. a. b.", "c", 0},          // the address with most, its oldest
        {"b. a. a. a.", "c", 1},          // not b's, though older
        {"a! a. a. b.", "c", 1},          // never one past its hello
        {"a! a! a! b.", "c", 3},          // from the only address that has an idle one
        {"a! a! a! b!", "c", -1},         // every one past its hello: turned away
        {"a. b. c. d.", "e", 0},          // one each: the oldest
        {"b. a. c. d.", "a", 1},          // no other holds more than a: a's own
        {"a. a. b. b.", "a", 0},          // b holds as many: a's own
        {"b. b. b. a.", "a", 0},          // b holds more than a
        {"a! b. b! b!", "a", 1},          // b holds more, and has one idle
        {"a! a! b! b.", "a", -1},         // b holds no more than a; a has none idle
        // A flood from f with the right connector r among it, not yet answered:
        // f's newcomers only ever replace f's own.
        {"f. f. r. f.", "f", 0},
        {"f! f. r. f.", "f", 1},
        {"f. g. r. h.", "g", 1},
        {"f. g. r. h.", "r", 2},
        // Guesses queued for the ration from a flooding address give way to
        // an address holding at least two fewer, never to its own newcomers,
        // and never when an idle place is there to take.
        {"f? f? f? r?", "r", 0},          // f holds 3, r 1: f's oldest guess
        {"f? f? g? g? g? h?", "r", 2},    // g holds most
        {"f? f? g? r?", "r", -1},         // f holds 2, r 1: turned away
        {"f? f? f? g?", "f", -1},         // never for its own
        {"f? f? f? f! g?", "g", 0},       // f holds 4, g 1
        {"f! f! f! f! g?", "g", -1},      // joins under way never give way
        {"f? f? f. g.", "r", 2},          // an idle place first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_place_for(places_of(c.places), c.newcomer), c.place) << c.places << " <- " << c.newcomer;
    }
}

TEST(JoinPlaces, AnAddressHasAtMostItsShareOfJoinsPastTheHelloUnderWay) {
    static_assert(JOINS_PER_ADDRESS == 8, "the rows below count eight");
    struct Case {
        const char* places;
        int place;
        int goes_on;
    } cases[] = {
        {"a! a! a! a! a! a! a! a. b.", 7, 1},     // seven past the hello: room for an eighth
        {"a! a! a! a! a! a! a! a! a. b.", 8, 0},  // eight: a's next waits, unread
        {"a! a! a! a! a! a! a! a! a. b.", 9, 1},  // another address goes on
        {"a! a! a! a! a! a! a! a! a. b.", 0, 1},  // the eight themselves go on
        {"a. a. a. a. a. a. a. a. a. a.", 9, 1},  // idle ones count for nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(join_may_go_on(places_of(c.places), c.place), c.goes_on) << c.places << " at " << c.place;
    }
}

TEST(JoinPlaces, RefusalsAreToldUpToAScreenfulThenCounted) {
    int saved = join_tell_every_ms;
    join_tell_every_ms = 20;
    join_tell_reset();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 40; i++) join_tell("refused number %d", i);
    int64_t due = join_tell_due();
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_NE(due, 0);
    while (link_now_ms() < due) usleep(5000);
    testing::internal::CaptureStderr();
    join_tell_held();
    std::string later = testing::internal::GetCapturedStderr();
    join_tell_every_ms = saved;
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 16) << first;
    EXPECT_NE(first.find("vantor: refused number 15\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("refused number 16"), std::string::npos) << first;
    EXPECT_EQ(later, "vantor: and 24 more connections refused or dropped; still waiting\n");
    EXPECT_EQ(join_tell_due(), 0);
}

// A listener that hangs up on the first `drops` connections before it
// answers anything, as one with too many joins at once does: the connector
// tries once more, and only once.
TEST(JoinConnect, AConnectorHungUpOnTriesOnceMore) {
    struct Case {
        int drops;
        int joins;
        const char* said;
    } cases[] = {
        {1, 1, "hung up before answering (busy with other joins?); trying once more"},
        {2, 0, "hung up before answering; try again in a while"},
    };
    uint8_t key[JOIN_KEY_BYTES];
    ASSERT_EQ(join_code_key(CODE, key), 1);
    for (const Case& c : cases) {
        int port = 0;
        int lfd = loopback_listener(&port);
        int admitted = -1, taken = 0;
        std::thread listener([&] {
            for (;;) {
                int fd = accept(lfd, nullptr, nullptr);
                if (fd < 0) return;
                if (taken++ < c.drops) {
                    close(fd);
                    continue;
                }
                LinkKeys keys;
                admitted = join_admit(fd, key, &keys, 5000);
                close(fd);
                return;
            }
        });
        Joined joined = {-1, 0, LinkKeys()};
        std::string where = "127.0.0.1:" + std::to_string(port);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int ok = join_connect(where.c_str(), CODE, &joined);
        std::string said = testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        shutdown(lfd, SHUT_RDWR);
        listener.join();
        close(lfd);
        if (joined.fd >= 0) close(joined.fd);
        EXPECT_EQ(ok, c.joins) << c.drops << " dropped: " << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(taken, 2) << "one try and one more";
        if (c.joins) {
            EXPECT_EQ(admitted, JOIN_ADMITTED);
        }
    }
}

}  // namespace
