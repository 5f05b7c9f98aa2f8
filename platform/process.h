// What this process allows others to see of it: the host and the station
// hold link keys and the join code in memory, so neither leaves a core dump
// nor lets another process of the same user attach to it. And a process of
// its own for work that must outlive this one without holding the terminal,
// threads that yield to the others, and the tie that ends a process whose
// parent is gone.
#pragma once
#include <csignal>
#include <cstring>

namespace korvel {

// An action that runs `handler` (or SIG_IGN) with `flags` (SA_*) and no
// other signal blocked; async-signal-safe, so a handler may use it too.
inline struct sigaction process_signal_action(void (*handler)(int), int flags) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    act.sa_flags = flags;
    return act;
}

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
// Ties this process to its parent, whose pid the parent gave it: once that
// parent has ended, however it ended (killed outright too), the kernel
// signals this process and process_parent_gone says so from then on. A
// parent that ended before the tie was made is caught by comparing getppid()
// with the pid given, right after. The signal's handler only notes it (and
// stops the terminal's job control from holding a process that a shell no
// longer keeps in the foreground); whoever waits looks at the note, and the
// normal end of the program follows. 0, errno set, when the tie cannot be made.
int process_end_with_parent(long parent);
int process_parent_gone();  // 1 once the parent given to process_end_with_parent has ended

}  // namespace korvel
