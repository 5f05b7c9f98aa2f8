// The DOS directory search over readdir and stat. find_first reads and sorts
// the names once; find_next stats them one at a time, so a caller that stops
// early never pays for the rest. Only directories and regular files match: a
// FIFO or a device would hang a send.
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace korvel {

static std::vector<std::string> search_names;
static size_t search_at;
static int search_mask;
static std::string search_pattern;

int dos_date_time(int64_t unix_time, uint16_t* date, uint16_t* time) {
    time_t t = (time_t)unix_time;
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        *date = (1 << 5) | 1;  // 1980-01-01, the first day DOS can say
        *time = 0;
        return 1;
    }
    if (tm.tm_year > 207) {
        *date = (uint16_t)((127 << 9) | (12 << 5) | 31);
        *time = (uint16_t)((23 << 11) | (59 << 5) | 29);
        return 1;
    }
    *date = (uint16_t)(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *time = (uint16_t)((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return 1;
}

static int name_rank(const std::string& n) { return n == "." ? 0 : n == ".." ? 1 : 2; }

static int matches(const std::string& name) {
    if (search_pattern == "*.*" || search_pattern == "*") return 1;
    return fnmatch(search_pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

static int describe(const std::string& name, FindData* found) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return 0;
    int attrib;
    if (S_ISDIR(st.st_mode))
        attrib = ATTR_DIRECTORY;
    else if (S_ISREG(st.st_mode))
        attrib = ATTR_ARCHIVE;
    else
        return 0;
    int dots = name == "." || name == "..";
    if (name[0] == '.' && !dots) attrib |= ATTR_HIDDEN;
    if (!dots && access(name.c_str(), W_OK) != 0) attrib |= ATTR_READONLY;
    if (attrib & (ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY) & ~search_mask) return 0;
    if (name.size() >= sizeof found->name) return 0;
    memcpy(found->name, name.c_str(), name.size() + 1);
    found->size = S_ISDIR(st.st_mode) ? 0 : (int64_t)st.st_size;
    found->attrib = (uint8_t)attrib;
    dos_date_time((int64_t)st.st_mtime, &found->date, &found->time);
    return 1;
}

int find_first(const char* pattern, int attrib_mask, FindData* found) {
    search_names.clear();
    search_at = 0;
    search_mask = attrib_mask;
    search_pattern = pattern;
    DIR* d = opendir(".");
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (matches(e->d_name)) search_names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(search_names.begin(), search_names.end(),
              [](const std::string& a, const std::string& b) {
                  int ra = name_rank(a), rb = name_rank(b);
                  return ra != rb ? ra < rb : a < b;
              });
    return find_next(found);
}

int find_next(FindData* found) {
    while (search_at < search_names.size()) {
        if (describe(search_names[search_at++], found)) return 1;
    }
    search_names.clear();
    search_names.shrink_to_fit();
    return 0;
}

// Where the current directory was last seen, so that the way up from it is
// known once it has been removed.
static std::string known_dir;

static int remember_current() {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) known_dir = buf;
    return 1;
}

int dir_current(char* buf, size_t size) {
    if (getcwd(buf, size)) {
        known_dir = buf;
        return 1;
    }
    if (size > 0) buf[0] = 0;
    return 0;
}

int dir_change(const char* path) {
    if (chdir(path) != 0) return 0;
    return remember_current();
}

static int is_removed(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && st.st_nlink == 0;
}

// A removed directory keeps its inode while it is open or current, with no
// links left; its path is found again by climbing the one last seen.
int dir_leave_removed() {
    if (!is_removed(".")) {
        remember_current();
        return 0;
    }
    std::string path = known_dir;
    while (path.size() > 1 && path[0] == '/') {
        size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
        if (chdir(path.c_str()) == 0 && !is_removed(".")) {
            known_dir = path;
            return 1;
        }
    }
    return 0;
}

// The file being sent is read a large piece at a time: one read for many
// blocks. Only one file is read this way at once; what was read ahead of the
// blocks taken is dropped when the file is closed or another is read.
// 64 KiB, half the kernel's default readahead window (128 KiB): reads as
// large as the window cost the sending station 5-9% of its time in the
// kernel's scan of the page cache for readahead; at half the window that
// cost is gone.
static struct {
    int fd = -1;
    size_t at, end;
    unsigned char data[64 * 1024];
} ahead;

static int forget_ahead(int fd) {
    if (ahead.fd == fd) ahead.fd = -1;
    return 1;
}

int file_open_read(const char* name, int64_t* size) {
    // Non-blocking for the open only, so a FIFO put in a file's place
    // cannot hang the station before it is seen for what it is.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return FILE_NOT_REGULAR;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *size = (int64_t)st.st_size;
    forget_ahead(fd);  // a descriptor closed without file_close may come again
    return fd;
}

long file_read_all(int fd, void* buf, size_t n) {
    if (ahead.fd != fd) {
        ahead.fd = fd;
        ahead.at = ahead.end = 0;
    }
    size_t done = 0;
    while (done < n) {
        if (ahead.at < ahead.end) {
            size_t take = ahead.end - ahead.at < n - done ? ahead.end - ahead.at : n - done;
            memcpy((char*)buf + done, ahead.data + ahead.at, take);
            ahead.at += take;
            done += take;
            continue;
        }
        ssize_t got = read(fd, ahead.data, sizeof ahead.data);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        ahead.at = 0;
        ahead.end = (size_t)got;
    }
    return (long)done;
}

int file_write_all(int fd, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t put = write(fd, (const char*)buf + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return 0;
        if (put == 0) {
            errno = ENOSPC;
            return 0;
        }
        done += (size_t)put;
    }
    return 1;
}

// A close that is interrupted has still released the descriptor on Linux,
// so it is not retried; an error it reports means data may not have reached the disk.
int file_close(int fd) {
    forget_ahead(fd);
    return close(fd) == 0 || errno == EINTR;
}

int dir_open_current() { return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }

int dir_removed(int dir) {
    struct stat st;
    return fstat(dir, &st) == 0 && st.st_nlink == 0;
}

// Blocks come far faster than anyone removes a directory: a look every few
// milliseconds is as good as one per block, and costs no system call between.
int dir_removed_lately(int dir) {
    static long long last_look_ms = -DIR_LOOK_MS;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // a few ms early or late do not matter here
    long long now = (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    if (now - last_look_ms < DIR_LOOK_MS) return 0;
    last_look_ms = now;
    return dir_removed(dir);
}

int file_create_at(int dir, const char* name) {
    int fd;
    do {
        // Private while it arrives: it takes its final bits only when whole.
        fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);  // a file system without locks still takes the file
    return fd;
}

int file_same_at(int fd, int dir, const char* name) {
    struct stat open_st, named_st;
    if (fstat(fd, &open_st) != 0 || fstatat(dir, name, &named_st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
}

int file_unlink_at(int dir, const char* name) { return unlinkat(dir, name, 0) == 0; }

// In a directory that others may write, anyone can leave something under a
// temporary name; only what this user made, that shares its bytes with no
// other name and that nobody else may write, is this station's to go on with.
static int own_stat(const struct stat& st) {
    if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return 0;
    if (S_ISDIR(st.st_mode)) return 1;
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

int file_own_fd(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && own_stat(st);
}

int file_private(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
}

static int id_of(const struct stat& st, FileId* id) {
    id->dev = (uint64_t)st.st_dev;
    id->ino = (uint64_t)st.st_ino;
    id->size = (int64_t)st.st_size;
    id->mtime_s = (int64_t)st.st_mtim.tv_sec;
    id->mtime_ns = (int32_t)st.st_mtim.tv_nsec;
    return 1;
}

int file_id_fd(int fd, FileId* id) {
    struct stat st;
    return fstat(fd, &st) == 0 && id_of(st, id);
}

int file_id_at(int dir, const char* path, FileId* id) {
    struct stat st;
    return fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && id_of(st, id);
}

int file_same_id(const FileId& a, const FileId& b) { return a.dev == b.dev && a.ino == b.ino && a.ino != 0; }

int file_unchanged(const FileId& a, const FileId& b) {
    return file_same_id(a, b) && a.size == b.size && a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns;
}

static int is_leftover(const char* name, const char* stem) {
    size_t len = strlen(stem);
    if (strncmp(name, stem, len) != 0) return 0;
    const char* rest = name + len;
    if (*rest == 0) return 1;
    if (*rest++ != '.' || *rest == 0) return 0;
    for (; *rest; rest++)
        if (*rest < '0' || *rest > '9') return 0;
    return 1;
}

// Opened without following a link and checked to be the file still under
// that name before it goes.
static int remove_leftover(int dir, const char* name) {
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    int removable = fstat(fd, &st) == 0 && own_stat(st) && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                    file_same_at(fd, dir, name);
    int removed = removable && unlinkat(dir, name, 0) == 0;
    close(fd);
    return removed;
}

int file_remove_leftovers(int dir, const char* stem) {
    std::vector<std::string> names;
    dir_list_fd(dir, &names);  // a listing cut short removes what it found
    int removed = 0;
    for (const std::string& n : names)
        if (is_leftover(n.c_str(), stem)) removed += remove_leftover(dir, n.c_str());
    return removed;
}

// A file system that cannot rename without replacing gets a hard link and an
// unlink instead, which fails the same way when `to` exists.
int file_rename_new_at(int dir, const char* from, const char* to) {
    if (renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 1;
    if (errno != EINVAL && errno != ENOSYS) return 0;
    if (linkat(dir, from, dir, to, 0) != 0) return 0;
    unlinkat(dir, from, 0);
    return 1;
}

static const char SOURCE_MARK[] = "user.korvel.source";
enum { MARK_BYTES = 20 };

static int mark_bytes(unsigned char* b, int64_t size, int64_t mtime_s, int32_t mtime_ns) {
    for (int i = 0; i < 8; i++) b[i] = (unsigned char)((uint64_t)size >> (8 * i));
    for (int i = 0; i < 8; i++) b[8 + i] = (unsigned char)((uint64_t)mtime_s >> (8 * i));
    for (int i = 0; i < 4; i++) b[16 + i] = (unsigned char)((uint32_t)mtime_ns >> (8 * i));
    return 1;
}

int file_mark_source(int fd, int64_t size, int64_t mtime_s, int32_t mtime_ns) {
    unsigned char b[MARK_BYTES];
    mark_bytes(b, size, mtime_s, mtime_ns);
    return fsetxattr(fd, SOURCE_MARK, b, sizeof b, 0) == 0;
}

int file_marked_source(int fd, int64_t size, int64_t mtime_s, int32_t mtime_ns) {
    unsigned char want[MARK_BYTES], got[MARK_BYTES + 1];
    mark_bytes(want, size, mtime_s, mtime_ns);
    ssize_t n = fgetxattr(fd, SOURCE_MARK, got, sizeof got);
    return n == MARK_BYTES && memcmp(want, got, MARK_BYTES) == 0;
}

int file_has_mark(int fd) { return fgetxattr(fd, SOURCE_MARK, nullptr, 0) >= 0; }

int file_unmark(int fd) { return fremovexattr(fd, SOURCE_MARK) == 0 || errno == ENODATA || errno == ENOTSUP; }

// Each name is judged on the file it opened as, never on the name, so that
// a swap between the look and the use cannot win.
int file_find_part(int dir, const char* stem, int64_t size, int64_t mtime_s, int32_t mtime_ns, char* name,
                   size_t cap, std::vector<std::string>* foreign) {
    std::vector<std::string> names;
    if (!dir_list_fd(dir, &names)) return -1;
    for (const std::string& n : names) {
        if (!is_leftover(n.c_str(), stem) || n.size() >= cap) continue;
        int fd = openat(dir, n.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP && foreign) foreign->push_back(n);  // a link is never a part
            continue;
        }
        struct stat st;
        int got = fstat(fd, &st) == 0;
        if (got && S_ISREG(st.st_mode) && !own_stat(st)) {
            if (foreign) foreign->push_back(n);
        } else if (got && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                   file_marked_source(fd, size, mtime_s, mtime_ns) && file_same_at(fd, dir, n.c_str())) {
            snprintf(name, cap, "%s", n.c_str());
            fchmod(fd, 0600);  // a part an older station left readable is private from here on
            return fd;
        }
        close(fd);
    }
    return -1;
}

int dir_find_own_part(int dir, const char* stem, char* name, size_t cap) {
    std::vector<std::string> names;
    if (!dir_list_fd(dir, &names)) return -1;
    for (const std::string& n : names) {
        if (n == stem || !is_leftover(n.c_str(), stem) || n.size() >= cap) continue;
        int fd = openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (file_own_fd(fd) && file_same_at(fd, dir, n.c_str())) {
            snprintf(name, cap, "%s", n.c_str());
            return fd;
        }
        close(fd);
    }
    return -1;
}

int file_size_fd(int fd, int64_t* size) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    *size = (int64_t)st.st_size;
    return 1;
}

int file_cut(int fd, int64_t length) {
    return ftruncate(fd, (off_t)length) == 0 && lseek(fd, (off_t)length, SEEK_SET) == (off_t)length;
}

int file_sync(int fd) { return fsync(fd) == 0; }

int file_system_sync(int fd) { return syncfs(fd) == 0; }

// Write-back started and never waited for: neither flag that waits is given,
// so the call only queues the pages and returns at once.
int file_start_writeback(int fd, int64_t span) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return 0;
    off_t from = at > (off_t)span ? at - (off_t)span : 0;
    return sync_file_range(fd, from, at - from, SYNC_FILE_RANGE_WRITE) == 0 || errno == ENOSYS || errno == ESPIPE;
}

int file_read_from(int fd, int64_t at) {
    forget_ahead(fd);
    return lseek(fd, (off_t)at, SEEK_SET) == (off_t)at;
}

int file_find_data(int fd, int64_t at, int64_t* data, int64_t* hole) {
    off_t d = lseek(fd, (off_t)at, SEEK_DATA);
    if (d < 0 && errno == EINVAL) {
        // Holes unknown here: all of it is data.
        *data = at;
        *hole = INT64_MAX;
        return 1;
    }
    if (d < 0 && errno != ENXIO) return 0;
    off_t h = d < 0 ? -1 : lseek(fd, d, SEEK_HOLE);
    if (h < 0 && errno != ENXIO) return 0;
    if (h >= 0) {
        *data = (int64_t)d;
        *hole = (int64_t)h;
        return 1;
    }
    // Nothing but a hole from `at` (or from the data found, which went since): the file's end.
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    *data = *hole = (int64_t)st.st_size;
    return 1;
}

// The zeros written where a hole cannot be left: a file system that refuses
// to lengthen a file by truncating it.
static int write_zeros(int fd, int64_t at, int64_t length) {
    static const unsigned char zeros[64 * 1024] = {};
    if (lseek(fd, (off_t)at, SEEK_SET) != (off_t)at) return 0;
    while (length > 0) {
        size_t n = length < (int64_t)sizeof zeros ? (size_t)length : sizeof zeros;
        if (!file_write_all(fd, zeros, n)) return 0;
        length -= (int64_t)n;
    }
    return 1;
}

// What a file system that cannot truncate says (FAT through FUSE, say).
static int cannot_truncate(int e) { return e == EPERM || e == EINVAL || e == EOPNOTSUPP || e == ENOSYS; }

int file_leave_hole(int fd, int64_t at, int64_t length) {
    off_t end = (off_t)(at + length);
    if (ftruncate(fd, (off_t)at) != 0 || ftruncate(fd, end) != 0)
        return cannot_truncate(errno) && write_zeros(fd, at, length);
    return lseek(fd, end, SEEK_SET) == end;
}

static int in_group(gid_t gid) {
    if (gid == getegid()) return 1;
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; i++)
        if (groups[i] == gid) return 1;
    return 0;
}

static int mode_writable(const struct stat& st) {
    mode_t bit = st.st_uid == geteuid() ? S_IWUSR : in_group(st.st_gid) ? S_IWGRP : S_IWOTH;
    return (st.st_mode & bit) != 0;
}

int file_kind_at(int dir, const char* name, int* writable) {
    struct stat st;
    *writable = 0;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? KIND_NONE : -1;
    if (S_ISLNK(st.st_mode)) return KIND_LINK;
    if (S_ISDIR(st.st_mode)) return KIND_DIRECTORY;
    if (!S_ISREG(st.st_mode)) return KIND_OTHER;
    *writable = mode_writable(st);
    return KIND_REGULAR;
}

// Judged on the file opened (a link opens as itself), which must still be
// the one under the name when it goes.
int file_remove_writable_at(int dir, const char* name) {
    int fd = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st;
    int e = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (S_ISDIR(st.st_mode))
        e = EISDIR;
    else if (!S_ISREG(st.st_mode))
        e = EEXIST;
    else if (!mode_writable(st))
        e = EACCES;
    else {
        errno = 0;
        if (!file_same_at(fd, dir, name))
            e = errno == ENOENT ? 0 : EEXIST;  // gone, or something else took the name
        else if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            e = errno;
    }
    close(fd);
    errno = e;
    return e == 0;
}

}  // namespace korvel
