// A file written by a thread of its own, behind the caller: the caller fills
// one buffer after another and hands each over, and the thread writes them
// to the file in the order they came, each at the file's position after the
// one before, as the caller's own writes would have gone. The caller goes on
// at once; it waits only when every buffer is still queued (the queue is
// bounded), and when it settles: before anything else is done with the file
// (a sync, a cut, a close, a rename), every write handed over is done.
//
// A folder's small file goes whole, in one buffer, with its time and its
// close (behind_write_last): the caller has gone on to the next files while
// the thread writes it, and settles only before the folder's own sync.
//
// A write that fails is not lost: the first failure since the last settle
// is kept with its errno, nothing handed over after it is written, and it is
// reported by behind_failed and by the next hand-over or settle. Where no
// thread can be started, each hand-over writes at once on the caller's
// thread, with the same results.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace korvel {

// Each buffer's size, and how many there are: a multiple of the page and
// large enough that a gigabyte costs a few thousand writes; few enough that
// what is queued stays in the processor's cache for the bytes' hash.
enum { BEHIND_BYTES = 256 * 1024, BEHIND_BUFFERS = 6 };

// Called with each buffer's bytes on the writing thread just before they are
// written (a running hash of the file); 1 to go on.
typedef int (*BehindSeen)(const void* data, size_t n);

// A buffer of BEHIND_BYTES to fill, that no write queued holds; waits while
// every buffer is queued. The same one until it is handed over.
uint8_t* behind_buffer();
// The buffer behind_buffer gave, its first `n` bytes, to be written to `fd`
// after everything handed over before; `seen` (or null) sees them first, and
// with `span` > 0 the file's last `span` bytes are then handed to the thread
// that syncs beside the writer (writeback.h). 1 while no write failed since
// the last settle, else 0 with errno set to that failure's.
int behind_write(int fd, size_t n, BehindSeen seen, int64_t span);
// The bytes of a small file that is whole and checked, the first `n` of the
// buffer behind_buffer gave, written to `fd` after everything handed over
// before; then the thread gives the file the time `mtime_s`.`mtime_ns` and
// closes `fd`, which the caller no longer touches. The caller has gone on to
// later files by then, so a failure here is kept apart from the file under
// way's (behind_last_failure) and does not stop other writes. 1 when handed
// over (or done at once where no thread can be started, with its result in
// behind_last_failure).
int behind_write_last(int fd, size_t n, int64_t mtime_s, int32_t mtime_ns);
// The errno of the first failure among the files handed over by
// behind_write_last since behind_take_last_failure last took it, or 0.
// Never waits.
int behind_last_failure();
int behind_take_last_failure();  // the same, and the next failure is kept afresh
// 0 with errno set when a write since the last settle failed; 1 else. Never waits.
int behind_failed();
// Waits until every write handed over is done; 1 when none of them failed
// since the last settle, else 0 with errno set to the first failure's. The
// next hand-over starts afresh.
int behind_settle();
// While set, the thread waits before each write: a test holds pieces queued,
// however fast they would be written.
extern std::atomic<int> behind_held;

}  // namespace korvel
