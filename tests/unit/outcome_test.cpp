// The lines that say what a batch did and what a broken run kept, composed
// from counts: one entry or several, a file or a folder, singular and
// plural, sizes to the byte or in three figures, and what was left out
// counted last and never cut.
#include <gtest/gtest.h>

#include "platform/console.h"
#include "screen/outcome.h"

using namespace korvel;

namespace {

struct OutcomeCase {
    Outcome o;
    const char* line;
};

TEST(Outcome, SaysWhatTheBatchDid) {
    const OutcomeCase cases[] = {
        {{1, 1, 1, "photos", 1, 3601, 217000000, "", 0}, "Sent 'photos': 3,601 files, 217 MB"},
        {{0, 1, 1, "photos", 1, 3601, 217000000, "", 0}, "Received 'photos': 3,601 files, 217 MB"},
        {{1, 1, 1, "one", 1, 1, 1, "", 0}, "Sent 'one': 1 file, 1 byte"},
        {{1, 1, 1, "a.txt", 0, 1, 12345, "", 0}, "Sent 'a.txt': 12,345 bytes"},
        {{0, 1, 1, "b", 0, 1, 1, "", 0}, "Received 'b': 1 byte"},
        {{1, 1, 1, "big.iso", 0, 1, 2000000000, "", 0}, "Sent 'big.iso': 2.0 GB"},
        {{1, 3, 3, "a", 0, 12, 5000, "", 0}, "Sent 3 entries: 12 files, 5.0 KB"},
        {{1, 3, 2, "a", 0, 2, 5000, "", 0}, "Sent 2 of 3: 2 files, 5.0 KB"},
        {{1, 1, 0, "notes.txt", 0, 0, 0, "'notes.txt' refused by the other station: Is a directory", 0},
         "'notes.txt' refused by the other station: Is a directory"},
        {{1, 3, 2, "a", 0, 2, 20, "'x' refused by the other station: no room", 0},
         "Sent 2 of 3; 'x' refused by the other station: no room"},
        // A notice that stands with everything whole is the line as it is.
        {{0, 1, 1, "a", 0, 1, 3, "'a' replaced; the old file is 'a~'", 0}, "'a' replaced; the old file is 'a~'"},
        {{1, 1, 1, "photos", 1, 3599, 217000000, "", 2}, "Sent 'photos': 3,599 files, 217 MB; 2 left out"},
        {{1, 1, 0, "link", 0, 0, 0, "", 1}, "Sent nothing; 1 left out"},
        {{0, 1, 0, "tree", 1, 0, 0, "'tree' not received completely", 3}, "'tree' not received completely; 3 left out"},
    };
    for (const OutcomeCase& c : cases) EXPECT_EQ(outcome_line(c.o, 78), c.line);
}

// A folder updated where it was says what became of its files, on both
// sides, the counts grouped; a line about one of its files (a skip) is not
// the news; one not updated whole says its trouble as any batch does.
TEST(Outcome, SaysWhatAnUpdateDid) {
    auto updated = [](int sent, int whole, int news, int replaced, int same, const char* standing, int left) {
        Outcome o = {sent, 1, whole, "docs", 1, news + replaced + same, 5000, standing, left};
        o.updated = 1;
        o.news = news;
        o.replaced = replaced;
        o.same = same;
        return o;
    };
    const OutcomeCase cases[] = {
        {updated(0, 1, 1, 1, 1203, "", 0), "Updated 'docs': 1 new, 1 replaced (old kept as NAME~), 1,203 the same"},
        {updated(1, 1, 1, 1, 1203, "'docs/a' is already there and the same: skipped", 0),
         "Updated 'docs': 1 new, 1 replaced (old kept as NAME~), 1,203 the same"},
        {updated(1, 1, 0, 0, 12000, "", 2), "Updated 'docs': 12,000 the same; 2 left out"},
        {updated(0, 1, 3, 0, 0, "", 0), "Updated 'docs': 3 new"},
        {updated(0, 1, 0, 0, 0, "", 0), "Updated 'docs': no files"},
        {updated(1, 0, 1, 0, 0, "'docs/ro.txt' refused by the other station: Permission denied", 0),
         "'docs/ro.txt' refused by the other station: Permission denied"},
    };
    for (const OutcomeCase& c : cases) EXPECT_EQ(outcome_line(c.o, 78), c.line);
}

// A long name is cut in its middle and a long trouble at its end, and the
// count of what was left out stays whole either way.
TEST(Outcome, FitsTheFieldKeepingTheCount) {
    std::string name(100, 'n');
    std::string line = outcome_line({1, 1, 1, name, 1, 2, 10, "", 4}, 78);
    EXPECT_EQ(utf8_columns(line.c_str()), 78u) << line;
    EXPECT_EQ(line.substr(0, 10), "Sent 'nnnn");
    EXPECT_NE(line.find("': 2 files, 10 bytes; 4 left out"), std::string::npos) << line;
    line = outcome_line({1, 3, 1, "a", 0, 1, 1, "'x' refused by the other station: " + std::string(90, 'r'), 2}, 78);
    EXPECT_LE(utf8_columns(line.c_str()), 78u);
    EXPECT_EQ(line.substr(line.size() - 12), "; 2 left out") << line;
}

struct KeptCase {
    std::vector<Kept> kept;
    int here;
    const char* line;
};

TEST(Outcome, SaysWhatABreakKept) {
    const KeptCase cases[] = {
        {{}, 1, ""},
        {{{"big.iso", 0, 1000000000, 2000000000}}, 1, "'big.iso' kept unfinished at 1.0 of 2.0 GB: send it again to continue"},
        {{{"big.iso", 0, 1000000000, 2000000000}}, 0,
         "'big.iso' left unfinished at 1.0 of 2.0 GB on the other station: send it again to continue"},
        {{{"m", 0, 123456789, 300000000}}, 1, "'m' kept unfinished at 123 of 300 MB: send it again to continue"},
        {{{"tree", 1, 0, 0}}, 1, "'tree' kept unfinished: send it again to continue"},
        {{{"a", 0, 5000000, 8000000}, {"big.iso", 0, 1000000000, 2000000000}, {"c", 0, 2000000, 3000000}}, 1,
         "3 files kept unfinished (the largest 'big.iso' at 1.0 of 2.0 GB): send them again to continue"},
        {{{"tree", 1, 0, 0}, {"big.iso", 0, 1500000000, 2000000000}}, 1,
         "2 entries kept unfinished (the largest 'big.iso' at 1.5 of 2.0 GB): send them again to continue"},
        {{{"t1", 1, 0, 0}, {"t2", 1, 0, 0}}, 0, "2 folders left unfinished on the other station: send them again to continue"},
    };
    for (const KeptCase& c : cases) EXPECT_EQ(kept_line(c.kept, c.here), c.line);
}

}  // namespace
