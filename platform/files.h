// File services in the DOS manner over POSIX: the directory search (readdir
// and stat, "." and ".." first, then the other names in byte order), the
// current directory, and the file calls of a transfer: opening regular files
// only, whole reads and writes that finish short transfers, and the calls of
// a received file, made relative to a directory held open so that the file
// completes where it began whatever directory the user moves to: exclusive
// creation that never follows a link, rename and unlink. A call that fails
// leaves errno saying why.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

enum {
    ATTR_READONLY = 0x01,   // the user cannot write it
    ATTR_HIDDEN = 0x02,     // the name starts with a dot
    ATTR_SYSTEM = 0x04,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,    // a regular file
};

struct FindData {
    char name[256];
    int64_t size;
    uint16_t date;  // DOS packed date of the last write
    uint16_t time;  // DOS packed time of the last write
    uint8_t attrib;
};

int find_first(const char* pattern, int attrib_mask, FindData* found);  // 1 on a match
int find_next(FindData* found);                                          // 1 on a match
int dos_date_time(int64_t unix_time, uint16_t* date, uint16_t* time);

int dir_current(char* buf, size_t size);  // 1 when the whole path fits
int dir_change(const char* path);         // 1 on success
// When the current directory has been removed, changes to the nearest
// directory above it that still exists; 1 when it did.
int dir_leave_removed();

enum { FILE_NOT_REGULAR = -2 };

// A regular file opened for reading, its size through `size`; -1 when it
// cannot be opened, FILE_NOT_REGULAR for anything else (never waits on a FIFO).
int file_open_read(const char* name, int64_t* size);
// Bytes read, short only at the end; -1 on error. It reads ahead, so read a
// file only through this from its open to its file_close.
long file_read_all(int fd, void* buf, size_t n);
int file_write_all(int fd, const void* buf, size_t n);  // 1 when all of it is written
int file_close(int fd);                                  // 1 when the close reports no error

// The current directory held open (even one the user may not read); -1 on failure.
int dir_open_current();
int dir_removed(int dir);  // 1 when the directory held open has been removed
// The same, looked at only when DIR_LOOK_MS have passed since the last look; 0 between.
int dir_removed_lately(int dir);
enum { DIR_LOOK_MS = 20 };
// A new file in `dir`, only if nothing of that name exists (a link included),
// readable and writable by this user alone (0600) until it is given its
// final bits; -1 else. It stays locked while it is open, so that file_remove_leftovers
// run by another transfer leaves it alone.
int file_create_at(int dir, const char* name);
// Removes from `dir` the files named `stem` or `stem.N` (N decimal digits)
// that are regular files of this user's own (file_own_fd) that no open
// transfer holds, never through a link; the count removed.
int file_remove_leftovers(int dir, const char* stem);
// 1 when `name` in `dir` is the very file open as `fd`, not a link to it or another file.
int file_same_at(int fd, int dir, const char* name);
// 1 on success; fails with EEXIST when anything of the name `to` exists.
int file_rename_new_at(int dir, const char* from, const char* to);

// ---- what a broken copy leaves, and the disk ----------------------------
// An unfinished file carries what identifies its source (size and
// modification time) in a user extended attribute, so that its bytes stay
// the file's first bytes and nothing beside it needs a name or a clean-up.
// 1 when it was set (a file system without user attributes: 0).
int file_mark_source(int fd, int64_t size, int64_t mtime_s, int32_t mtime_ns);
int file_marked_source(int fd, int64_t size, int64_t mtime_s, int32_t mtime_ns);  // 1 when it carries that one
int file_has_mark(int fd);    // 1 when it carries one at all
int file_unmark(int fd);      // the mark removed; 1 when none is left
// A leftover `stem` or `stem.N` in `dir` that is this user's own
// (file_own_fd), carries the mark of this source and that no transfer holds,
// opened for writing, locked as file_create_at's files are and made private
// (0600); its name in `name`. -1 when there is none. The names of leftovers
// that are not this user's own (or are links) go into `foreign`, if given:
// they are left as they are.
int file_find_part(int dir, const char* stem, int64_t size, int64_t mtime_s, int32_t mtime_ns, char* name,
                   size_t cap, std::vector<std::string>* foreign);
// A folder `stem.N` (N decimal digits; not `stem` itself) in `dir` that is
// this user's own, opened; its name in `name`. -1 when there is none.
int dir_find_own_part(int dir, const char* stem, char* name, size_t cap);
// 1 when the open `fd` may be taken up as this station's unfinished copy: a
// regular file or folder this user owns that no group or other user may
// write, and for a file, one with a single link (no other name shares its
// bytes). Judged on the descriptor, so that a name swapped since cannot win.
int file_own_fd(int fd);
int file_private(int fd);  // the open file 0600, the open folder 0700; 1 on success
// Which file a name or descriptor is (its device and inode), and its size
// and modification time then: an inode freed and used again for another
// file is told apart by those.
struct FileId {
    uint64_t dev, ino;
    int64_t size, mtime_s;
    int32_t mtime_ns;
};
int file_id_fd(int fd, FileId* id);                     // 1 on success
int file_id_at(int dir, const char* path, FileId* id);  // the last component never followed; 1 on success
int file_same_id(const FileId& a, const FileId& b);     // 1 when both name one file
int file_unchanged(const FileId& a, const FileId& b);   // and it has the same size and time
int file_size_fd(int fd, int64_t* size);     // 1 on success
int file_cut(int fd, int64_t length);        // the file is `length` bytes and written from there on; 1 on success
int file_sync(int fd);                       // its data on the disk; 1 on success
// The disk starts taking the `span` bytes just written before the file's
// position, without waiting for them, so that a later file_sync waits only
// for what came after. 1 when it was started (or the system cannot; nothing
// is lost then but the head start).
int file_start_writeback(int fd, int64_t span);
int file_system_sync(int fd);                // everything of the file system that holds fd on the disk
// The file being sent read from `at` on by file_read_all; 1 on success.
int file_read_from(int fd, int64_t at);
// Where the file's data lies from `at` on, as its file system keeps it:
// `*data`, the first byte of data at or after `at`, and `*hole`, the first
// byte of the hole after it (the file's end at the latest); both the file's
// size when only a hole follows `at`, or `at` is past the end. A file system
// that cannot say has no holes: its data runs to the end. It moves the file's
// offset, so the sender reads on from file_read_from. 1 on success.
int file_find_data(int fd, int64_t at, int64_t* data, int64_t* hole);
// Bytes [at, at + length) of a file being written read as zeros, unwritten
// where its file system keeps holes (written as zeros where it does not),
// and the file is written on from there. Whatever it held from `at` on is
// gone: it is written in order. 1 on success.
int file_leave_hole(int fd, int64_t at, int64_t length);

enum { KIND_NONE, KIND_REGULAR, KIND_DIRECTORY, KIND_LINK, KIND_OTHER };
// What `name` in `dir` is, never looking through a link; -1 when that cannot
// be found out. `writable` says whether the mode bits give the user this
// program runs as a write bit, judged by the bits alone even for root.
int file_kind_at(int dir, const char* name, int* writable);
int file_unlink_at(int dir, const char* name);                  // 1 on success
// Removes `name` from `dir` only when it is a regular file that the mode bits
// let the user write, never through a link; 1 when nothing of that name is
// left, else 0 with errno saying why (EACCES for a write-protected file).
int file_remove_writable_at(int dir, const char* name);

// ---- paths beneath a directory (platform/beneath.cpp) ----------------------
// `path` has components between '/'. Nothing is reached through a symbolic
// link or above `dir`: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS
// where the kernel has it, else one component at a time, each opened with
// O_NOFOLLOW (and O_DIRECTORY but the last). A link on the way fails with
// ELOOP, a ".." with EXDEV.

// open(2)'s flags and mode, O_NOFOLLOW and O_CLOEXEC added; -1 on failure.
int file_open_beneath(int dir, const char* path, int flags, int mode);
// A new folder at `path` (its parent there already); 1 on success.
int dir_make_beneath(int dir, const char* path, int mode);
// A symbolic link at `path` (its parent there already) holding `target` as
// it came, never looked through; 1 on success (EEXIST when anything of the
// name is there).
int link_make_beneath(int dir, const char* path, const char* target, size_t target_len);
// The target of the link at `path` into `out` (`cap` bytes, ended by a 0
// when it fits); its length, or -1 (EINVAL when it is not a link).
long link_read_beneath(int dir, const char* path, char* out, size_t cap);
// The link's own modification time, the link never followed; 1 when it took.
int link_keep_time_beneath(int dir, const char* path, int64_t mtime_s, int32_t mtime_ns);
// Gives the open file or folder `fd` the permission bits `mode` as far as the
// umask allows, never setuid, setgid or sticky, and the modification time
// (seconds and nanoseconds since 1970); 1 when both took.
int file_keep_mode_time(int fd, int mode, int64_t mtime_s, int32_t mtime_ns);
int file_give_mode(int fd, int mode);  // only the bits, as far as the umask allows; 1 on success
int file_keep_time(int fd, int64_t mtime_s, int32_t mtime_ns);  // the modification time alone; 1 on success
int file_mine_fd(int fd);   // 1 when the open `fd` is owned by the user this program runs as
int dir_hold_again(int dir);  // the folder `dir` held open once more (closed on its own); -1 on failure
struct FileInfo {
    int kind;  // KIND_*
    int64_t size;
    int32_t mode;  // permission bits
    int64_t mtime_s;
    int32_t mtime_ns;
    uint64_t device, inode;  // which file it is: a name replaced by a rename names another
};
// What `name` in `dir` is, never looking through a link; 1 when it could be
// found out. With fd >= 0 (name ignored), what the open `fd` is.
int file_info_at(int dir, const char* name, FileInfo* info);
int file_info_fd(int fd, FileInfo* info);
// The names in the open folder `dir`, "." and ".." left out, in byte order; 1 on success.
int dir_list_fd(int dir, std::vector<std::string>* names);
// 1 makes the calls above walk one component at a time, as on a kernel
// without openat2, so that both ways can be tested on one machine.
extern int beneath_walk_only;

}  // namespace korvel
