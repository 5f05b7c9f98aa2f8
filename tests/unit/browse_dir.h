// Fixtures for the browser and screen tests: the list freed after each test,
// and a scratch directory made fresh under the temp dir, made current for the
// test, and removed with everything in it afterwards.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "browser/browser.h"
#include "scratch_dir.h"

namespace korvel {

// Gives the list back after each test, so that no test inherits another's
// entries or leaves them behind.
class ListTest : public ::testing::Test {
protected:
    void TearDown() override {
        free(entries);
        entries = nullptr;
        entry_count = 0;
        entry_total = 0;
        view = ListView{};
    }
};

class BrowseDir : public ListTest {
protected:
    ScratchDir scratch;
    std::string dir;

    void SetUp() override {
        ASSERT_TRUE(scratch.enter("browse"));
        dir = scratch.dir;
    }

    void TearDown() override {
        ListTest::TearDown();
        ASSERT_TRUE(scratch.leave());
    }

    // A file of `size` bytes; sizes past a few KiB are made sparse.
    static void make_file(const std::string& path, int64_t size) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        if (size > 0 && size < 65536) {
            std::string data((size_t)size, 'x');
            ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
        } else if (size > 0) {
            ASSERT_EQ(ftruncate(fileno(f), (off_t)size), 0) << path;
        }
        fclose(f);
    }
};

// Puts exactly these records into `entries`, as a scan would have left them.
inline void set_entries(const std::vector<DirEntry>& list) {
    entries = (DirEntry*)realloc(entries, (list.size() + 1) * sizeof(DirEntry));
    if (!list.empty()) memcpy(entries, list.data(), list.size() * sizeof(DirEntry));
    entry_count = (int)list.size();
    entry_total = entry_count;
    view = ListView{0, 18, 2, 2, 0, entry_count};
}

inline DirEntry make_entry(const std::string& name, int64_t size, int attrib) {
    DirEntry e{};
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.size = size;
    e.attrib = (uint8_t)attrib;
    return e;
}

}  // namespace korvel
