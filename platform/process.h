// What this process allows others to see of it: the host and the station
// hold link keys and the join code in memory, so neither leaves a core dump
// nor lets another process of the same user attach to it. And a process of
// its own for work that must outlive this one without holding the terminal,
// and threads that yield to the others.
#pragma once

namespace korvel {

int process_keep_private();  // 1 when core dumps and attaching are off
// A child that leaves this session and its terminal: its standard
// descriptors on /dev/null and every other descriptor closed but *keep_fd
// (moved above them when it was one of them; *keep_fd then says where).
// Like fork: 0 in the child, the child's pid in this process, -1 when none
// could start.
int process_detach(int* keep_fd);
// The calling thread yields to the others of this process (nice 10, about a
// tenth of their share where they compete): work beside a stream takes
// mostly the stream's idle time, and still goes on when other programs load
// the machine, as a thread of no priority at all would not.
int process_thread_lower();

}  // namespace korvel
