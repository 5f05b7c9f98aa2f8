// The thread that writes a file behind its caller (see write_behind.h). It is
// started the first time a buffer is handed over and then waits for work for
// the rest of the run. The buffers are a ring: the caller fills the one after
// the last queued, the thread writes the oldest queued and frees it only once
// it is written, so a buffer is never filled while it is being written.
#include "platform/write_behind.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/writeback.h"

namespace korvel {

namespace {

struct Queued {
    int fd;
    size_t n;
    BehindSeen seen;
    int64_t span;
    int last;          // a small file's only write: then its time, and its close
    int64_t mtime_s;   // that time
    int32_t mtime_ns;
};

struct Behind {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;   // a buffer was handed over
    pthread_cond_t freed = PTHREAD_COND_INITIALIZER;  // a buffer was written (or the queue is empty)
    int started = 0;                                  // 1 running, -1 could not start
    int oldest = 0;                                   // the ring's oldest queued buffer
    int queued = 0;                                   // buffers handed over, not yet written
    Queued entry[BEHIND_BUFFERS] = {};
    std::atomic<int> failure{0};                      // errno of the first failure since the last settle
    std::atomic<int> last_failure{0};                 // errno of the first failure of a small file's last write
};

Behind bh;
alignas(4096) uint8_t buffers[BEHIND_BUFFERS][BEHIND_BYTES];

// A small file's bytes, its time and its close; the close is made whatever
// failed before it, so that no descriptor is left behind.
int write_last(const Queued& q, const uint8_t* data) {
    int ok = file_write_all(q.fd, data, q.n) && file_keep_time(q.fd, q.mtime_s, q.mtime_ns);
    int e = errno ? errno : EIO;
    if (!file_close(q.fd) && ok) {
        ok = 0;
        e = errno ? errno : EIO;
    }
    int none = 0;
    if (!ok) bh.last_failure.compare_exchange_strong(none, e, std::memory_order_acq_rel);
    return ok;
}

// One buffer's write; a failure is kept, and nothing is written after it.
int write_one(const Queued& q, const uint8_t* data) {
    if (q.last) return write_last(q, data);
    if (bh.failure.load(std::memory_order_acquire) != 0) return 0;
    if (q.seen) q.seen(data, q.n);
    if (!file_write_all(q.fd, data, q.n)) {
        int e = errno ? errno : EIO;
        int none = 0;
        bh.failure.compare_exchange_strong(none, e, std::memory_order_acq_rel);
        return 0;
    }
    if (q.span > 0) writeback_more(q.fd, q.span);
    return 1;
}

void* write_beside(void*) {
    pthread_mutex_lock(&bh.lock);
    for (;;) {
        while (bh.queued == 0) pthread_cond_wait(&bh.work, &bh.lock);
        int at = bh.oldest;
        Queued q = bh.entry[at];
        pthread_mutex_unlock(&bh.lock);
        while (behind_held.load(std::memory_order_acquire)) usleep(1000);
        write_one(q, buffers[at]);
        pthread_mutex_lock(&bh.lock);
        bh.oldest = (bh.oldest + 1) % BEHIND_BUFFERS;
        bh.queued--;
        pthread_cond_broadcast(&bh.freed);
    }
    return nullptr;
}

int start() {
    if (bh.started == 0) {
        pthread_t thread;
        bh.started = pthread_create(&thread, nullptr, write_beside, nullptr) == 0 ? 1 : -1;
        if (bh.started == 1) pthread_detach(thread);
    }
    return bh.started == 1;
}

int failed_errno() {
    int e = bh.failure.load(std::memory_order_acquire);
    if (e == 0) return 1;
    errno = e;
    return 0;
}

}  // namespace

std::atomic<int> behind_held{0};

uint8_t* behind_buffer() {
    pthread_mutex_lock(&bh.lock);
    while (bh.queued == BEHIND_BUFFERS) pthread_cond_wait(&bh.freed, &bh.lock);
    uint8_t* free_one = buffers[(bh.oldest + bh.queued) % BEHIND_BUFFERS];
    pthread_mutex_unlock(&bh.lock);
    return free_one;
}

int behind_write(int fd, size_t n, BehindSeen seen, int64_t span) {
    if (!failed_errno()) return 0;
    pthread_mutex_lock(&bh.lock);
    // The caller filled the buffer after the last queued: the thread never
    // holds it, as behind_buffer waited for it to be free.
    while (bh.queued == BEHIND_BUFFERS) pthread_cond_wait(&bh.freed, &bh.lock);
    int at = (bh.oldest + bh.queued) % BEHIND_BUFFERS;
    bh.entry[at] = Queued{fd, n, seen, span, 0, 0, 0};
    if (!start()) {
        // No thread: the write is made here, in the same order.
        pthread_mutex_unlock(&bh.lock);
        write_one(bh.entry[at], buffers[at]);
        return failed_errno();
    }
    bh.queued++;
    pthread_cond_signal(&bh.work);
    pthread_mutex_unlock(&bh.lock);
    return failed_errno();
}

int behind_write_last(int fd, size_t n, int64_t mtime_s, int32_t mtime_ns) {
    pthread_mutex_lock(&bh.lock);
    while (bh.queued == BEHIND_BUFFERS) pthread_cond_wait(&bh.freed, &bh.lock);
    int at = (bh.oldest + bh.queued) % BEHIND_BUFFERS;
    bh.entry[at] = Queued{fd, n, nullptr, 0, 1, mtime_s, mtime_ns};
    if (!start()) {
        pthread_mutex_unlock(&bh.lock);
        write_one(bh.entry[at], buffers[at]);
        return 1;
    }
    bh.queued++;
    pthread_cond_signal(&bh.work);
    pthread_mutex_unlock(&bh.lock);
    return 1;
}

int behind_last_failure() { return bh.last_failure.load(std::memory_order_acquire); }

int behind_take_last_failure() { return bh.last_failure.exchange(0, std::memory_order_acq_rel); }

int behind_failed() { return failed_errno(); }

int behind_settle() {
    pthread_mutex_lock(&bh.lock);
    while (bh.queued > 0) pthread_cond_wait(&bh.freed, &bh.lock);
    int e = bh.failure.exchange(0, std::memory_order_acq_rel);
    pthread_mutex_unlock(&bh.lock);
    if (e == 0) return 1;
    errno = e;
    return 0;
}

}  // namespace korvel
