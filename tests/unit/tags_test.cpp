// Tags on the list: Insert tags and moves down, F5 tags all, F6 clears, a
// tag belongs to a name (it survives a reread and goes with the directory),
// and a tagged row has a colour of its own while an untagged screen is
// exactly what it was.
#include <vector>

#include "screen/companion.h"
#include "transfer_fixture.h"

using namespace korvel;

namespace {

class Tags : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        unsetenv("KORVEL_SEED_MESSAGES");
        speaks_setup();
        tag_clear();
        write_file("a.txt", pattern(10));
        write_file("b.txt", pattern(2000));
        ASSERT_EQ(mkdir("sub", 0700), 0);
        scan_directory();
        draw_screen();
    }
    void TearDown() override {
        tag_clear();
        TransferTest::TearDown();
    }
    void press(int key) {
        con_push_key(key);
        ASSERT_EQ(loop_step(), 1);
    }
    int row_of(const char* name) {
        for (int i = 0; i < entry_count; i++)
            if (strcmp(entries[i].name, name) == 0) return view.top + 1 + i - view.first;
        return -1;
    }
    // The colours of every cell of the 80x25 screen.
    static std::vector<int> cells() {
        std::vector<int> out;
        for (int row = 1; row <= 25; row++)
            for (int col = 1; col <= 80; col++) out.push_back(cell_fg(col, row) * 16 + cell_bg(col, row));
        return out;
    }
};

TEST_F(Tags, InsertTagsAndMovesDownButNotTheWaysOut) {
    ASSERT_STREQ(entries[0].name, ".");
    view.selected = 0;
    press(KEY_INS);
    press(KEY_INS);
    EXPECT_EQ(view.selected, 2) << "the highlight moved down past . and ..";
    EXPECT_EQ(tag_count(nullptr), 0);
    press(KEY_INS);  // a.txt
    press(KEY_INS);  // b.txt
    EXPECT_EQ(view.selected, 4);
    int64_t bytes = 0;
    EXPECT_EQ(tag_count(&bytes), 2);
    EXPECT_EQ(bytes, 2010);
    EXPECT_EQ(tagged_names(), (std::vector<std::string>{"a.txt", "b.txt"}));
    std::vector<PanelLine> lines;
    companion_lines(200, 60, &lines, nullptr);
    std::string panel;
    for (const PanelLine& l : lines) panel += l.text + "\n";
    EXPECT_NE(panel.find("2 tagged, 2,010 bytes in files"), std::string::npos) << panel;
    view.selected = 2;
    press(KEY_INS);  // a.txt again: untagged
    EXPECT_EQ(tagged_names(), (std::vector<std::string>{"b.txt"}));
    press(KEY_TAG_ALL);
    EXPECT_EQ(tagged_names(), (std::vector<std::string>{"a.txt", "b.txt", "sub"}));
    press(KEY_TAG_NONE);
    EXPECT_EQ(tag_count(nullptr), 0);
    EXPECT_STREQ(typed_text, "") << "no key of tags types a character";
}

TEST_F(Tags, ATagBelongsToANameAndGoesWithTheDirectory) {
    view.selected = 3;  // b.txt
    press(KEY_INS);
    write_file("0first", pattern(1));  // lists before every other name
    scan_directory();
    EXPECT_EQ(tagged_names(), (std::vector<std::string>{"b.txt"}));
    EXPECT_TRUE(entry_tagged(&entries[4]));
    for (int i = 0; i < entry_count; i++)
        if (strcmp(entries[i].name, "sub") == 0) view.selected = i;
    enter_directory(&entries[view.selected]);
    EXPECT_EQ(tag_count(nullptr), 0);
}

TEST_F(Tags, ATaggedRowHasAColourOfItsOwnAndNothingElseChanges) {
    view.selected = 3;  // where the highlight ends below
    draw_list(&view, entries);
    std::vector<int> before = cells();
    view.selected = 2;
    press(KEY_INS);  // a.txt tagged, the highlight on b.txt
    int row = row_of("a.txt");
    EXPECT_EQ(cell_fg(4, row), 11);
    EXPECT_EQ(cell_fg(4, row_of("sub")), 14);
    view.selected = 2;
    press(KEY_INS);  // untagged again, the highlight back on b.txt
    EXPECT_EQ(cells(), before);
}

}  // namespace
