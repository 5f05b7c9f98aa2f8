// The local join: two hosts of one user meet at a Unix-domain socket in a
// directory only that user can enter. The first to arrive listens (station
// 1); the second connects (station 2). A socket file that nobody answers is
// what a killed host left behind: it is removed and the arrival listens.
// Deciding to connect or to listen happens under a lock on PATH.lock, so a
// host that arrives while another is between bind and listen waits for it
// instead of taking its socket for a stale one.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "join/join.h"
#include "link/link.h"

namespace korvel {

static const char HELLO[] = "vantor link 1";
static char waiting_path[sizeof(sockaddr_un::sun_path)];

static int private_dir(const char* dir) {
    struct stat st;
    if (lstat(dir, &st) != 0) {
        if (errno != ENOENT || mkdir(dir, 0700) != 0 || lstat(dir, &st) != 0) return 0;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

int local_socket_default(char* path, int size) {
    char dir[512];
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && private_dir(runtime)) {
        snprintf(dir, sizeof dir, "%s", runtime);
    } else {
        const char* tmp = getenv("TMPDIR");
        if (!tmp || tmp[0] != '/') tmp = "/tmp";
        snprintf(dir, sizeof dir, "%s/vantor-%u", tmp, (unsigned)getuid());
        if (!private_dir(dir)) {
            fprintf(stderr, "vantor: %s is not a private directory of yours; use --local PATH\n", dir);
            return 0;
        }
    }
    return snprintf(path, (size_t)size, "%s/vantor.sock", dir) < size;
}

static int same_user(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Both hosts say hello first, so a station never starts on something that is not a host.
static int greet(int fd) {
    Link* l = new Link;
    link_open(l, fd);
    uint8_t got[64];
    int n = 0;
    int ok = link_write_frame(l, (const uint8_t*)HELLO, sizeof HELLO);
    for (int tries = 0; ok && tries < 100; tries++) {
        int r = link_read_frame(l, got, sizeof got, &n, 100);
        if (r != 0) {
            ok = r > 0 && n == (int)sizeof HELLO && memcmp(got, HELLO, sizeof HELLO) == 0;
            break;
        }
        if (tries == 99) ok = 0;
    }
    // Nothing may follow the hello before the stations run, so no bytes are left behind.
    ok = ok && l->in_end == l->in_start;
    delete l;
    return ok;
}

static void leave_waiting(int sig) {
    if (waiting_path[0]) unlink(waiting_path);
    signal(sig, SIG_DFL);
    raise(sig);
}

static int address_of(const char* path, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (strlen(path) >= sizeof addr->sun_path) {
        fprintf(stderr, "vantor: the socket path %s is too long\n", path);
        return 0;
    }
    strcpy(addr->sun_path, path);
    return 1;
}

static int wait_for_station(int lfd, const char* path, Joined* joined) {
    printf("Waiting for the other station at %s (Ctrl+C gives up)...\n", path);
    fflush(stdout);
    for (;;) {
        int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("vantor: accept");
            return 0;
        }
        if (!same_user(fd)) {
            fprintf(stderr, "vantor: refused a station of another user\n");
            close(fd);
            continue;
        }
        if (!greet(fd)) {
            fprintf(stderr, "vantor: something that is not a station host knocked; still waiting\n");
            close(fd);
            continue;
        }
        joined->fd = fd;
        joined->station = 1;
        return 1;
    }
}

// The lock beside the meeting place; -1 with a line when it cannot be had.
static int lock_meeting(const char* path) {
    char lock_path[sizeof(sockaddr_un::sun_path) + 8];
    snprintf(lock_path, sizeof lock_path, "%s.lock", path);
    int fd = open(lock_path, O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fprintf(stderr, "vantor: cannot use %s: %s\n", lock_path, strerror(errno));
        return -1;
    }
    // Held only for a connect or a bind and listen: a lock held longer is not ours.
    for (int tries = 0; tries < 500; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        usleep(10000);
    }
    fprintf(stderr, "vantor: %s stays locked by another process\n", lock_path);
    close(fd);
    return -1;
}

// Connects to a host that waits at path, or waits there; gives up *lock
// as soon as the way is decided.
static int meet_at_socket(const char* path, const sockaddr_un& addr, Joined* joined, int* lock) {
    for (int attempt = 0; attempt < 5; attempt++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            perror("vantor: socket");
            return 0;
        }
        if (connect(fd, (sockaddr*)&addr, sizeof addr) == 0) {
            close(*lock);
            *lock = -1;
            if (!same_user(fd)) {
                fprintf(stderr, "vantor: %s belongs to another user; refusing to join\n", path);
                close(fd);
                return 0;
            }
            if (!greet(fd)) {
                fprintf(stderr, "vantor: no station host answered at %s\n", path);
                close(fd);
                return 0;
            }
            joined->fd = fd;
            joined->station = 2;
            return 1;
        }
        struct stat st;
        if (errno == ECONNREFUSED && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
        else if (errno != ENOENT && errno != ECONNREFUSED) {
            fprintf(stderr, "vantor: cannot reach %s: %s\n", path, strerror(errno));
            close(fd);
            return 0;
        }
        mode_t old = umask(077);
        int bound = bind(fd, (sockaddr*)&addr, sizeof addr);
        umask(old);
        if (bound != 0) {
            int e = errno;
            close(fd);
            if (e == EADDRINUSE) continue;  // a host that does not take the lock got there first
            fprintf(stderr, "vantor: cannot listen at %s: %s\n", path, strerror(e));
            return 0;
        }
        if (listen(fd, 4) != 0) {
            perror("vantor: listen");
            close(fd);
            unlink(path);
            return 0;
        }
        close(*lock);  // from here on an arrival connects
        *lock = -1;
        snprintf(waiting_path, sizeof waiting_path, "%s", path);
        signal(SIGINT, leave_waiting);
        signal(SIGTERM, leave_waiting);
        signal(SIGHUP, leave_waiting);
        int ok = wait_for_station(fd, path, joined);
        unlink(path);
        waiting_path[0] = 0;
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        close(fd);
        return ok;
    }
    fprintf(stderr, "vantor: could not meet the other station at %s\n", path);
    return 0;
}

int join_local(const char* path, Joined* joined) {
    sockaddr_un addr;
    if (!address_of(path, &addr)) return 0;
    int lock = lock_meeting(path);
    if (lock < 0) return 0;
    int ok = meet_at_socket(path, addr, joined, &lock);
    if (lock >= 0) close(lock);
    return ok;
}

}  // namespace korvel
