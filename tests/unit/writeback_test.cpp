// Syncing a file beside its writer: what was written is on the disk once the
// thread is done, the writer's file and position are left as they were, the
// writer may close its file at once, and the thread keeps no descriptor.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/writeback.h"
#include "scratch_dir.h"

using namespace korvel;

namespace {

// The page cache's count of dirty and under-write pages of a file, from the
// system's cachestat call (number 451 on every architecture that has it);
// -1 where the system lacks it.
long pages_not_on_disk(int fd) {
    struct {
        uint64_t off, len;
    } range = {0, 0};
    struct {
        uint64_t cache, dirty, writeback, evicted, recently_evicted;
    } stat = {};
    if (syscall(451, fd, &range, &stat, 0) != 0) return -1;
    return (long)(stat.dirty + stat.writeback);
}

int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

TEST(Writeback, WhatWasWrittenGoesToTheDiskBesideTheWriter) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("writeback-beside"));
    std::vector<uint8_t> data(3 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + i / 4096);
    int before = open_descriptors();
    int fd = open("w.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(file_write_all(fd, data.data(), data.size()));
    long dirty = pages_not_on_disk(fd);
    EXPECT_EQ(writeback_more(fd, (int64_t)data.size()), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)data.size()) << "the writer's position is its own";
    ASSERT_EQ(writeback_settle(), 1);
    if (dirty > 0) {
        EXPECT_EQ(pages_not_on_disk(fd), 0) << "synced by the thread, not by this test";
    }
    // Handed over and closed at once: the thread syncs its own descriptor.
    ASSERT_TRUE(file_write_all(fd, data.data(), data.size()));
    EXPECT_EQ(writeback_more(fd, (int64_t)data.size()), 1);
    close(fd);
    ASSERT_EQ(writeback_settle(), 1);
    EXPECT_EQ(open_descriptors(), before) << "the thread keeps no descriptor once it is done";
    fd = open("w.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> back(2 * data.size() + 1);
    size_t got = 0;
    ssize_t r;
    while ((r = read(fd, back.data() + got, back.size() - got)) > 0) got += (size_t)r;
    close(fd);
    ASSERT_EQ(got, 2 * data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + (long)data.size()));
    // A descriptor that is not open is not handed over, and says why.
    errno = 0;
    EXPECT_EQ(writeback_more(fd, 1 << 20), 0);
    EXPECT_EQ(errno, EBADF);
    dir.leave();
}

// A folder handed over takes what its files have written to the disk at
// once, as its own sync before its rename will: files already closed
// included, which a sync of each file could no longer reach.
TEST(Writeback, AFolderHandedOverTakesItsFilesToTheDisk) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("writeback-folder"));
    ASSERT_EQ(mkdir("tree", 0700), 0);
    std::vector<uint8_t> data(1 << 20, 0x5a);
    int before = open_descriptors();
    for (const char* name : {"tree/a.bin", "tree/b.bin"}) {
        int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(file_write_all(fd, data.data(), data.size()));
        close(fd);
    }
    int probe = open("tree/b.bin", O_RDONLY);
    ASSERT_GE(probe, 0);
    long dirty = pages_not_on_disk(probe);
    int folder = open("tree", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(writeback_more(folder, 0), 1);
    close(folder);
    ASSERT_EQ(writeback_settle(), 1);
    if (dirty > 0) {
        EXPECT_EQ(pages_not_on_disk(probe), 0) << "the closed file went to the disk with its folder";
    }
    close(probe);
    EXPECT_EQ(open_descriptors(), before);
    dir.leave();
}

// Files handed over one after another, each closed at once as a folder's
// files are, are all synced, and more of them than the thread holds waiting
// leave it no descriptor either.
TEST(Writeback, EachFileHandedOverIsSyncedInTurn) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("writeback-files"));
    std::vector<uint8_t> data(1 << 20, 0x5A);
    int before = open_descriptors();
    std::vector<long> dirty;
    const int files = 20;
    for (int i = 0; i < files; i++) {
        std::string name = "f" + std::to_string(i);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(file_write_all(fd, data.data(), data.size()));
        dirty.push_back(pages_not_on_disk(fd));
        EXPECT_EQ(writeback_more(fd, (int64_t)data.size()), 1);
        close(fd);
    }
    ASSERT_EQ(writeback_settle(), 1);
    EXPECT_EQ(open_descriptors(), before);
    // The last ones surely waited in the queue rather than being dropped.
    for (int i = files - 8; i < files; i++) {
        if (dirty[(size_t)i] <= 0) continue;
        std::string name = "f" + std::to_string(i);
        int fd = open(name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pages_not_on_disk(fd), 0) << name;
        close(fd);
    }
    dir.leave();
}

}  // namespace
