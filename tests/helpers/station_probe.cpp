// A test helper started by vantor's run_station in the station program's
// place. Before it makes itself private, it copies out everything a process
// of the same user could have read through its descriptors then (each one it
// inherited, read from the start, as /proc/PID/fd/N would give it). Then it
// starts as korvel does (private, then the host's resident part) and writes
// what it got: the link's keys, the whole conventional memory as mapped, and,
// once the resident part is stopped, the keys and the threads left. The
// files go to the directory named by STATION_PROBE_DIR.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "resident/resident.h"
#include "platform/memory.h"
#include "platform/process.h"

using namespace korvel;

static std::string dir;

static int put(const char* name, const void* data, size_t n) {
    FILE* f = fopen((dir + "/" + name).c_str(), "ab");
    if (!f) return 0;
    int ok = fwrite(data, 1, n, f) == n;
    return fclose(f) == 0 && ok;
}

static int count_entries(const char* path) {
    DIR* d = opendir(path);
    int n = 0;
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') n++;
    if (d) closedir(d);
    return n;
}

// Every byte readable through the descriptors this process holds beyond the standard three.
static int copy_descriptors() {
    put("early.bin", "", 0);
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        int fd = atoi(e->d_name);
        if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;  // a socket cannot be opened through /proc
        static char buf[65536];
        ssize_t n;
        for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n) put("early.bin", buf, (size_t)n);
    }
    closedir(d);
    return 1;
}

int main() {
    const char* where = getenv("STATION_PROBE_DIR");
    if (!where) return 2;
    dir = where;
    if (!copy_descriptors()) return 3;
    if (!process_keep_private() || !resident_load()) return 4;
    put("keys.bin", &res_link.keys, sizeof res_link.keys);
    put("memory.bin", conv_mem, CONV_MEM_SIZE);
    resident_stop();
    put("stopped.bin", &res_link.keys, sizeof res_link.keys);
    std::string threads = std::to_string(count_entries("/proc/self/task"));
    put("threads.txt", threads.data(), threads.size());
    return 0;
}
