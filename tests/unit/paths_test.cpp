// The rules of a path received in an offer, as one table of names.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "protocol/paths.h"

using namespace korvel;

namespace {

struct PathCase {
    std::string path;
    int result;
};

TEST(PathCheck, EveryComponentKeepsTheRules) {
    const std::string long_part(255, 'a');
    const PathCase cases[] = {
        {"a", PATH_OK},
        {"album/disc 1/01 intro.flac", PATH_OK},
        {"caf\xC3\xA9/\xE2\x82\xAC.txt", PATH_OK},         // é and €: continuation bytes 0x82, 0xA9 are not C1
        {"\xF0\x9F\x98\x80", PATH_OK},                      // a four-byte character
        {"latin\xE9", PATH_OK},                             // a lone 0xE9: a one-byte character set's é
        {"a.", PATH_OK},
        {"a..b", PATH_OK},
        {long_part, PATH_OK},
        {"d/" + long_part, PATH_OK},
        {"", PATH_EMPTY_PART},
        {"/etc/passwd", PATH_EMPTY_PART},
        {"a//b", PATH_EMPTY_PART},
        {"a/", PATH_EMPTY_PART},
        {".", PATH_DOT_PART},
        {"..", PATH_DOT_PART},
        {"a/../../b", PATH_DOT_PART},
        {"a/./b", PATH_DOT_PART},
        {".ssh/authorized_keys", PATH_HIDDEN_PART},
        {"a/.b", PATH_HIDDEN_PART},
        {"a\tb", PATH_CONTROL_BYTE},
        {"a\nb/c", PATH_CONTROL_BYTE},
        {"d/\x1b[2J", PATH_CONTROL_BYTE},
        {"a\x7f", PATH_CONTROL_BYTE},
        {"a\xC2\x85z", PATH_C1_BYTE},                        // U+0085 in UTF-8
        {"a\xC2\x9B" "2J", PATH_C1_BYTE},                    // U+009B, the one-character CSI
        {"a\x9b" "2J", PATH_C1_BYTE},                        // a lone 0x9B
        {"d/x\x80", PATH_C1_BYTE},
        {"\xC0\x80", PATH_C1_BYTE},                          // an overlong 0: its 0x80 is judged alone
        {"a\\..\\b", PATH_SEPARATOR},
        {long_part + "a", PATH_PART_TOO_LONG},
        {"d/" + long_part + "b/c", PATH_PART_TOO_LONG},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        EXPECT_EQ(paths_check(c.path.c_str(), 5, 0), c.result) << paths_check_text(paths_check(c.path.c_str(), 5, 0));
    }
}

// The whole path counts from the receiving directory's own path, with room
// for the temporary name the first component arrives under.
TEST(PathCheck, TheWholePathStaysWithinPathMax) {
    std::string deep;
    while (deep.size() < 4000) deep += std::string(99, 'd') + "/";
    deep += "f";  // 4001 bytes in components of 99
    ASSERT_EQ(deep.size(), 4001u);
    // The directory, its '/', the path, the extra bytes and the closing 0.
    const size_t room = PATH_MAX - 1 - deep.size() - 1;
    EXPECT_EQ(paths_check(deep.c_str(), room, 0), PATH_OK);
    EXPECT_EQ(paths_check(deep.c_str(), room + 1, 0), PATH_TOO_LONG);
    EXPECT_EQ(paths_check(deep.c_str(), 30, room - 30), PATH_OK);
    EXPECT_EQ(paths_check(deep.c_str(), 30, room - 29), PATH_TOO_LONG);
    EXPECT_EQ(paths_check(deep.c_str(), 4000, 0), PATH_TOO_LONG);
}

}  // namespace
