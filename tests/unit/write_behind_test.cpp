// Writing a file behind the caller: buffers handed over are written in the
// order they came, each seen just before it is written, the caller waiting
// only for a free buffer or a settle; a write that fails is reported with
// its errno, nothing handed over after it is written, and the next settle
// starts afresh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/write_behind.h"
#include "scratch_dir.h"

using namespace korvel;

namespace {

std::vector<uint8_t> seen_bytes;
int seen_calls;

int note_seen(const void* data, size_t n) {
    const uint8_t* p = (const uint8_t*)data;
    seen_bytes.insert(seen_bytes.end(), p, p + n);
    seen_calls++;
    return 1;
}

std::vector<uint8_t> contents(const char* name) {
    std::vector<uint8_t> out;
    int fd = open(name, O_RDONLY);
    if (fd < 0) return out;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

// Fills the next free buffer with `n` bytes of the pattern of `piece` and hands it over.
int hand_over(int fd, int piece, size_t n, std::vector<uint8_t>* expected) {
    uint8_t* b = behind_buffer();
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(piece * 31 + i / 512);
    if (expected) expected->insert(expected->end(), b, b + n);
    return behind_write(fd, n, note_seen, 0);
}

// More pieces than there are buffers, of several lengths: the ring goes round
// more than once and every byte lands where the caller's own writes would.
TEST(WriteBehind, PiecesAreWrittenInOrderBehindTheCaller) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("behind-order"));
    int fd = open("w.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    seen_bytes.clear();
    seen_calls = 0;
    std::vector<uint8_t> expected;
    const int pieces = 4 * BEHIND_BUFFERS + 3;
    for (int i = 0; i < pieces; i++) {
        size_t n = i % 3 == 0 ? (size_t)BEHIND_BYTES : (size_t)(4096 * (i % 7 + 1) + i);
        ASSERT_EQ(hand_over(fd, i, n, &expected), 1) << i;
    }
    ASSERT_EQ(behind_settle(), 1);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), (off_t)expected.size()) << "each piece after the one before";
    EXPECT_EQ(seen_calls, pieces);
    EXPECT_TRUE(seen_bytes == expected) << "each piece seen as it was written, in order";
    close(fd);
    EXPECT_TRUE(contents("w.bin") == expected);
    ASSERT_TRUE(dir.leave());
}

// A write that fails (here to a descriptor open only for reading) is kept:
// reported, with its errno, by the next hand-over and the settle; the pieces
// handed over after it are not written, even to another file; once settled,
// writing starts afresh.
TEST(WriteBehind, AFailedWriteStopsWhatCameAfterItUntilTheSettle) {
    ScratchDir dir;
    ASSERT_TRUE(dir.enter("behind-failure"));
    int good = open("good.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int bad = open("good.bin", O_RDONLY);
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    seen_bytes.clear();
    seen_calls = 0;
    std::vector<uint8_t> first;
    ASSERT_EQ(hand_over(good, 1, 10000, &first), 1);
    hand_over(bad, 2, 20000, nullptr);
    hand_over(good, 3, 30000, nullptr);
    errno = 0;
    EXPECT_EQ(behind_settle(), 0);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(seen_calls, 2) << "nothing after the failure is even seen";
    errno = 0;
    EXPECT_EQ(behind_failed(), 1) << "the settle reported it: the next hand-over starts afresh";
    std::vector<uint8_t> later;
    ASSERT_EQ(hand_over(good, 4, 5000, &later), 1);
    ASSERT_EQ(behind_settle(), 1);
    close(good);
    close(bad);
    first.insert(first.end(), later.begin(), later.end());
    EXPECT_TRUE(contents("good.bin") == first) << "the first piece and the one after the settle, nothing between";
    ASSERT_TRUE(dir.leave());
}

}  // namespace
