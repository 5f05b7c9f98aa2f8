// Reaching and telling apart every entry of the list: names cut in their
// middle, the name filter, the tag count in the frame's bottom edge, and the
// keys of the screen itself (F9's list of keys, F3's question) in the loop.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browse_dir.h"
#include "browser/browser.h"
#include "control/station.h"
#include "fake_host.h"
#include "platform/console.h"
#include "platform/key_codes.h"
#include "screen/screen.h"
#include "screen_read.h"

namespace korvel {
namespace {

// Checks how a list too long or too wide for its frame is cut, narrowed, counted and navigated.
// The first tests call name_shown, filter_set with scan_directory, draw_list and bytes_short
// directly, while the ScreenKeys tests push one key per turn through con_push_key and loop_step,
// then read the outcome from the screen's cells. Entries, filter, tags, view and typed_text are
// global and outlive a test, so Filter and ScreenKeys reset the filter when they finish. In the
// direct tests the filter is set before the scan that applies it.
TEST(NameCut, KeepsTheStartAndTheEnd) {
    const struct {
        const char* name;
        const char* shown;  // in 18 columns
    } cases[] = {
        {"short.txt", "short.txt"},
        {"exactly-18-chars.x", "exactly-18-chars.x"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefgh\u2026rstuvwxyz"},       // no extension: half and half
        {"IMG_20230101_153012.jpg", "IMG_2023\u202653012.jpg"},          // the extension and more
        {"a-long-report.markdown", "a-lo\u2026port.markdown"},           // a long extension kept whole
        {"name.with.an.extension-far-too-long-to-keep", "name.wit\u2026g-to-keep"},  // too long for one
        {"日本語日本語日本語日本語.txt", "日本語日\u2026本語.txt"},  // wide: two columns each
        {"日本語日本語日本語日本語", "日本語日\u2026語日本語"},          // a halved one left out
        {".hidden-but-quite-long", ".hidden-\u2026uite-long"},             // a leading dot is no extension
    };
    for (const auto& c : cases) {
        DirEntry e{};
        snprintf(e.name, sizeof e.name, "%s", c.name);
        // The arguments are the list, its length, the index of the name and the columns to fill. A
        // length of 1 leaves no neighbour to tell the name from, so this is the plain cut.
        std::string shown = name_shown(&e, 1, 0, 18);
        EXPECT_EQ(shown, c.shown) << c.name;
        // The limit is in columns, not bytes: the ellipsis is three bytes in one column, and each
        // of the wide characters is three bytes in two.
        EXPECT_LE(utf8_columns(shown.c_str()), 18u) << c.name;
        if (utf8_columns(c.name) > 18) {
            // One column may stay empty, because a wide character can't be halved. Four of them,
            // the ellipsis and four more make 8 + 1 + 8 = 17, and a further one would need 19.
            EXPECT_GE(utf8_columns(shown.c_str()), 17u) << c.name;
        }
    }
}

// Names that share a longer end than the usual cut keeps are shown with as
// much of it as tells them apart.
TEST(NameCut, NamesOfOneListStayApart) {
    const char* names[] = {"holiday-photo-a-2023.jpg", "holiday-photo-b-2023.jpg", "holiday-photo-c-2023.jpg",
                           "x-2023.jpg"};
    std::vector<DirEntry> list(4);
    for (int i = 0; i < 4; i++) snprintf(list[(size_t)i].name, sizeof list[0].name, "%s", names[i]);
    // With the length given as 1 the other three are not considered: 8 columns of start, the
    // ellipsis and 9 of end make 18.
    EXPECT_EQ(name_shown(list.data(), 1, 0, 18), "holiday-\u2026-2023.jpg");  // alone in its list
    // The usual end "-2023.jpg" is the same for the first three names, so the end grows by one
    // column to take in the letter and the start gives one up: 7 + 1 + 10 = 18.
    EXPECT_EQ(name_shown(list.data(), 4, 0, 18), "holiday\u2026a-2023.jpg");
    EXPECT_EQ(name_shown(list.data(), 4, 1, 18), "holiday\u2026b-2023.jpg");
    EXPECT_EQ(name_shown(list.data(), 4, 2, 18), "holiday\u2026c-2023.jpg");
    // Ten columns fit, so the name comes back whole although it shares its end with the others.
    EXPECT_EQ(name_shown(list.data(), 4, 3, 18), "x-2023.jpg");
}

class Filter : public BrowseDir {
protected:
    void TearDown() override {
        // The filter would otherwise still hold in the next test, whose scan would then miss files
        // it had just made.
        filter_set("");
        BrowseDir::TearDown();
    }
    // Copies the names in the order of the list, so a comparison checks the sorting as well as the
    // choice.
    std::vector<std::string> listed() {
        std::vector<std::string> names;
        for (int i = 0; i < entry_count; i++) names.push_back(entries[i].name);
        return names;
    }
};

TEST_F(Filter, ListsTheNamesHoldingItInAnyCase) {
    for (const char* n : {"Alpha.txt", "ALPHABET", "beta", "gamma.alp", "xalphax"}) make_file(dir + "/" + n, 1);
    entries_init();
    filter_set("ALP");
    scan_directory();
    std::vector<std::string> names = listed();
    // An assertion that ends the test, since begin() + 2 below is valid only with two names or
    // more.
    ASSERT_GE(names.size(), 2u);
    // The two directory entries stay listed although neither holds "ALP", so there is a way out of
    // a directory where nothing matches.
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    std::vector<std::string> rest(names.begin() + 2, names.end());
    // The matching ignores case but the order does not: 'L' (0x4C) sorts before 'l' (0x6C). With
    // case ignored, "alpha." would come before "alphab".
    EXPECT_EQ(rest, (std::vector<std::string>{"ALPHABET", "Alpha.txt", "gamma.alp", "xalphax"}));
    // The dot stands for itself. As a wildcard it would also match ALPHABET and xalphax.
    filter_set("alpha.");
    scan_directory();
    EXPECT_EQ(listed(), (std::vector<std::string>{".", "..", "Alpha.txt"}));
    filter_set("");
    scan_directory();
    // An empty filter lists everything again: five files, "." and "..".
    EXPECT_EQ(entry_count, 7);
}

TEST_F(Filter, HoldsAtMost500AndCountsTheRest) {
    int holding = 0;
    for (int i = 1; i <= 1200; i++) {
        char n[16];
        snprintf(n, sizeof n, "f%04d", i);
        make_file(dir + "/" + n, 0);
        // Counts by hand what the filter "0" must find: f0001 to f1099 all hold a zero (1099
        // names), and 20 more do up to f1200, so 1119.
        if (strchr(n + 1, '0')) holding++;
    }
    entries_init();
    filter_set("0");
    scan_directory();
    // The list stops at its limit while entry_total goes on counting what matched, here 1121.
    EXPECT_EQ(entry_count, MAX_ENTRIES);
    EXPECT_EQ(entry_total, holding + 2);  // "." and ".." besides
    // In name order f1100 lies far beyond the first 500 names, so it is found only if the filter
    // is applied before the limit.
    filter_set("f1100");
    scan_directory();
    EXPECT_EQ(listed(), (std::vector<std::string>{".", "..", "f1100"}));
}

class TagEdge : public ListTest {
protected:
    // Each character is one column wide but three bytes long, so n here is a number of columns.
    static std::string line(int n) {
        std::string s;
        for (int i = 0; i < n; i++) s += "\u2500";
        return s;
    }
};

TEST_F(TagEdge, TheBottomEdgeCountsTagsAndTheirBytes) {
    fake_host_setup();
    std::vector<DirEntry> list = {make_entry("..", 0, 0x10), make_entry("a", 200000000, 0x20),
                                  make_entry("b", 17000000, 0x20), make_entry("c", 5, 0x20)};
    set_entries(list);
    tag_clear();
    draw_list(&view, entries);
    std::string plain = screen_text(2, 21, 37);
    // Tags a and b but not c: 200000000 + 17000000 bytes is the 217 MB expected below.
    tag_toggle(1);
    tag_toggle(2);
    draw_list(&view, entries);
    EXPECT_EQ(screen_text(2, 21, 37), "\u2514\u2500 2 tagged, 217 MB " + line(16) + "\u2518");
    // Beside the mark of a list cut at its limit.
    entry_total = 5004;
    draw_list(&view, entries);
    // Both notes share the 37 columns: 2 for the corner and line, 18 for the tags, 3 of line, 12
    // for the limit's mark and 2 to close. The line between them shrinks from 16 to 3.
    EXPECT_EQ(screen_text(2, 21, 37), "\u2514\u2500 2 tagged, 217 MB " + line(3) + " 4 of 5,004 \u2500\u2518");
    tag_clear();
    entry_total = entry_count;
    draw_list(&view, entries);
    // With no tags and entry_total equal to entry_count, the edge must be as first drawn, with
    // nothing left of either note.
    EXPECT_EQ(screen_text(2, 21, 37), plain);
}

TEST(BytesShort, ThreeFiguresAndAUnit) {
    EXPECT_EQ(bytes_short(0), "0 bytes");
    EXPECT_EQ(bytes_short(999), "999 bytes");
    EXPECT_EQ(bytes_short(1500), "1.5 KB");
    EXPECT_EQ(bytes_short(217000000), "217 MB");
    // In MB this would round to 1000, which is four figures, so it moves up to the next unit.
    EXPECT_EQ(bytes_short(999600000), "1.0 GB");
    EXPECT_EQ(bytes_short(2100000000000LL), "2.1 TB");
}

// The keys of the screen, through the loop as the user presses them.
class ScreenKeys : public BrowseDir {
protected:
    // The order matters: the variable is removed before speaks_setup, which settles what the
    // station offers, and the files exist before the scan. The 30 files with "." and ".." give the
    // 32 entries the tests count on.
    void SetUp() override {
        BrowseDir::SetUp();
        fake_host_setup();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        for (int i = 0; i < 30; i++) make_file(dir + "/file" + std::to_string(100 + i) + ".txt", i);
        entries_init();
        scan_directory();
        draw_screen();
        typed_text[0] = 0;
    }
    void TearDown() override {
        filter_set("");
        tag_clear();
        BrowseDir::TearDown();
    }
    static std::vector<Cell> grid() {
        return std::vector<Cell>(&con.cells[0][0], &con.cells[0][0] + SCREEN_ROWS * SCREEN_COLS);
    }
    // Compares the cells' raw bytes, so a difference in anything a cell holds counts, not just in
    // its character.
    static int same(const std::vector<Cell>& a, const std::vector<Cell>& b) {
        return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(Cell)) == 0;
    }
    // One key and one turn of the loop. The tests expect 1 back, which means that the run goes on.
    static int press(int key) {
        con_push_key(key);
        return loop_step();
    }
};

TEST_F(ScreenKeys, F9ShowsTheKeysAndTheNextKeyPutsTheScreenBack) {
    // Typing a letter and moving down first gives the screen a state of its own, so a redraw from
    // scratch would not pass for putting it back.
    ASSERT_EQ(press('h'), 1);
    ASSERT_EQ(press(KEY_DOWN), 1);
    std::vector<Cell> before = grid();
    int x = con.cur_x, y = con.cur_y;
    ASSERT_EQ(press(KEY_F9), 1);
    EXPECT_FALSE(same(grid(), before));
    std::string all;
    for (int r = 1; r <= 25; r++) all += screen_row(r) + "\n";
    for (const char* key : {"Home, End", "Insert", "F5, F6", "F2", "F3", "F9", "Esc", "Enter", "Backspace"})
        EXPECT_NE(all.find(key), std::string::npos) << key;
    EXPECT_EQ(loop_step(), 1);  // a turn with nothing to do leaves the list up
    EXPECT_FALSE(same(grid(), before));
    ASSERT_EQ(press(KEY_ESC), 1);  // consumed: neither ends the run nor reaches anything else
    EXPECT_TRUE(same(grid(), before));
    EXPECT_EQ(con.cur_x, x);
    EXPECT_EQ(con.cur_y, y);
    // A quit notice carries 27 as its second byte. The emptiness test comes first because back()
    // may not be called on an empty list.
    EXPECT_TRUE(fake.sent.empty() || fake.sent.back()[1] != 27);
    EXPECT_EQ(run_end, 0);
    EXPECT_STREQ(typed_text, "h");
}

// Every line of the list stays inside its frame: the frame's right edge is
// whole on every row.
TEST_F(ScreenKeys, TheKeysListStaysInsideItsFrame) {
    ASSERT_EQ(press(KEY_F9), 1);
    int top = 0, bottom = 0;
    for (int row = 1; row <= 25; row++) {
        if (screen_row(row).find("Keys of the station") == std::string::npos) continue;
        // The title is on the first line inside the frame, so the top edge is one row higher.
        top = row - 1;
        break;
    }
    ASSERT_GT(top, 0);
    size_t right = screen_row(top).rfind("\u2510");
    ASSERT_NE(right, std::string::npos) << "the frame's top right corner";
    // rfind gives a byte offset, and the frame's characters are three bytes each, so the text
    // before the corner is measured in columns. Columns count from 1, hence the added one.
    int right_col = (int)utf8_columns(screen_row(top).substr(0, right).c_str()) + 1;
    for (int row = top + 1; row <= 25 && !bottom; row++) {
        std::string edge = screen_text(right_col, row, 1);
        if (edge == "\u2518") bottom = row;
        else EXPECT_EQ(edge, "\u2502") << "row " << row << ": " << screen_row(row);
    }
    // Fails as well when no bottom corner was found, as bottom is then still 0.
    EXPECT_GT(bottom, top + 10);
}

TEST_F(ScreenKeys, AMessageWhileTheKeysShowIsThereAfterwards) {
    ASSERT_EQ(press(KEY_F9), 1);
    fake_queue_text("hello there");
    ASSERT_EQ(loop_step(), 1);
    EXPECT_NE(screen_row(4).find("Keys of the station"), std::string::npos);  // the list stays up
    EXPECT_EQ(screen_row(23).substr(0, 20), "MESSAGE: hello there");
    ASSERT_EQ(press('z'), 1);
    EXPECT_EQ(screen_row(4).find("Keys of the station"), std::string::npos);
    // The message came after the list went up, so a plain return to the earlier screen would wipe
    // it out.
    EXPECT_EQ(screen_row(23).substr(0, 20), "MESSAGE: hello there");
    EXPECT_STREQ(typed_text, "");
}

TEST_F(ScreenKeys, F3FiltersAndEscLeavesOnlyTheQuestion) {
    ASSERT_EQ(press('h'), 1);
    ASSERT_EQ(press('i'), 1);
    std::string row24 = screen_row(24);
    ASSERT_EQ(press(KEY_F3), 1);
    EXPECT_EQ(screen_row(24).substr(0, 8), "Filter: ");
    for (const char* k = "1"; *k; k++) ASSERT_EQ(press(*k), 1);
    ASSERT_EQ(press(KEY_ESC), 1);  // the question goes, the run stays
    EXPECT_EQ(run_end, 0);
    EXPECT_EQ(screen_row(24), row24);
    EXPECT_EQ(entry_count, 32);
    ASSERT_EQ(press(KEY_F3), 1);
    for (const char* k = "FILE12"; *k; k++) ASSERT_EQ(press(*k), 1);
    // Backspace and the retyped 2 edit the question's own text, so the filter is FILE12 again when
    // Enter comes.
    ASSERT_EQ(press(KEY_BACKSPACE), 1);
    ASSERT_EQ(press('2'), 1);
    ASSERT_EQ(press(KEY_ENTER), 1);
    EXPECT_EQ(screen_row(24), row24);
    // What was typed into the question went nowhere else: the line being written still holds the
    // two letters from before.
    EXPECT_STREQ(typed_text, "hi");
    EXPECT_EQ(entry_count, 12) << filter_text();  // ".", ".." and file120 to file129
    EXPECT_NE(screen_row(2).find("filter: FILE12"), std::string::npos) << screen_row(2);
    ASSERT_EQ(press(KEY_END), 1);
    EXPECT_STREQ(entries[view.selected].name, "file129.txt");
    ASSERT_EQ(press(KEY_HOME), 1);
    EXPECT_EQ(view.selected, 0);
    // The question opens empty even with a filter in force. If it offered FILE12 again, Enter
    // would keep that filter.
    ASSERT_EQ(press(KEY_F3), 1);
    ASSERT_EQ(press(KEY_ENTER), 1);  // nothing typed: no filter
    EXPECT_EQ(entry_count, 32);
    EXPECT_EQ(screen_row(2).find("filter"), std::string::npos);
    // Entering a directory drops the filter.
    ASSERT_EQ(press(KEY_F3), 1);
    for (const char* k = "117"; *k; k++) ASSERT_EQ(press(*k), 1);
    ASSERT_EQ(press(KEY_ENTER), 1);
    ASSERT_EQ(entry_count, 3);
    ASSERT_STREQ(entries[0].name, ".");
    // The entry "." leads to the same directory, so a count back at 32 can come only from the
    // filter being dropped.
    ASSERT_EQ(press(KEY_F1), 1);
    EXPECT_STREQ(filter_text(), "");
    EXPECT_EQ(entry_count, 32);
}

TEST_F(ScreenKeys, TheSeedsStationHasNoneOfThem) {
    setenv("KORVEL_SEED_MESSAGES", "1", 1);
    // SetUp has already called this without the variable, so it is called again for the new value
    // to count.
    speaks_setup();
    // Entry 2 is neither first nor last, so a Home or End that still worked would move the
    // selection.
    ASSERT_EQ(press(KEY_DOWN), 1);
    ASSERT_EQ(press(KEY_DOWN), 1);
    std::vector<Cell> before = grid();
    for (int key : {(int)KEY_F9, (int)KEY_F3, (int)KEY_HOME, (int)KEY_END, (int)'x'}) ASSERT_EQ(press(key), 1) << key;
    EXPECT_EQ(view.selected, 2);
    EXPECT_STREQ(typed_text, "x");
    EXPECT_FALSE(prompt_up());
    EXPECT_FALSE(help_up());
    // The environment belongs to the whole process, so the variable is removed and read again
    // before other tests run.
    unsetenv("KORVEL_SEED_MESSAGES");
    speaks_setup();
}

}  // namespace
}  // namespace korvel
