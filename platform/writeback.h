// A file made durable while it is still being written: a thread of its own
// syncs what has been written so far each time the writer says more went, so
// that the writer's own sync before the file takes its name waits for the
// tail alone. Storage that keeps writes in a cache of its own (a virtual
// machine's disk, a drive's cache) makes a sync at the end wait for all of a
// large file, however early its pages went to the disk; synced in steps as
// it arrives, the file costs the stream next to nothing.
//
// The thread syncs a descriptor of its own for the file (opened anew, not a
// duplicate), so the writer may close its file at any time, and a failure
// the thread meets is still reported to the writer's own sync: a failed
// write-back is reported once to every open of the file, not once in all.
// The writer's sync stays the only word on whether the file is on the disk.
//
// A folder handed over (its descriptor) takes the whole file system it is on
// to the disk: a folder of small files, already closed, is synced in steps
// as it arrives, and its own sync at its end waits for the last step alone.
#pragma once
#include <cstdint>

namespace korvel {

// What `fd` has had written so far goes to the disk beside the caller,
// which does not wait for it. Where no thread can do it, the disk is only
// asked to start on the last `span` bytes before the file's position, as
// file_start_writeback does. 1 when handed over or started.
int writeback_more(int fd, int64_t span);
// Waits until no sync handed over is due or under way (for tests, and for
// anyone who must know the thread holds no descriptor).
int writeback_settle();

}  // namespace korvel
