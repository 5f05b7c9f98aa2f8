// What this process allows others to see of it: the host and the station
// hold link keys and the join code in memory, so neither leaves a core dump
// nor lets another process of the same user attach to it. And a process of
// its own for work that must outlive this one without holding the terminal,
// and threads that work in idle time alone.
#pragma once

namespace korvel {

int process_keep_private();  // 1 when core dumps and attaching are off
// A child that leaves this session and its terminal: its standard
// descriptors on /dev/null and every other descriptor closed but *keep_fd
// (moved above them when it was one of them; *keep_fd then says where).
// Like fork: 0 in the child, the child's pid in this process, -1 when none
// could start.
int process_detach(int* keep_fd);
// The calling thread runs only when nothing else of this machine wants its
// processor: work beside a stream takes the stream's idle time, never its turn.
int process_thread_in_idle_time();

}  // namespace korvel
