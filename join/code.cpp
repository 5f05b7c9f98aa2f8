// Making, reading and hashing join codes. Every word is drawn uniformly
// from the list by the system's random source (join/words.cpp); codes are
// only ever made there, never chosen by the user. Reading a code keeps it
// off the command line and the screen: it is typed without echo or read
// from a file, and shown once, by a write that leaves no copy behind.
#include "join/code.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sodium.h>
#include <strings.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "platform/process.h"

namespace korvel {

const char JOIN_CODE_SHAPE[] = "four words from the join's word list";

void join_code_why_not(const char* typed, char* line, size_t cap) {
    enum { NAMED_MOST = WORDS_LONGEST + 2, NEAREST = 2, LINE_MOST = 72 };
    char word[WORDS_LONGEST * WORDS_IN_CODE + 1];
    if (!words_unknown(typed, word, sizeof word)) {
        snprintf(line, cap, "that is not a join code: %s.", JOIN_CODE_SHAPE);
        return;
    }
    int near[NEAREST];
    int n = words_nearest(word, near, NEAREST);
    if (strlen(word) > NAMED_MOST) strcpy(word + NAMED_MOST - 3, "...");  // what runs on is no word either
    std::string text = std::string("'") + word + "' is not a word of the code list";
    std::string guess;
    for (int i = 0; i < n; i++) guess += std::string(i == 0 ? "did you mean '" : "' or '") + words_at(near[i]);
    if (n > 0) guess += "'?";
    // Two lines rather than one too long for the terminal.
    if (n > 0) text += text.size() + guess.size() + 2 > LINE_MOST ? ";\n" + guess : "; " + guess;
    else text += ".";
    snprintf(line, cap, "%s", text.c_str());
    sodium_memzero(word, sizeof word);
    sodium_memzero(&text[0], text.size());
}

int join_code_new(char* text) {
    WordsCode code;
    int made = words_code_new(&code);
    if (made) words_code_text(&code, text);
    sodium_memzero(&code, sizeof code);
    return made;
}

int join_code_normalise(const char* typed, char* canonical) {
    WordsCode code;
    int ok = words_code_read(typed, &code);
    if (ok) words_code_text(&code, canonical);
    sodium_memzero(&code, sizeof code);
    return ok;
}

// BLAKE2b of a label and a text, JOIN_KEY_BYTES.
static int key_of(const char* label, size_t label_n, const char* text, uint8_t* key) {
    crypto_generichash_state st;
    if (sodium_init() < 0 || crypto_generichash_init(&st, nullptr, 0, JOIN_KEY_BYTES) != 0) return 0;
    crypto_generichash_update(&st, (const uint8_t*)label, label_n);
    crypto_generichash_update(&st, (const uint8_t*)text, strlen(text));
    crypto_generichash_final(&st, key, JOIN_KEY_BYTES);
    sodium_memzero(&st, sizeof st);
    return 1;
}

int join_code_key(const char* canonical, uint8_t* key) {
    static const char CONTEXT[] = "vantor join code 2";
    return key_of(CONTEXT, sizeof CONTEXT, canonical, key);
}

int join_code_meeting_key(const char* canonical, uint8_t* key) {
    static const char CONTEXT[] = "vantor meeting 1";
    WordsCode code;
    char meeting[JOIN_CODE_TEXT];
    int ok = words_code_read(canonical, &code);
    if (ok) {
        words_meeting_text(&code, meeting);
        ok = key_of(CONTEXT, sizeof CONTEXT, meeting, key);
    }
    sodium_memzero(&code, sizeof code);
    sodium_memzero(meeting, sizeof meeting);
    return ok;
}

// The first line of fd into text, without its end of line.
static int read_line(int fd, char* text) {
    int n = 0;
    for (;;) {
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) return -1;
        if (got < 0) return -2;
        if (got == 0 || c == '\n' || c == '\r') break;
        if (n < JOIN_CODE_INPUT - 1) text[n++] = c;
    }
    text[n] = 0;
    sodium_memzero(text + n, JOIN_CODE_INPUT - n);
    return n;
}

static int is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int join_code_complete(char* text, int n, int cap) {
    int start = n;
    while (start > 0 && is_letter(text[start - 1])) start--;
    if (start == n) return -1;  // nothing begun: nothing to complete
    // Past the words typed in full, run together or not, to the one begun.
    int at = start;
    for (;;) {
        size_t left = (size_t)(n - at);
        if (left == 0) break;
        int i = words_complete(text + at, left < (size_t)WORDS_PREFIX ? left : (size_t)WORDS_PREFIX);
        size_t len = i >= 0 ? strlen(words_at(i)) : 0;
        if (i < 0 || len > left || strncasecmp(text + at, words_at(i), len) != 0) break;
        at += (int)len;
    }
    const char* rest = "";
    if (at < n) {
        int i = words_complete(text + at, (size_t)(n - at));
        if (i < 0) return -1;
        rest = words_at(i) + (n - at);
    }
    size_t add = strlen(rest) + 1;
    if ((size_t)n + add >= (size_t)cap) return -1;
    memcpy(text + n, rest, add - 1);
    n += (int)add;
    text[n - 1] = '-';
    return n;
}

// Tab: the word begun is completed; only the bell answers when it cannot be.
// Nothing shows either way.
static void complete_word(int tty, char* text, int* n) {
    int done = join_code_complete(text, *n, JOIN_CODE_INPUT);
    if (done >= 0) {
        *n = done;
    } else if (write(tty, "\a", 1) < 0) {
        // a bell that cannot ring changes nothing
    }
}

// A line typed on the terminal (not echoed, nor taken a line at a time) into
// text: erasing a character, a word or the line works as the terminal's keys
// say, Tab completes a word. The number of bytes; -1 when a signal stopped
// it, -2 when the terminal failed.
static int read_typed(int tty, const struct termios* t, char* text) {
    int n = 0;
    for (;;) {
        char c;
        ssize_t got = read(tty, &c, 1);
        if (got < 0 && errno == EINTR) return -1;
        if (got < 0) return -2;
        if (got == 0 || c == '\n' || c == '\r') break;
        if (c == (char)t->c_cc[VEOF] && n == 0) break;
        if (c == (char)t->c_cc[VERASE] || c == 0x7f || c == 0x08) {
            while (n > 0 && (text[n - 1] & 0xc0) == 0x80) n--;  // the rest of a character of several bytes
            if (n > 0) n--;
        } else if (c == (char)t->c_cc[VKILL]) {
            n = 0;
        } else if (c == (char)t->c_cc[VWERASE]) {
            while (n > 0 && !is_letter(text[n - 1])) n--;
            while (n > 0 && is_letter(text[n - 1])) n--;
        } else if (c == '\t') {
            complete_word(tty, text, &n);
        } else if ((unsigned char)c >= 32 && n < JOIN_CODE_INPUT - 1) {
            text[n++] = c;
        }
    }
    text[n] = 0;
    sodium_memzero(text + n, JOIN_CODE_INPUT - n);
    return n;
}

static volatile sig_atomic_t ask_stopped;
static void stop_asking(int) { ask_stopped = 1; }

static int say(int tty, const char* text) {
    size_t n = strlen(text);
    return write(tty, text, n) == (ssize_t)n;
}

int join_code_ask(char* text) {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    struct termios saved, quiet;
    if (tty < 0 || tcgetattr(tty, &saved) != 0) {
        fprintf(stderr, "vantor: no terminal to ask for the join code on: give --code-file FILE\n");
        if (tty >= 0) close(tty);
        return 0;
    }
    // Ctrl+C while the echo is off must give the terminal back first.
    struct sigaction stop = process_signal_action(stop_asking, 0), old_int, old_term, old_hup;
    ask_stopped = 0;
    sigaction(SIGINT, &stop, &old_int);
    sigaction(SIGTERM, &stop, &old_term);
    sigaction(SIGHUP, &stop, &old_hup);
    // Read a byte at a time, so that Tab can complete a word; the signals stay.
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    // The echo goes off before the question shows, so nothing typed in answer is flushed.
    static const char PROMPT[] = "Join code (it does not show as you type): ";
    int n = -2;
    if (tcsetattr(tty, TCSAFLUSH, &quiet) == 0) {
        // A mistyped code is asked for again; an empty line or Ctrl+C gives up.
        for (;;) {
            if (!say(tty, PROMPT)) {
                n = -2;
                break;
            }
            n = read_typed(tty, &saved, text);
            say(tty, "\n");  // the user's Enter did not show
            char canonical[JOIN_CODE_TEXT];
            int good = n <= 0 || join_code_normalise(text, canonical);
            sodium_memzero(canonical, sizeof canonical);
            if (good) break;
            // Naming the word mistyped (the typing did not show) and the
            // nearest words of the list tells the user what to fix.
            char why[200], again[220];
            join_code_why_not(text, why, sizeof why);
            sodium_memzero(text, JOIN_CODE_INPUT);
            why[0] = (char)(why[0] >= 'a' && why[0] <= 'z' ? why[0] - 'a' + 'A' : why[0]);
            snprintf(again, sizeof again, "%s\n", why);
            say(tty, again);
            sodium_memzero(why, sizeof why);
            sodium_memzero(again, sizeof again);
        }
        tcsetattr(tty, TCSAFLUSH, &saved);
    }
    close(tty);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    if (n > 0) return 1;
    sodium_memzero(text, JOIN_CODE_INPUT);
    if (n == 0 && !ask_stopped)
        fprintf(stderr, "vantor: no join code was typed\n");
    else if (ask_stopped || n == -1)
        fprintf(stderr, "vantor: stopped while asking for the join code\n");
    else
        fprintf(stderr, "vantor: cannot read the join code from the terminal: %s\n", strerror(errno));
    return 0;
}

// A pipe or socket with no name in the file system: only the processes that
// hold it can read from it, whoever made it (a shell's `|`, an ssh session).
static int unnamed(int fd, const struct stat* st) {
    if (S_ISSOCK(st->st_mode)) return 1;
    if (!S_ISFIFO(st->st_mode)) return 0;
    char link[64], target[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 && strncmp(target, "pipe:", 5) == 0;
}

// Whether only this user can reach what fd reads: a file, named FIFO or device
// of the user's own that no one else may read or write. 0 after a line naming it.
static int private_source(int fd, const char* name) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "vantor: cannot check who can read %s: %s\n", name, strerror(errno));
        return 0;
    }
    if (unnamed(fd, &st)) return 1;
    if (st.st_uid != geteuid()) {
        fprintf(stderr, "vantor: %s belongs to another user: keep the code in a file of your own\n", name);
        return 0;
    }
    if (st.st_mode & 077) {
        fprintf(stderr, "vantor: other users can %s %s: make it yours alone (chmod 600)\n",
                st.st_mode & 044 ? "read" : "write to", name);
        return 0;
    }
    return 1;
}

int join_code_from_file(const char* path, char* text) {
    int from_stdin = strcmp(path, "-") == 0;
    if (from_stdin && isatty(STDIN_FILENO)) return join_code_ask(text);  // never echo it
    const char* name = from_stdin ? "standard input" : path;
    // Opened without waiting, so that a FIFO is checked before anyone has to write into it.
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "vantor: cannot read the join code from %s: %s\n", path, strerror(errno));
        return 0;
    }
    if (!private_source(fd, name)) {
        if (!from_stdin) close(fd);
        return 0;
    }
    struct stat st;
    if (!from_stdin && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        // Until a writer comes, a FIFO reads as ended.
        struct pollfd p = {fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
    }
    if (!from_stdin) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int n = read_line(fd, text);
    int err = errno;
    if (!from_stdin) {
        close(fd);
    } else if (!isatty(STDIN_FILENO)) {
        // The code came through a pipe or a file; the station still needs the terminal.
        int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty >= 0 && tty != STDIN_FILENO) {
            dup2(tty, STDIN_FILENO);
            close(tty);
        }
    }
    if (n > 0) return 1;
    sodium_memzero(text, JOIN_CODE_INPUT);
    if (n == 0)
        fprintf(stderr, "vantor: %s holds no join code\n", name);
    else
        fprintf(stderr, "vantor: cannot read the join code from %s: %s\n", name, strerror(err));
    return 0;
}

int join_fresh_code(char* code, uint8_t* key, uint8_t* meeting) {
    int made = join_code_new(code) && join_code_key(code, key) && (!meeting || join_code_meeting_key(code, meeting));
    if (!made) fprintf(stderr, "vantor: cannot make a join code: the random source failed\n");
    return made;
}

int join_key_of_code(const char* code, uint8_t* key, uint8_t* meeting) {
    char canonical[JOIN_CODE_TEXT];
    int ok = join_code_normalise(code, canonical) && join_code_key(canonical, key) &&
             (!meeting || join_code_meeting_key(canonical, meeting));
    sodium_memzero(canonical, sizeof canonical);
    if (!ok) fprintf(stderr, "vantor: that is not a join code: %s\n", JOIN_CODE_SHAPE);
    return ok;
}

// The code's line goes straight to the terminal, so no buffer of the C
// library keeps a copy; ours is wiped.
void join_show_code(const char* code) {
    char line[64];
    int n = snprintf(line, sizeof line, "Join code: %s\n", code);
    for (int at = 0; at < n;) {
        ssize_t put = write(STDOUT_FILENO, line + at, (size_t)(n - at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        at += (int)put;
    }
    sodium_memzero(line, sizeof line);
}
}  // namespace korvel
