// The directory list: grouping of sizes, the highlight's moves, and what a
// scan of a real directory puts into the list.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "browse_dir.h"
#include "browser/browser.h"
#include "fake_host.h"
#include "platform/files.h"
#include "platform/key_codes.h"
#include "screen/screen.h"
#include "screen_read.h"

namespace korvel {
namespace {

// format_size leaves its text in the shared size_text and returns the length. The cases sit at
// each new comma, at inner groups that must keep their zeros (1000500 gives "1,000,500"), and on
// both sides of the 32-bit limits. INT64_MAX is the longest here: 19 digits and 6 commas, 25
// characters before the terminator.
TEST(FormatSize, GroupsDigitsByThousands) {
    const struct {
        int64_t n;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1000500, "1,000,500"},
        {1000001, "1,000,001"},
        {1234567, "1,234,567"},
        {1000000000, "1,000,000,000"},
        {2147483647, "2,147,483,647"},
        {2147483648LL, "2,147,483,648"},
        {4294967296LL, "4,294,967,296"},
        {5000000000LL, "5,000,000,000"},
        {1000000000000LL, "1,000,000,000,000"},
        {INT64_MAX, "9,223,372,036,854,775,807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_size(c.n), (int)strlen(c.text)) << c.n;
        EXPECT_STREQ(size_text, c.text) << c.n;
    }
}

class MoveSelection : public ListTest {};

// With 18 rows a page is 17 entries, and the list scrolls just far enough to keep the highlight
// visible. From 34, PgDn aims at 51, stops at the last entry 39, and first becomes 39 - 17 = 22.
// The result tells whether the key is a navigation key, not whether anything moved: Up on entry 0
// still gives 1. An empty list turns selected and first into -1, even for a key that returns 0.
TEST_F(MoveSelection, KeysMoveAndClampTheHighlight) {
    const struct {
        int count, selected, first, key;
        int want_selected, want_first, want_result;
    } cases[] = {
        {40, 0, 0, KEY_PGDN, 17, 0, 1},
        {40, 17, 0, KEY_PGDN, 34, 17, 1},
        {40, 34, 17, KEY_PGDN, 39, 22, 1},
        {40, 17, 0, KEY_DOWN, 18, 1, 1},
        {40, 18, 1, KEY_UP, 17, 1, 1},
        {40, 22, 22, KEY_UP, 21, 21, 1},
        {40, 39, 22, KEY_PGUP, 22, 22, 1},
        {40, 10, 0, KEY_PGUP, 0, 0, 1},
        {40, 0, 0, KEY_UP, 0, 0, 1},
        {40, 39, 22, KEY_DOWN, 39, 22, 1},
        {40, 5, 0, 'a', 5, 0, 0},
        {40, 5, 0, KEY_DEL, 5, 0, 0},
        {40, 30, 13, KEY_HOME, 0, 0, 1},
        {40, 0, 0, KEY_END, 39, 22, 1},
        {10, 3, 0, KEY_END, 9, 0, 1},
        {0, 0, 0, KEY_END, -1, -1, 1},
        {0, 0, 0, KEY_HOME, -1, -1, 1},
        {0, 0, 0, 'a', -1, -1, 0},
        {0, 0, 0, KEY_DOWN, -1, -1, 1},
        {0, -1, -1, KEY_UP, -1, -1, 1},
        {0, -1, -1, KEY_PGDN, -1, -1, 1},
    };
    for (const auto& c : cases) {
        fake_host_setup();
        std::vector<DirEntry> list;
        for (int i = 0; i < c.count; i++) list.push_back(make_entry("f" + std::to_string(i), i, 0x20));
        set_entries(list);
        view.selected = c.selected;
        view.first = c.first;
        int result = move_selection(c.key);
        SCOPED_TRACE(testing::Message() << "count " << c.count << " selected " << c.selected
                                        << " first " << c.first << " key " << c.key);
        EXPECT_EQ(result, c.want_result);
        EXPECT_EQ(view.selected, c.want_selected);
        EXPECT_EQ(view.first, c.want_first);
        EXPECT_EQ(view.count, c.count);
        EXPECT_EQ(view.rows, 18);
    }
}

// Entry i is drawn on screen row 3 + i - first, with background 6 when highlighted and 1
// otherwise.
TEST_F(MoveSelection, NavigationRedrawsTheListOtherKeysDoNot) {
    fake_host_setup();
    std::vector<DirEntry> list;
    for (int i = 0; i < 40; i++) list.push_back(make_entry("f" + std::to_string(i), i, 0x20));
    set_entries(list);

    EXPECT_EQ(move_selection('x'), 0);
    EXPECT_EQ(cell_bg(3, 3), 0) << "a key that is not navigation draws nothing";

    move_selection(KEY_DOWN);
    EXPECT_EQ(cell_bg(3, 4), 6);
    EXPECT_EQ(cell_bg(3, 3), 1);
    EXPECT_EQ(screen_text(3, 4, 18), "f1                ");

    // With first still 0, entry 17 is on the last visible row, 20. Moving down selects 18 and
    // makes first 1, so f1 takes row 3 and f18 lands on row 20.
    view.selected = 17;
    move_selection(KEY_DOWN);  // past the last row: the panel scrolls by one
    EXPECT_EQ(screen_text(3, 3, 18), "f1                ");
    EXPECT_EQ(screen_text(3, 20, 18), "f18               ");
    EXPECT_EQ(cell_bg(3, 20), 6);
}

// These tests use relative names, so files are made and scanned in the process's current
// directory, and a chdir in a test changes what both refer to.
class Scan : public BrowseDir {};

TEST_F(Scan, StopsAtFiveHundredEntries) {
    for (int i = 0; i < 510; i++) {
        char name[16];
        // The zero padding makes byte order the same as numeric order, so the last entry kept can
        // be predicted: "." and ".." take two places, and index 499 holds f497.
        snprintf(name, sizeof name, "f%03d", i);
        make_file(name, 0);
    }
    // None of these values equals one expected below, so a field that the scan failed to set would
    // show.
    view = ListView{7, 3, 9, 9, 5, 1};
    EXPECT_EQ(scan_directory(), 500);
    EXPECT_EQ(entry_count, 500);
    EXPECT_STREQ(entries[0].name, ".");
    EXPECT_STREQ(entries[1].name, "..");
    EXPECT_STREQ(entries[2].name, "f000");
    EXPECT_STREQ(entries[499].name, "f497");  // the first 500 in the search's order
    EXPECT_EQ(view.first, 0);
    EXPECT_EQ(view.rows, 18);
    EXPECT_EQ(view.left, 2);
    EXPECT_EQ(view.top, 2);
    EXPECT_EQ(view.selected, 0);
    EXPECT_EQ(view.count, 500);
}

// Eight names are present but seven are listed, because the FIFO is neither a directory nor a
// regular file. Attribute 0x10 marks a directory and 0x20 a file; the leading dot of ".hidden"
// adds 0x02, which "." and ".." do not get.
TEST_F(Scan, ListsDirectoriesAndRegularFilesWithTheirSizes) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(chdir("sub"), 0);
    ASSERT_EQ(mkdir("inner", 0755), 0);
    make_file("a.txt", 1234);
    make_file("empty", 0);
    make_file("big.bin", 5000000000LL);
    make_file(".hidden", 7);
    ASSERT_EQ(mkfifo("pipe", 0644), 0);

    ASSERT_EQ(scan_directory(), 7);
    const struct {
        const char* name;
        int64_t size;
        int attrib;
    } want[] = {
        {".", 0, 0x10},      {"..", 0, 0x10},      {".hidden", 7, 0x22}, {"a.txt", 1234, 0x20},
        {"big.bin", 5000000000LL, 0x20}, {"empty", 0, 0x20}, {"inner", 0, 0x10},
    };
    for (int i = 0; i < 7; i++) {
        EXPECT_STREQ(entries[i].name, want[i].name) << i;
        EXPECT_EQ(entries[i].attrib, want[i].attrib) << want[i].name;
        // A directory's own size depends on the file system, so the 0 in the table is not
        // compared.
        if (!(want[i].attrib & 0x10)) {
            EXPECT_EQ(entries[i].size, want[i].size) << want[i].name;
        }
        EXPECT_NE(entries[i].date, 0) << want[i].name;
    }
}

// The 30 files, "sub", "." and ".." make 33 entries. "sub" sorts last, at 32, so first starts at
// 15 and both selected and first have to return to 0.
TEST_F(Scan, EnteringDirectoriesRereadsFromTheTop) {
    ASSERT_EQ(mkdir("sub", 0755), 0);
    for (int i = 0; i < 30; i++) make_file("p" + std::to_string(i), 1);
    make_file("sub/inside", 3);
    fake_host_setup();
    scan_directory();
    int sub = -1;
    for (int i = 0; i < entry_count; i++)
        if (std::string(entries[i].name) == "sub") sub = i;
    ASSERT_GE(sub, 0);
    view.selected = sub;
    view.first = sub - 17;

    enter_directory(&entries[sub]);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // getcwd gives a path with symbolic links resolved, so dir must be held in that form for these
    // comparisons.
    EXPECT_EQ(std::string(cwd), dir + "/sub");
    ASSERT_EQ(entry_count, 3);
    EXPECT_STREQ(entries[1].name, "..");
    EXPECT_STREQ(entries[2].name, "inside");
    EXPECT_EQ(view.selected, 0);
    // The name fills 18 columns, then come 9 blanks, the 7 of " <DIR> " and one more blank: 35 in
    // all.
    EXPECT_EQ(screen_text(3, 4, 35), ".." + std::string(16 + 9, ' ') + " <DIR> " + " ");

    view.selected = 1;
    enter_directory(&entries[1]);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir);
    EXPECT_EQ(entry_count, 33);
    EXPECT_EQ(view.selected, 0);
    EXPECT_EQ(view.first, 0);
    EXPECT_EQ(cell_bg(3, 3), 6) << "the highlight is back on the first entry";
    EXPECT_EQ(screen_text(3, 3, 1), ".");
}

TEST_F(Scan, AGoneDirectoryIsReportedAndTheListReread) {
    ASSERT_EQ(mkdir("gone", 0755), 0);
    make_file("stays", 5);
    fake_host_setup();
    scan_directory();
    ASSERT_EQ(entry_count, 4);
    ASSERT_STREQ(entries[2].name, "gone");
    // Removed after the scan, so the list still offers a directory that no longer exists.
    ASSERT_EQ(rmdir("gone"), 0);

    // The argument points into the list that this call rereads. Afterwards entries[2] holds
    // "stays", yet the message must still name "gone".
    enter_directory(&entries[2]);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), dir);
    EXPECT_EQ(entry_count, 3);
    EXPECT_STREQ(entries[2].name, "stays");
    EXPECT_EQ(screen_text(3, 5, 5), "stays");
    EXPECT_EQ(screen_text(2, 25, 47), "Cannot enter 'gone': No such file or directory ");
}

// The reason shows after a name of 200 characters, cut in the middle.
TEST_F(Scan, AGoneDirectoryWithALongNameIsReportedWithTheReason) {
    const std::string q(200, 'Q');
    ASSERT_EQ(mkdir(q.c_str(), 0755), 0);
    fake_host_setup();
    scan_directory();
    ASSERT_EQ(entry_count, 3);
    ASSERT_EQ(rmdir(q.c_str()), 0);
    enter_directory(&entries[2]);
    // The status text has 78 columns. The fixed words and the reason take 42, leaving 36 for the
    // name: 18 characters, the ellipsis and 17 more.
    EXPECT_EQ(screen_text(2, 25, 78),
              "Cannot enter '" + q.substr(0, 18) + "\u2026" + q.substr(0, 17) + "': No such file or directory");
}

// 0 when entering the unreadable "locked" leaves the list where it was, else
// the line that found otherwise; it runs apart when the tests run as root.
static int locked_directory_stays(const std::string& dir) {
    fake_host_setup();
    scan_directory();
    // In the root run this value becomes a child's exit status, which keeps only the low eight
    // bits, so __LINE__ here must stay between 1 and 255; 256 would arrive as 0 and pass.
    if (entry_count != 3 || strcmp(entries[2].name, "locked") != 0) return __LINE__;
    enter_directory(&entries[2]);
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != dir) return __LINE__;
    if (entry_count != 3 || screen_text(3, 5, 6) != "locked") return __LINE__;
    // The message says "read", not "enter": the directory can be entered, and it is listing it
    // that fails.
    if (screen_text(2, 25, 40) != "Cannot read 'locked': Permission denied ") return __LINE__;
    return 0;
}

TEST_F(Scan, ADirectoryThatCannotBeReadLeavesTheListWhereItWas) {
    // Mode 0111 grants search but not read permission, so chdir succeeds and the station has to
    // come back from a directory it is already in.
    ASSERT_EQ(mkdir("locked", 0111), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(locked_directory_stays(dir), 0);
    } else {
        // Root reads every directory, so the check runs as an ordinary user.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        // The check runs in a child process because giving up root cannot be undone. The group
        // changes first, since after setuid the process may no longer change it. Exit code 100
        // means the switch of user failed.
        EXPECT_EXIT(
            {
                if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
                _exit(locked_directory_stays(dir));
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Restores read permission, which a recursive removal by an ordinary user would need.
    chmod("locked", 0755);
}

}  // namespace
}  // namespace korvel
