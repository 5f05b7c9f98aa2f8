// Paths opened and made beneath a directory: never through a symbolic link,
// never above it, the same with the kernel's one call and component by
// component.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "scratch_dir.h"

using namespace korvel;

namespace {

// Exercises file_open_beneath and dir_make_beneath against a small tree holding real folders, a
// link to a sibling and a link that leads out. The fixture builds that tree in a scratch directory
// and opens "in" as the descriptor both calls start from. Each test runs once with
// beneath_walk_only at 0 and once at 1, with the same expectations. Results are checked twice: by
// the return value, and by looking for the entry on disk through lstat, which counts a link itself
// as present even when its target is missing.
int exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class Beneath : public ::testing::TestWithParam<int> {
protected:
    ScratchDir scratch;
    int dir = -1;
    std::string outside;
    void SetUp() override {
        // This is a global, so it has to be set before the first call under test and put back in
        // TearDown.
        beneath_walk_only = GetParam();
        ASSERT_TRUE(scratch.enter("beneath"));
        outside = scratch.dir + "/outside";
        ASSERT_EQ(mkdir("outside", 0700), 0);
        ASSERT_EQ(mkdir("in", 0700), 0);
        ASSERT_EQ(mkdir("in/real", 0700), 0);
        ASSERT_EQ(symlink("real", "in/link"), 0);
        ASSERT_EQ(symlink(outside.c_str(), "in/out"), 0);
        ASSERT_EQ(symlink("real/f0", "in/real/lf"), 0);
        dir = open("in", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when dir may still be -1.
        if (dir >= 0) close(dir);
        beneath_walk_only = 0;
        scratch.leave();
    }
};

struct OpenCase {
    const char* path;
    int flags;
    int err;  // 0: opens; else the errno (-1: any failure)
    const char* made;  // what must exist afterwards, relative to the scratch dir, or null
    const char* not_made;
};

TEST_P(Beneath, NothingThroughALinkOrAbove) {
    // The order matters: the first case creates real/f0 and the second opens it. Paths to open are
    // relative to "in", while the made and not_made paths are relative to the scratch directory,
    // so "real/f0" is looked for as "in/real/f0".
    const OpenCase cases[] = {
        {"real/f0", O_WRONLY | O_CREAT | O_EXCL, 0, "in/real/f0", nullptr},
        {"real/f0", O_RDONLY, 0, nullptr, nullptr},
        {"link/f1", O_WRONLY | O_CREAT | O_EXCL, ELOOP, nullptr, "in/real/f1"},
        {"out/f2", O_WRONLY | O_CREAT | O_EXCL, ELOOP, nullptr, "outside/f2"},
        {"real/lf", O_WRONLY, ELOOP, nullptr, nullptr},
        {"real/lf", O_WRONLY | O_CREAT | O_EXCL, -1, nullptr, nullptr},
        {"../outside/f3", O_WRONLY | O_CREAT | O_EXCL, EXDEV, nullptr, "outside/f3"},
        {"real/../../outside/f4", O_WRONLY | O_CREAT | O_EXCL, EXDEV, nullptr, "outside/f4"},
        {"link", O_RDONLY | O_DIRECTORY, ELOOP, nullptr, nullptr},
        {"real", O_RDONLY | O_DIRECTORY, 0, nullptr, nullptr},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        int fd = file_open_beneath(dir, c.path, c.flags, 0600);
        // Saved at once, because close and the checks below may change errno.
        int err = errno;
        if (fd >= 0) close(fd);
        if (c.err == 0) {
            EXPECT_GE(fd, 0) << strerror(err);
        } else {
            EXPECT_LT(fd, 0);
        }
        // A case with -1 skips this check, so it accepts whatever errno the failure gives.
        if (c.err > 0) {
            EXPECT_EQ(err, c.err) << strerror(err);
        }
        if (c.made) {
            EXPECT_TRUE(exists(scratch.dir + "/" + c.made));
        }
        if (c.not_made) {
            EXPECT_FALSE(exists(scratch.dir + "/" + c.not_made));
        }
    }
    // An absolute path is never taken as one.
    std::string absolute = outside + "/f5";
    EXPECT_LT(file_open_beneath(dir, absolute.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), 0);
    EXPECT_FALSE(exists(absolute));
}

TEST_P(Beneath, FoldersAreMadeInsideOnly) {
    // "top" comes first because "top/sub" needs its parent.
    EXPECT_TRUE(dir_make_beneath(dir, "top", 0700));
    EXPECT_TRUE(dir_make_beneath(dir, "top/sub", 0700));
    EXPECT_TRUE(dir_make_beneath(dir, "real/sub", 0700));
    EXPECT_TRUE(exists(scratch.dir + "/in/top/sub"));
    EXPECT_TRUE(exists(scratch.dir + "/in/real/sub"));
    // Cleared so that a leftover ELOOP cannot satisfy the check below.
    errno = 0;
    EXPECT_FALSE(dir_make_beneath(dir, "link/sub2", 0700));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(dir_make_beneath(dir, "out/sub3", 0700));
    EXPECT_FALSE(dir_make_beneath(dir, "../outside/sub4", 0700));
    EXPECT_FALSE(dir_make_beneath(dir, "top/sub", 0700)) << "already there";
    EXPECT_FALSE(exists(scratch.dir + "/in/real/sub2"));
    EXPECT_FALSE(exists(outside + "/sub3"));
    EXPECT_FALSE(exists(outside + "/sub4"));
}

INSTANTIATE_TEST_SUITE_P(KernelCallAndWalk, Beneath, ::testing::Values(0, 1));

}  // namespace
