// The thread that syncs a file being received while it arrives (see
// writeback.h). It is started the first time a file needs it and then waits
// for work for the rest of the run. Descriptors are handed over under the
// lock and synced in the order they came: the steps of one file, and the
// files of a folder as each closes. A newer hand-over of the file that was
// handed over last replaces it while the thread has not begun it, since its
// sync covers what the older one would; past QUEUE files waiting, the oldest
// is dropped (the writer's own sync still takes it to the disk).
#include "platform/writeback.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace korvel {

enum { QUEUE = 16 };

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work = PTHREAD_COND_INITIALIZER;   // a descriptor was handed over
static pthread_cond_t quiet = PTHREAD_COND_INITIALIZER;  // the thread has nothing due
static int started;          // 1 running, -1 could not start
static int waiting[QUEUE];   // handed over, not yet begun, oldest first
static int waiting_count;
static dev_t last_dev;       // the file handed over last, while it waits
static ino_t last_ino;
static int busy;             // a sync is under way

static void* sync_beside(void*) {
    pthread_mutex_lock(&lock);
    for (;;) {
        while (waiting_count == 0) pthread_cond_wait(&work, &lock);
        int fd = waiting[0];
        for (int i = 1; i < waiting_count; i++) waiting[i - 1] = waiting[i];
        waiting_count--;
        busy = 1;
        pthread_mutex_unlock(&lock);
        // A failure is not kept here: the writer's own sync reports it.
        // A folder's files are taken to the disk all at once, as the
        // folder's own sync before its rename will take them.
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) syncfs(fd);
        else fdatasync(fd);
        close(fd);
        pthread_mutex_lock(&lock);
        busy = 0;
        if (waiting_count == 0) pthread_cond_broadcast(&quiet);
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

// `mine` joins the queue, in place of the same file still waiting last.
static int queue(int mine) {
    struct stat st;
    int known = fstat(mine, &st) == 0;
    if (waiting_count > 0 && known && st.st_dev == last_dev && st.st_ino == last_ino) {
        close(waiting[--waiting_count]);
    } else if (waiting_count == QUEUE) {
        close(waiting[0]);
        for (int i = 1; i < waiting_count; i++) waiting[i - 1] = waiting[i];
        waiting_count--;
    }
    waiting[waiting_count++] = mine;
    last_dev = known ? st.st_dev : 0;
    last_ino = known ? st.st_ino : 0;
    return 1;
}

int writeback_more(int fd, int64_t span) {
    int mine = -1;
    pthread_mutex_lock(&lock);
    if (start()) mine = reopen(fd);
    if (mine >= 0) {
        queue(mine);
        pthread_cond_signal(&work);
    }
    pthread_mutex_unlock(&lock);
    return mine >= 0 ? 1 : file_start_writeback(fd, span);
}

int writeback_settle() {
    pthread_mutex_lock(&lock);
    while (busy || waiting_count > 0) pthread_cond_wait(&quiet, &lock);
    pthread_mutex_unlock(&lock);
    return 1;
}

}  // namespace korvel
