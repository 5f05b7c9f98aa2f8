// The thread that syncs a file being received while it arrives (see
// writeback.h). It is started the first time a file needs it and then waits
// for work for the rest of the run: one descriptor at a time, handed over
// under the lock; a newer hand-over for the same file replaces one the
// thread has not begun, since its sync covers what the older one would.
#include "platform/writeback.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/files.h"

namespace korvel {

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work = PTHREAD_COND_INITIALIZER;   // a descriptor was handed over
static pthread_cond_t quiet = PTHREAD_COND_INITIALIZER;  // the thread has nothing due
static int started;      // 1 running, -1 could not start
static int next_fd = -1;  // handed over, not yet begun
static int busy;          // a sync is under way

static void* sync_beside(void*) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (next_fd < 0) pthread_cond_wait(&work, &lock);
        int fd = next_fd;
        next_fd = -1;
        busy = 1;
        pthread_mutex_unlock(&lock);
        // A failure is not kept here: the writer's own sync reports it.
        fdatasync(fd);
        close(fd);
        pthread_mutex_lock(&lock);
        busy = 0;
        if (next_fd < 0) pthread_cond_broadcast(&quiet);
    }
    return nullptr;
}

static int start() {
    if (started == 0) {
        pthread_t thread;
        started = pthread_create(&thread, nullptr, sync_beside, nullptr) == 0 ? 1 : -1;
        if (started == 1) pthread_detach(thread);
    }
    return started == 1;
}

// The file behind `fd` opened anew: the same file, whatever its name is now.
static int reopen(int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_RDONLY | O_CLOEXEC);
}

int writeback_more(int fd, int64_t span) {
    int mine = -1;
    pthread_mutex_lock(&lock);
    if (start()) mine = reopen(fd);
    if (mine >= 0) {
        if (next_fd >= 0) close(next_fd);
        next_fd = mine;
        pthread_cond_signal(&work);
    }
    pthread_mutex_unlock(&lock);
    return mine >= 0 ? 1 : file_start_writeback(fd, span);
}

int writeback_settle() {
    pthread_mutex_lock(&lock);
    while (busy || next_fd >= 0) pthread_cond_wait(&quiet, &lock);
    pthread_mutex_unlock(&lock);
    return 1;
}

}  // namespace korvel
