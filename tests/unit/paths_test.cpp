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

// Inside a folder a name that begins with a dot is a name like any other,
// but never one of the station's own temporary names; at the top the rule
// stays. Without hidden_inside (toward a peer that refuses them) every
// hidden component is refused, as before.
TEST(PathCheck, HiddenNamesAreOrdinaryInsideAFolderOnly) {
    const struct {
        std::string path;
        int inside, plain;
    } cases[] = {
        {"proj/.git/HEAD", PATH_OK, PATH_HIDDEN_PART},
        {"proj/.gitignore", PATH_OK, PATH_HIDDEN_PART},
        {"proj/src/.env", PATH_OK, PATH_HIDDEN_PART},
        {"proj/..x", PATH_OK, PATH_HIDDEN_PART},
        {".ssh", PATH_HIDDEN_PART, PATH_HIDDEN_PART},
        {".profile", PATH_HIDDEN_PART, PATH_HIDDEN_PART},
        {".ssh/authorized_keys", PATH_HIDDEN_PART, PATH_HIDDEN_PART},
        {"proj/..", PATH_DOT_PART, PATH_DOT_PART},
        {"proj/.", PATH_DOT_PART, PATH_DOT_PART},
        {"proj/.a.korvel-part", PATH_PART_NAME, PATH_HIDDEN_PART},
        {"proj/sub/.a.korvel-part.12345", PATH_PART_NAME, PATH_HIDDEN_PART},
        {"proj/.korvel-part", PATH_PART_NAME, PATH_HIDDEN_PART},
        {"proj/.a.korvel-part/x", PATH_PART_NAME, PATH_HIDDEN_PART},
        {"proj/a.korvel-part", PATH_OK, PATH_OK},  // no temporary name begins without its dot
        {"proj/.a\\b", PATH_SEPARATOR, PATH_HIDDEN_PART},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path '" + c.path + "'");
        EXPECT_EQ(paths_check(c.path.c_str(), 5, 0, 1), c.inside) << paths_check_text(paths_check(c.path.c_str(), 5, 0, 1));
        EXPECT_EQ(paths_check(c.path.c_str(), 5, 0), c.plain);
    }
}

// A link's target stays inside the folder sent, read as text from the
// link's own folder: its path's depth in that folder is what leading ".."
// may climb.
TEST(LinkTarget, OnlyATargetThatStaysInsideIsALink) {
    const std::string long_target = std::string(PATH_MAX, 'a');
    const struct {
        std::string path, target;
        int result;
    } cases[] = {
        {"proj/main.c", "src/main.c", LINK_OK},
        {"proj/src/up.h", "../include/up.h", LINK_OK},
        {"proj/a/b/c", "../../x", LINK_OK},
        {"proj/a/b/c", "./.././../x/./y/", LINK_OK},
        {"proj/a/top", "..", LINK_OK},          // the folder sent itself
        {"proj/self", ".", LINK_OK},
        {"proj/loop", "loop", LINK_OK},         // a loop is just a link: never followed
        {"proj/a/dangling", "../nowhere", LINK_OK},
        {"proj/up", "..", LINK_LEADS_OUT},
        {"proj/out", "../proj/x", LINK_LEADS_OUT},  // out and back in by name: out all the same
        {"proj/a/b/c", "../../../x", LINK_LEADS_OUT},
        {"proj/a/x", "b/../c", LINK_UP_AFTER_NAME},
        {"proj/a/x", "sub/../../..", LINK_UP_AFTER_NAME},
        {"proj/abs", "/etc/passwd", LINK_ABSOLUTE},
        {"proj/abs", "/", LINK_ABSOLUTE},
        {"proj/empty", "", LINK_EMPTY},
        {"proj/long", long_target, LINK_TOO_LONG},
        {"proj/almost", long_target.substr(1), LINK_OK},
        {"proj/zero", std::string("a\0b", 3), LINK_ZERO_BYTE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " -> " + c.target.substr(0, 40));
        EXPECT_EQ(paths_check_link(c.path.c_str(), c.target.data(), c.target.size()), c.result)
            << paths_link_text(paths_check_link(c.path.c_str(), c.target.data(), c.target.size()));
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
