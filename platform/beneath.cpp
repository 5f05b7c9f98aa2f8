// Opening and making paths beneath a directory held open, never through a
// symbolic link: what a received folder's files are created with. The
// kernel's openat2 does it in one call; an older kernel (ENOSYS), or one
// whose filter refuses the call (EPERM), gets the same rules one component
// at a time.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/files.h"

namespace korvel {

int beneath_walk_only;

static int open_by_walk(int dir, const char* path, int flags, int mode) {
    std::string rest = path;
    int at = dir;
    for (;;) {
        size_t slash = rest.find('/');
        std::string part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            if (at != dir) close(at);
            errno = part == ".." ? EXDEV : ENOENT;
            return -1;
        }
        int last = slash == std::string::npos;
        int fd;
        do {
            fd = last ? openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                      : openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        int saved = errno;
        if (at != dir) close(at);
        errno = saved;
        if (fd < 0 || last) return fd;
        at = fd;
        rest = rest.substr(slash + 1);
    }
}

// A link where a folder is wanted fails with ENOTDIR; it is said as the
// link it is (ELOOP), found by looking at each leading part of the path in
// turn, each looked at only once the parts before it are real folders.
static int link_on_the_way(int dir, const char* path) {
    std::string p = path;
    for (size_t end = 0; end != std::string::npos;) {
        end = p.find('/', end + 1);
        struct stat st;
        if (fstatat(dir, p.substr(0, end).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
        if (S_ISLNK(st.st_mode)) return 1;
        if (!S_ISDIR(st.st_mode)) return 0;
    }
    return 0;
}

static int open_beneath(int dir, const char* path, int flags, int mode) {
    if (!beneath_walk_only) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = (uint64_t)(flags | O_NOFOLLOW | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? (uint64_t)mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd;
        do {
            fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return (int)fd;
    }
    return open_by_walk(dir, path, flags, mode);
}

int file_open_beneath(int dir, const char* path, int flags, int mode) {
    int fd = open_beneath(dir, path, flags, mode);
    if (fd < 0 && errno == ENOTDIR && link_on_the_way(dir, path)) errno = ELOOP;
    return fd;
}

// The folder that holds the last component of `path`, beneath `dir` (`dir`
// itself for a bare name, which is not to be closed), and that component.
static int parent_beneath(int dir, const char* path, const char** last) {
    const char* slash = strrchr(path, '/');
    *last = slash ? slash + 1 : path;
    if (!slash) return dir;
    std::string parent(path, (size_t)(slash - path));
    return file_open_beneath(dir, parent.c_str(), O_PATH | O_DIRECTORY, 0);
}

static int close_parent(int at, int dir) {
    int saved = errno;
    if (at != dir) close(at);
    errno = saved;
    return 1;
}

int dir_make_beneath(int dir, const char* path, int mode) {
    const char* last;
    int at = parent_beneath(dir, path, &last);
    if (at < 0) return 0;
    int made = mkdirat(at, last, (mode_t)mode) == 0;
    close_parent(at, dir);
    return made;
}

int link_make_beneath(int dir, const char* path, const char* target, size_t target_len) {
    std::string t(target, target_len);
    if (t.size() != strlen(t.c_str())) {
        errno = EINVAL;  // a 0 inside: not a target the system can hold
        return 0;
    }
    const char* last;
    int at = parent_beneath(dir, path, &last);
    if (at < 0) return 0;
    int made = symlinkat(t.c_str(), at, last) == 0;
    close_parent(at, dir);
    return made;
}

long link_read_beneath(int dir, const char* path, char* out, size_t cap) {
    const char* last;
    int at = parent_beneath(dir, path, &last);
    if (at < 0) return -1;
    ssize_t n = readlinkat(at, last, out, cap);
    close_parent(at, dir);
    if (n >= 0 && (size_t)n < cap) out[n] = 0;
    return (long)n;
}

// The times a received entry is given: its sender's modification time; the
// access time is the receiver's own.
static void modified_only(struct timespec times[2], int64_t mtime_s, int32_t mtime_ns) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)mtime_s;
    times[1].tv_nsec = mtime_ns;
}

int link_keep_time_beneath(int dir, const char* path, int64_t mtime_s, int32_t mtime_ns) {
    const char* last;
    int at = parent_beneath(dir, path, &last);
    if (at < 0) return 0;
    struct timespec times[2];
    modified_only(times, mtime_s, mtime_ns);
    int timed = utimensat(at, last, times, AT_SYMLINK_NOFOLLOW) == 0;
    close_parent(at, dir);
    return timed;
}

static int info_of(const struct stat& st, FileInfo* info) {
    info->kind = S_ISREG(st.st_mode)   ? KIND_REGULAR
                 : S_ISDIR(st.st_mode) ? KIND_DIRECTORY
                 : S_ISLNK(st.st_mode) ? KIND_LINK
                                       : KIND_OTHER;
    info->size = (int64_t)st.st_size;
    info->mode = (int32_t)(st.st_mode & 07777);
    info->mtime_s = (int64_t)st.st_mtim.tv_sec;
    info->mtime_ns = (int32_t)st.st_mtim.tv_nsec;
    info->device = (uint64_t)st.st_dev;
    info->inode = (uint64_t)st.st_ino;
    return 1;
}

int file_info_at(int dir, const char* name, FileInfo* info) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return info_of(st, info);
}

int file_info_fd(int fd, FileInfo* info) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return info_of(st, info);
}

int dir_list_fd(int dir, std::vector<std::string>* names) {
    names->clear();
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    errno = 0;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
        errno = 0;
    }
    int failed = errno != 0;
    closedir(d);
    std::sort(names->begin(), names->end());
    return !failed;
}

// The umask is read once: setting it back and forth while files are created
// would race nothing here (one thread creates files), but once is enough.
static mode_t creation_mask() {
    static int read_once;
    static mode_t mask;
    if (!read_once) {
        mask = umask(077);
        umask(mask);
        read_once = 1;
    }
    return mask;
}

int file_keep_mode_time(int fd, int mode, int64_t mtime_s, int32_t mtime_ns) {
    struct timespec times[2];
    modified_only(times, mtime_s, mtime_ns);
    int timed = futimens(fd, times) == 0;
    int saved = errno;
    int moded = file_give_mode(fd, mode);
    if (!timed) errno = saved;
    return timed && moded;
}

int file_give_mode(int fd, int mode) { return fchmod(fd, (mode_t)mode & 0777 & ~creation_mask()) == 0; }

int file_keep_time(int fd, int64_t mtime_s, int32_t mtime_ns) {
    struct timespec times[2];
    modified_only(times, mtime_s, mtime_ns);
    return futimens(fd, times) == 0;
}

int file_mine_fd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_uid == geteuid();
}

int dir_hold_again(int dir) { return fcntl(dir, F_DUPFD_CLOEXEC, 0); }

}  // namespace korvel
