// The terminal back end: the key table, the colour schemes, what happens
// without a terminal, and on a pseudo-terminal the key path from typed bytes
// to DOS codes and the terminal given back after term_stop and after Ctrl+C.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/console.h"
#include "platform/keys.h"
#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

using namespace korvel;

namespace {

// Bytes as terminals send them against the keys they make, in order; a key
// with no DOS code is dropped whole. "final" means nothing more is coming
// (the short wait after a lone Esc has passed).
TEST(TerminalKeys, ByteSequencesBecomeDosCodesOrAreDroppedWhole) {
    struct Case {
        std::string bytes;
        std::vector<int> dos;
    };
    const Case cases[] = {
        {"\033[A\033OA\033[B\033OB", {372, 372, 380, 380}},   // Up, Down: normal and application
        {"\033[C\033[D\033OC\033OD", {377, 375, 377, 375}},   // Right, Left
        {"\033[5~\033[6~", {373, 381}},                         // PgUp, PgDn
        {"\033OP\033[11~\033[[A", {359, 359, 359}},             // F1: xterm, VT220/rxvt, Linux console
        {"\033OQ\033[12~\033[[B\033[21~", {360, 360, 360, 368}},  // F2, F10
        {"\033[H\033OH\033[1~\033[7~", {371, 371, 371, 371}},   // Home: xterm, VT220/screen, rxvt
        {"\033[F\033OF\033[4~\033[8~", {379, 379, 379, 379}},   // End
        {"\033[2~\033[3~\033[Z", {382, 383, 315}},              // Ins, Del, Shift+Tab
        {"\033[99~x", {'x'}},                                   // unknown CSI: dropped whole
        {"\033[1;5Ay", {'y'}},                                  // Ctrl+Up: dropped whole
        {"\033[?1;2c\033[200~z", {'z'}},                        // private and long parameters
        {"\033OXq", {'q'}},                                     // unknown SS3
        {"\033[[Ze", {'e'}},                                    // unknown Linux console key
        {"\033OM\033Op\033Oy", {13, '0', '9'}},                 // the keypad in application mode
        {"\033\033", {27, 27}},                                 // two Esc in one read: both pressed
        {"\033\033[A", {27, 372}},                              // Esc, then Up
        {"\033", {27}},                                         // Esc alone
        {"\033xb", {'b'}},                                      // Alt+x: dropped, never Esc
        {"\033\xC3\xA9" "c", {'c'}},                            // Alt+é
        {"\033[", {}},                                          // a cut sequence is dropped
        {"\033[1", {}},
        {"a\r\n\177\b\t", {'a', 13, 13, 8, 8, 9}},
        {"\xC3\xA9\xE2\x82\xAC", {0xC3, 0xA9, 0xE2, 0x82, 0xAC}},  // é and € as their bytes
        {"\xFF\x80" "d", {'d'}},                                // bytes that start no character
        {"\xE2\x82" "f", {'f'}},                                // a character cut short
    };
    for (const Case& c : cases) {
        keys_reset();
        std::vector<int> got;
        const unsigned char* s = (const unsigned char*)c.bytes.data();
        size_t len = c.bytes.size();
        while (len > 0) {
            Keystroke k;
            int used = key_decode(s, len, 0, &k);
            if (used == 0) used = key_decode(s, len, 1, &k);
            ASSERT_GT(used, 0) << testing::PrintToString(c.bytes);
            if (k.n == 2 && k.bytes[0] == 0)
                got.push_back(keys_dos_code(k));
            else
                for (int i = 0; i < k.n; i++) got.push_back(k.bytes[i]);
            s += used;
            len -= (size_t)used;
        }
        EXPECT_EQ(got, c.dos) << "bytes " << testing::PrintToString(c.bytes);
    }
}

// A sequence that may still grow waits for its rest, however it is cut.
TEST(TerminalKeys, APartOfASequenceWaitsForTheRest) {
    keys_reset();
    const std::string parts[] = {"\033", "\033[", "\033[1", "\033[15", "\033O", "\033[[", "\xE2\x82"};
    for (const std::string& p : parts) {
        Keystroke k;
        EXPECT_EQ(key_decode((const unsigned char*)p.data(), p.size(), 0, &k), 0) << testing::PrintToString(p);
    }
    // The terminal's description adds to the table; its sequence wins.
    EXPECT_EQ(keys_add("\033[193z", 359), 1);
    Keystroke k;
    EXPECT_EQ(key_decode((const unsigned char*)"\033[193z", 6, 0, &k), 6);
    EXPECT_EQ(keys_dos_code(k), 359);
    EXPECT_EQ(keys_add("\033[A", 380), 1);
    EXPECT_EQ(key_decode((const unsigned char*)"\033[A", 3, 0, &k), 3);
    EXPECT_EQ(keys_dos_code(k), 380);
    keys_reset();
}

TEST(TerminalColours, TheSchemeFollowsWhatTheTerminalOffers) {
    struct Case {
        int colours, pairs, scheme;
    };
    const Case cases[] = {
        {256, 65536, TERM_16}, {16, 256, TERM_16}, {16, 128, TERM_16}, {16, 64, TERM_8},
        {8, 64, TERM_8},       {8, 63, TERM_MONO}, {2, 64, TERM_MONO}, {0, 0, TERM_MONO},
    };
    for (const Case& c : cases)
        EXPECT_EQ(term_scheme(c.colours, c.pairs), c.scheme) << c.colours << " colours, " << c.pairs << " pairs";
}

TEST(TerminalColours, DosColoursMapToCursesColoursInDosOrder) {
    const int dark[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                         COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
    for (int c = 0; c < 8; c++) {
        EXPECT_EQ(term_colour(TERM_16, c), dark[c]) << c;
        EXPECT_EQ(term_colour(TERM_16, c + 8), dark[c] + 8) << c + 8;
        EXPECT_EQ(term_colour(TERM_8, c + 8), dark[c]) << c + 8;
        EXPECT_EQ(term_bold(TERM_16, c + 8), 0);
        EXPECT_EQ(term_bold(TERM_8, c + 8), 1);
        EXPECT_EQ(term_bold(TERM_8, c), 0);
    }
}

// Every DOS combination the scheme can tell apart gets its own pair, inside
// the terminal's pairs, and pair 0 (which cannot be redefined) is light grey
// on black.
TEST(TerminalColours, EveryCombinationHasItsOwnPairThatFits) {
    struct Case {
        int scheme, pairs, texts;
    };
    const Case cases[] = {{TERM_16, 128, 16}, {TERM_8, 64, 8}};
    for (const Case& c : cases) {
        std::set<int> seen;
        for (int fg = 0; fg < 16; fg++)
            for (int bg = 0; bg < 8; bg++) {
                int pair = term_pair(c.scheme, fg, bg);
                EXPECT_GE(pair, 0);
                EXPECT_LT(pair, c.pairs);
                if (fg < c.texts) EXPECT_TRUE(seen.insert(pair).second) << fg << "/" << bg;
                else EXPECT_EQ(pair, term_pair(c.scheme, fg & 7, bg)) << fg << "/" << bg;
            }
        EXPECT_EQ((int)seen.size(), c.texts * 8);
        EXPECT_EQ(term_pair(c.scheme, 7, 0), 0);
    }
    EXPECT_EQ(term_pair(TERM_MONO, 14, 1), 0);
}

class NoTerminal : public ::testing::Test {
protected:
    int saved_in = -1;
    void SetUp() override {
        saved_in = dup(STDIN_FILENO);
        int null_fd = open("/dev/null", O_RDONLY);
        ASSERT_GE(null_fd, 0);
        dup2(null_fd, STDIN_FILENO);
        close(null_fd);
    }
    void TearDown() override {
        dup2(saved_in, STDIN_FILENO);
        close(saved_in);
        con.screen_up = 0;
    }
};

TEST_F(NoTerminal, StartFailsWithATextAndLeavesTheScreenDown) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(term_start(), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("standard input is not one"), std::string::npos) << err;
    EXPECT_EQ(term_active, 0);
    EXPECT_EQ(con.screen_up, 0);
    EXPECT_EQ(term_stop(), 1);  // never started: nothing to undo
    EXPECT_EQ(term_stop(), 1);
    EXPECT_EQ(term_draw(), 0);
    EXPECT_EQ(term_pump(), 0);
}

TEST_F(NoTerminal, WaitWatchesOnlyTheDescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(term_wait(p[0], 20), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(term_wait(p[0], 5000), 1);
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    close(p[1]);  // a closed link must wake the reader too
    EXPECT_EQ(term_wait(p[0], 5000), 1);
    close(p[0]);
    EXPECT_EQ(term_wait(-1, 1), 0);
}

// A pseudo-terminal of 80x25 standing in for the user's terminal: it becomes
// standard input and output, and a thread keeps reading what is drawn so the
// program never blocks on a full terminal.
struct Pty {
    int master = -1, slave = -1;
    int saved_in = -1, saved_out = -1;
    std::mutex lock;
    std::string output;
    std::atomic<bool> stop{false};
    std::thread reader;

    bool open_pair() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        struct winsize ws = {25, 80, 0, 0};
        return slave >= 0 && ioctl(slave, TIOCSWINSZ, &ws) == 0;
    }
    void drain_until_stopped() {
        char buf[4096];
        while (!stop) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(lock);
            output.append(buf, (size_t)n);
        }
    }
    // A test that forks reads without the thread: a child forked while
    // another thread allocates could find the allocator locked for good.
    bool attach(bool with_reader = true) {
        if (!open_pair()) return false;
        fflush(stdout);
        saved_in = dup(STDIN_FILENO);
        saved_out = dup(STDOUT_FILENO);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDOUT_FILENO);
        if (with_reader) reader = std::thread([this] { drain_until_stopped(); });
        return true;
    }
    // Without the thread: reads what is drawn until the child has ended.
    int read_until_ended(pid_t child) {
        char buf[4096];
        int status = 0;
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) output.append(buf, (size_t)n);
                continue;
            }
            pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child || (r < 0 && errno != EINTR)) return status;
        }
    }
    void type(const std::string& bytes) {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    std::string drawn() {
        std::lock_guard<std::mutex> g(lock);
        return output;
    }
    ~Pty() {
        fflush(stdout);
        if (saved_in >= 0) dup2(saved_in, STDIN_FILENO), close(saved_in);
        if (saved_out >= 0) dup2(saved_out, STDOUT_FILENO), close(saved_out);
        stop = true;
        if (reader.joinable()) reader.join();
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
};

// The DOS codes that reach the key queue, an extended key as 300 + scan code.
std::vector<int> queued_keys() {
    std::vector<int> keys;
    while (con_kbhit()) {
        int k = con_getch();
        keys.push_back(k == 0 ? 300 + con_getch() : k);
    }
    return keys;
}

std::vector<int> keys_for(Pty& pty, const std::string& typed, size_t expected) {
    pty.type(typed);
    std::vector<int> keys;
    for (int tries = 0; tries < 100 && keys.size() < expected; tries++) {
        term_wait(-1, 20);
        std::vector<int> more = queued_keys();
        keys.insert(keys.end(), more.begin(), more.end());
    }
    return keys;
}

class OnPty : public ::testing::Test {
protected:
    Pty pty;
    std::string saved_term;
    void SetUp() override {
        const char* t = getenv("TERM");
        saved_term = t ? t : "";
        setenv("TERM", "xterm", 1);
        con_reset();
        con_flush_keys();
        ASSERT_TRUE(pty.attach(reads_in_thread()));
    }
    virtual bool reads_in_thread() { return true; }
    void TearDown() override {
        term_stop();
        con_flush_keys();
        if (saved_term.empty()) unsetenv("TERM");
        else setenv("TERM", saved_term.c_str(), 1);
    }
};

TEST_F(OnPty, TypedKeysReachTheQueueAsDosCodes) {
    struct termios found;
    ASSERT_EQ(tcgetattr(pty.slave, &found), 0);
    ASSERT_EQ(term_start(), 1);
    EXPECT_EQ(term_active, 1);
    EXPECT_EQ(con.screen_up, 1);
    struct Case {
        std::string typed;
        std::vector<int> dos;
    };
    const Case cases[] = {
        {"\033OA", {372}},                 // Up, as xterm sends it in keypad mode
        {"\033OP\033[6~", {359, 381}},     // F1, PgDn
        {"\033[3~\033OH", {383, 371}},     // Del, Home
        {"a\r", {'a', 13}},
        {"\177", {8}},                     // Backspace
        {"\xC3\xA9", {0xC3, 0xA9}},        // é arrives as its UTF-8 bytes
        {"\xE2\x82\xAC", {0xE2, 0x82, 0xAC}},  // so does €
        {"\033xb", {'b'}},                // Alt+x is dropped, never taken for Esc
        {"\033", {27}},                    // Esc alone, after the short delay
    };
    for (const Case& c : cases)
        EXPECT_EQ(keys_for(pty, c.typed, c.dos.size()), c.dos) << "typed " << testing::PrintToString(c.typed);

    EXPECT_EQ(term_stop(), 1);
    EXPECT_EQ(term_active, 0);
    EXPECT_EQ(con.screen_up, 0);
    EXPECT_EQ(term_stop(), 1);
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
    EXPECT_EQ(after.c_oflag, found.c_oflag);
}

// Outside a transfer the queue takes what it has room for and the rest waits
// in the terminal: 400 pasted bytes and 200 Downs all arrive, in order.
TEST_F(OnPty, APasteLargerThanTheQueueArrivesWholeAndInOrder) {
    ASSERT_EQ(term_start(), 1);
    std::string paste;
    for (int line = 0; line < 20; line++) paste += "line " + std::to_string(100 + line) + ": the paste\r";
    for (int i = 0; i < 200; i++) paste += "\033[B";
    std::vector<int> want;
    for (unsigned char c : paste.substr(0, 400)) want.push_back(c == '\r' ? 13 : c);
    for (int i = 0; i < 200; i++) want.push_back(380);
    ASSERT_EQ(paste.size(), 400u + 600u);
    pty.type(paste);
    std::vector<int> got;
    for (int waits = 0; waits < 500 && got.size() < want.size();) {
        if (!con_kbhit()) {
            term_wait(-1, 10);
            waits++;
            continue;
        }
        int k = con_getch();  // one key a turn, as the loop takes them
        got.push_back(k == 0 ? 300 + con_getch() : k);
    }
    EXPECT_EQ(got, want);
}

// While blocks stream, the terminal gets the grid at most every 25 ms; what
// a key changed shows at once all the same, even right after a draw, by
// either way the station reaches the terminal: asking whether a draw is due,
// or waiting. Keys still queued wait for the last of them.
TEST_F(OnPty, WhatAKeyChangedIsDrawnAtOnceEvenRightAfterADraw) {
    ASSERT_EQ(term_start(), 1);
    const std::function<void()> reaches[] = {[] { term_draw_due(); }, [] { term_wait(-1, 0); }};
    int round = 0;
    for (const auto& reach : reaches) {
        round++;
        pty.type("xy");
        for (int i = 0; i < 100 && con_keys_queued() < 2; i++) term_wait(-1, 10);
        ASSERT_EQ(con_keys_queued(), 2);
        con_goto(1, 2 * round);  // rows of their own: curses writes only what changed
        con_printf("drawn just now %d", round);
        term_draw();  // the last draw: the next is not due for 25 ms
        ASSERT_EQ(con_getch(), 'x');
        ASSERT_EQ(con_getch(), 'y');
        std::string mark = "after the key " + std::to_string(round);
        con_goto(1, 2 * round + 1);
        con_printf("%s", mark.c_str());
        reach();
        for (int i = 0; i < 1000 && pty.drawn().find(mark) == std::string::npos; i++) usleep(2000);
        EXPECT_NE(pty.drawn().find(mark), std::string::npos) << "round " << round;
    }
}

// While a transfer holds the keys every waiting byte is read: at most 15 keys
// are kept for after it, and an Esc behind 300 keys is found.
TEST_F(OnPty, WhileKeysAreHeldAtMost15WaitAndEscIsFoundBehindAnyNumber) {
    ASSERT_EQ(term_start(), 1);
    con_hold_keys(1);
    pty.type(std::string(300, 'k'));
    int waiting = 1;
    for (int i = 0; i < 200 && (waiting > 0 || keys_unread() > 0); i++) {
        term_wait(-1, 10);
        ASSERT_EQ(ioctl(pty.slave, FIONREAD, &waiting), 0);
    }
    EXPECT_EQ(waiting, 0);  // all read, though only 15 are kept
    EXPECT_FALSE(con_esc_queued());
    pty.type("\033");
    for (int i = 0; i < 100 && !con_esc_queued(); i++) term_wait(-1, 10);
    EXPECT_TRUE(con_esc_queued());
    con_hold_keys(0);
    std::vector<int> kept = queued_keys();
    std::vector<int> want(15, 'k');
    want.push_back(27);
    EXPECT_EQ(kept, want);
}

TEST_F(OnPty, TheGridReachesTheTerminal) {
    con_textcolor(14);
    con_background(1);
    con_goto(15, 1);
    con_printf("Local disk: \u00e9t\u00e9");
    ASSERT_EQ(term_start(), 1);
    for (int i = 0; i < 100 && pty.drawn().find("\u00e9t\u00e9") == std::string::npos; i++) term_wait(-1, 10);
    std::string out = pty.drawn();
    EXPECT_NE(out.find("Local disk: \u00e9t\u00e9"), std::string::npos);
    EXPECT_NE(out.find("\033[?1049h"), std::string::npos);  // the screen of its own
    term_stop();
    for (int i = 0; i < 100 && pty.drawn().find("\033[?1049l") == std::string::npos; i++) usleep(10000);
    EXPECT_NE(pty.drawn().find("\033[?1049l"), std::string::npos);  // and the user's screen back
}

// A combining mark reaches the terminal in the cell of its character.
TEST_F(OnPty, CombiningMarksReachTheTerminalWithTheirCharacter) {
    con_goto(3, 2);
    con_printf("[cafe\xcc\x81]");
    ASSERT_EQ(term_start(), 1);
    for (int i = 0; i < 100 && pty.drawn().find("]") == std::string::npos; i++) term_wait(-1, 10);
    EXPECT_NE(pty.drawn().find("[cafe\xcc\x81]"), std::string::npos) << pty.drawn();
}

std::string scripted_title;
unsigned long title_version() { return 1; }
int title_busy() { return 0; }
int title_build(int, int, std::vector<PanelLine>* lines, std::string* title) {
    lines->clear();
    *title = scripted_title;
    return 0;
}

// Whatever builds the title, nothing in it is a control for the terminal: not
// C0, DEL or C1 (as a raw byte or as UTF-8, where 0x9C would end the title and
// 0x9B start a control sequence), nor a byte that is not UTF-8.
TEST_F(OnPty, TheTitleCarriesNoControlsRawOrAsUtf8) {
    static const PanelSource source = {title_version, title_busy, title_build};
    scripted_title = "K \x9c" "a\xc2\x9c" "b\x9b" "c\xc2\x9b" "d\x1b" "e\x7f" "f\xc2\x85" "g\xff" "h\xc3 \u00e9t\u00e9\xef" "A\uFFFD";
    term_panel(&source);
    ASSERT_EQ(term_start(), 1);
    for (int i = 0; i < 100 && pty.drawn().find("\007") == std::string::npos; i++) term_wait(-1, 10);
    term_panel(nullptr);
    std::string out = pty.drawn();
    size_t at = out.find("\033]2;");
    ASSERT_NE(at, std::string::npos) << out;
    size_t end = out.find('\007', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(at + 4, end - at - 4), "K ?a?b?c?d?e?f?g?h? \u00e9t\u00e9?A\uFFFD");
}

// Without a screen of its own (TERM=linux), the terminal is cleared at the
// end, after the last thing drawn in the station's colours, and the cursor
// left in its top left corner.
TEST_F(OnPty, WithoutAnAlternateScreenTheEndClearsTheTerminal) {
    setenv("TERM", "linux", 1);
    ASSERT_EQ(term_start(), 1);
    con_background(1);
    con_clear();
    con_goto(15, 1);
    con_printf("Local disk:");
    term_draw();
    for (int i = 0; i < 100 && pty.drawn().find("Local disk:") == std::string::npos; i++) term_wait(-1, 10);
    con_background(0);
    con_textcolor(7);
    con_clear();
    size_t before = pty.drawn().size();
    term_stop();
    std::string out;
    for (int i = 0; i < 100; i++) {
        out = pty.drawn().substr(before);
        if (out.size() >= 6 && out.compare(out.size() - 6, 6, "\033[H\033[J") == 0) break;
        usleep(10000);
    }
    ASSERT_GE(out.size(), 6u) << out;
    EXPECT_EQ(out.substr(out.size() - 6), "\033[H\033[J");  // the last thing written
    EXPECT_LT(out.find("\033[39;49m"), out.size() - 6);  // after the terminal's own colours were put back
}

class OnPtyForked : public OnPty {
protected:
    bool reads_in_thread() override { return false; }
};

// Ctrl+C ends the program with the default action, so its parent sees the
// signal, and the terminal is given back on the way out.
TEST_F(OnPtyForked, CtrlCGivesTheTerminalBackAndEndsBySignal) {
    struct termios found;
    ASSERT_EQ(tcgetattr(pty.slave, &found), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        if (!term_start()) _exit(3);
        con_printf("drawn");
        term_draw();
        raise(SIGINT);
        _exit(4);
    }
    int status = pty.read_until_ended(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    std::string out = pty.output;
    size_t entered = out.find("\033[?1049h");
    ASSERT_NE(entered, std::string::npos);
    EXPECT_NE(out.find("\033[?1049l", entered), std::string::npos);
    struct termios after;
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(after.c_lflag, found.c_lflag);
    EXPECT_EQ(after.c_iflag, found.c_iflag);
}

}  // namespace
