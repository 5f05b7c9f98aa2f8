// The floor a file copy is measured against: the same file carried between two
// processes with nothing of the stations in between. Two ways of carrying it:
//   pair    a minimal stop-and-wait pair: a 1010-byte message (10-byte header,
//           up to 1000 bytes of data) and a 2-byte answer for each block;
//   stream  a plain byte stream in 64 KiB writes, ended by closing the socket;
//   synced  the same stream, its file synced to the disk before it is closed,
//           as a station syncs a file before it takes its name.
// Two sockets: a Unix socket pair, or TCP on 127.0.0.1. The receiver stores
// what it gets in DST through a buffer; the time runs from the first byte read
// of SRC until DST is written and closed. It prints the seconds on one line;
// the caller compares SRC and DST.
//
//   bench_floor pair|stream|synced unix SRC DST
//   bench_floor pair|stream|synced tcp SRC DST [LISTEN_PORT [CONNECT_PORT]]
//
// With TCP the receiver listens on LISTEN_PORT of 127.0.0.1 (0: any free port)
// and the sender connects to CONNECT_PORT (default: the same), so a relay can
// sit between them.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/loopback.h"

static const int BLOCK = 1000;
static const int MESSAGE = 1010;
static const int CHUNK = 65536;

static int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// Reads exactly n bytes; 0 at a clean end before the first byte, -1 on failure.
static int read_all(int fd, char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return got == 0 ? 0 : -1;
        got += (size_t)r;
    }
    return 1;
}

static int send_pair(int fd, FILE* in) {
    char msg[MESSAGE], answer[2];
    for (;;) {
        size_t n = fread(msg + 10, 1, BLOCK, in);
        if (n == 0) return !ferror(in);
        memset(msg, 0, 10);
        msg[0] = 'B';
        msg[1] = (char)(n & 0xff);
        msg[2] = (char)(n >> 8);
        if (!write_all(fd, msg, MESSAGE)) return 0;
        if (read_all(fd, answer, 2) != 1 || answer[0] != 'A') return 0;
    }
}

static int receive_pair(int fd, FILE* out) {
    char msg[MESSAGE];
    const char answer[2] = {'A', 0};
    for (;;) {
        int r = read_all(fd, msg, MESSAGE);
        if (r == 0) return 1;
        if (r < 0 || msg[0] != 'B') return 0;
        size_t n = (unsigned char)msg[1] | (size_t)(unsigned char)msg[2] << 8;
        if (n > (size_t)BLOCK || fwrite(msg + 10, 1, n, out) != n) return 0;
        if (!write_all(fd, answer, 2)) return 0;
    }
}

static int send_stream(int fd, FILE* in) {
    static char buf[CHUNK];
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n == 0) return !ferror(in);
        if (!write_all(fd, buf, n)) return 0;
    }
}

static int receive_stream(int fd, FILE* out) {
    static char buf[CHUNK];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 0;
        if (r == 0) return 1;
        if (fwrite(buf, 1, (size_t)r, out) != (size_t)r) return 0;
    }
}

static void no_delay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: bench_floor pair|stream|synced unix|tcp SRC DST [LISTEN_PORT [CONNECT_PORT]]\n");
        return 2;
    }
    int pair = strcmp(argv[1], "pair") == 0, tcp = strcmp(argv[2], "tcp") == 0;
    int synced = strcmp(argv[1], "synced") == 0;
    FILE* in = fopen(argv[3], "rb");
    FILE* out = fopen(argv[4], "wb");
    if (!in || !out) {
        perror("bench_floor: open");
        return 1;
    }
    static char inbuf[1 << 20], outbuf[1 << 20];
    setvbuf(in, inbuf, _IOFBF, sizeof inbuf);
    setvbuf(out, outbuf, _IOFBF, sizeof outbuf);

    int sender_fd = -1, receiver_fd = -1, listener = -1;
    if (tcp) {
        int port = 0;
        listener = loopback_listener(argc > 5 ? atoi(argv[5]) : 0, &port);
        if (listener < 0) {
            perror("bench_floor: listen");
            return 1;
        }
        sender_fd = loopback_connect(argc > 6 ? atoi(argv[6]) : port);
        receiver_fd = sender_fd < 0 ? -1 : accept(listener, nullptr, nullptr);
        if (sender_fd < 0 || receiver_fd < 0) {
            perror("bench_floor: connect");
            return 1;
        }
        close(listener);
        if (pair) {
            no_delay(sender_fd);
            no_delay(receiver_fd);
        }
    } else {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            perror("bench_floor: socketpair");
            return 1;
        }
        sender_fd = sv[0];
        receiver_fd = sv[1];
    }

    auto start = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child < 0) {
        perror("bench_floor: fork");
        return 1;
    }
    if (child == 0) {
        close(sender_fd);
        int ok = pair ? receive_pair(receiver_fd, out) : receive_stream(receiver_fd, out);
        if (ok && synced) ok = fflush(out) == 0 && fsync(fileno(out)) == 0;
        _exit(ok && fclose(out) == 0 ? 0 : 1);
    }
    close(receiver_fd);
    int sent = pair ? send_pair(sender_fd, in) : send_stream(sender_fd, in);
    close(sender_fd);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_floor: the copy failed\n");
        return 1;
    }
    printf("%.6f\n", seconds);
    return 0;
}
