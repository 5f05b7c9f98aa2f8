// Join codes made of words: the list itself, how typed codes are read, how
// fresh ones are drawn, and the listener's ration of code checks on a
// scripted clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "join/guesses.h"
#include "join/words.h"

using namespace korvel;

namespace {

TEST(Words, TheListIsSortedLowerCaseAndThreeLettersNameEachWord) {
    std::set<std::string> prefixes;
    for (int i = 0; i < WORDS_COUNT; i++) {
        std::string w = words_at(i);
        ASSERT_GE(w.size(), 3u) << w;
        ASSERT_LE(w.size(), (size_t)WORDS_LONGEST) << w;
        ASSERT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << w;
        if (i > 0) {
            ASSERT_LT(std::string(words_at(i - 1)), w);
        }
        EXPECT_TRUE(prefixes.insert(w.substr(0, WORDS_PREFIX)).second) << w;
    }
    EXPECT_STREQ(words_at(0), "aardvark");
    EXPECT_STREQ(words_at(WORDS_COUNT - 1), "zucchini");
    EXPECT_STREQ(words_at(WORDS_COUNT), "");
}

TEST(Words, TheSecretPartHoldsAtLeastThirtyBits) {
    EXPECT_LE(WORDS_IN_CODE, 4);
    EXPECT_GE((WORDS_IN_CODE - WORDS_MEETING) * std::log2((double)WORDS_COUNT), 30.0);
}

TEST(Words, AWordIsFoundInAnyCaseAndCompletedFromAnUnambiguousStart) {
    struct Case {
        const char* letters;
        const char* found;      // words_find, null: none
        const char* completed;  // words_complete, null: none or several
    } cases[] = {
        {"acid", "acid", "acid"},
        {"ACId", "acid", "acid"},
        {"aci", nullptr, "acid"},
        {"ab", nullptr, nullptr},  // several begin so
        {"zoo", nullptr, "zookeeper"},
        {"yoyo", "yoyo", "yoyo"},  // the list's "yo-yo", letters only
        {"cup", "cup", "cup"},
        {"aardvarks", nullptr, nullptr},
        {"qqq", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        int f = words_find(c.letters, strlen(c.letters));
        int k = words_complete(c.letters, strlen(c.letters));
        EXPECT_STREQ(f < 0 ? nullptr : words_at(f), c.found) << c.letters;
        EXPECT_STREQ(k < 0 ? nullptr : words_at(k), c.completed) << c.letters;
    }
}

TEST(Words, ACodeIsReadInAnyCaseWithAnySeparatorsButIsFourWholeWordsOfTheList) {
    struct Case {
        const char* typed;
        const char* read;  // null: not a code
    } cases[] = {
        {"aardvark-cup-fox-zucchini", "aardvark-cup-fox-zucchini"},
        {"AARDVARK Cup fOX.zucchini", "aardvark-cup-fox-zucchini"},
        {"  aardvark -- cup__fox\tzucchini  ", "aardvark-cup-fox-zucchini"},
        {"aardvarkcupfoxzucchini", "aardvark-cup-fox-zucchini"},     // run together: three letters say where a word starts
        {"aardvark4cup,fox/zucchini\n", "aardvark-cup-fox-zucchini"},
        {"aardvark-cup-fox", nullptr},                        // three words
        {"aardvark-cup-fox-zucchini-acid", nullptr},         // five
        {"yo-yo cup fox zucchini", "yoyo-cup-fox-zucchini"},
        {"aardvar-kcup-fox-zucchini", "aardvark-cup-fox-zucchini"},  // the letters decide, not the gaps
        {"aardvark-cup-fox-zoo", nullptr},                    // a word cut short
        {"aardvark-cup-fox-zucchinis", nullptr},                  // a word with more
        {"aardvark-cups-fox-zucchini", nullptr},
        {"aardvak-cup-fox-zucchini", nullptr},                    // misspelt
        {"K7QM-X3PA-HR2D-W9TF-BN4E", nullptr},                // not words at all
        {"", nullptr},
    };
    for (const Case& c : cases) {
        WordsCode code;
        memset(&code, 0x55, sizeof code);
        int ok = words_code_read(c.typed, &code);
        EXPECT_EQ(ok, c.read != nullptr) << c.typed;
        if (ok) {
            char text[WORDS_CODE_TEXT];
            words_code_text(&code, text);
            EXPECT_STREQ(text, c.read) << c.typed;
        } else {
            WordsCode zero;
            memset(&zero, 0, sizeof zero);
            EXPECT_EQ(memcmp(&code, &zero, sizeof code), 0) << "what was read is wiped: " << c.typed;
        }
    }
}

TEST(Words, AFreshCodeReadsBackAndItsFirstWordNamesTheMeeting) {
    WordsCode a, b;
    ASSERT_EQ(words_code_new(&a), 1);
    ASSERT_EQ(words_code_new(&b), 1);
    char text[WORDS_CODE_TEXT], meeting[WORDS_CODE_TEXT];
    size_t n = words_code_text(&a, text);
    EXPECT_EQ(n, strlen(text));
    WordsCode back;
    ASSERT_EQ(words_code_read(text, &back), 1) << text;
    EXPECT_EQ(memcmp(&back, &a, sizeof a), 0);
    words_meeting_text(&a, meeting);
    EXPECT_STREQ(meeting, words_at(a.word[0]));
    EXPECT_EQ(std::string(text).rfind(std::string(meeting) + "-", 0), 0u) << text;
    EXPECT_NE(memcmp(&a, &b, sizeof a), 0);
}

TEST(Words, EveryPlaceOfAFreshCodeDrawsFromTheWholeList) {
    // 1,000 codes: each place meets about 54% of the list (1 - e^-0.77), far
    // more than a draw from part of it could.
    std::set<int> seen[WORDS_IN_CODE];
    for (int i = 0; i < 1000; i++) {
        WordsCode c;
        ASSERT_EQ(words_code_new(&c), 1);
        for (int k = 0; k < WORDS_IN_CODE; k++) {
            ASSERT_GE(c.word[k], 0);
            ASSERT_LT(c.word[k], WORDS_COUNT);
            seen[k].insert(c.word[k]);
        }
    }
    for (int k = 0; k < WORDS_IN_CODE; k++) {
        EXPECT_GT(seen[k].size(), 600u) << "place " << k;
        EXPECT_TRUE(*seen[k].rbegin() >= WORDS_COUNT - 100 && *seen[k].begin() < 100) << "place " << k;
    }
}

// A flood that tries to have a code checked every millisecond for a minute.
TEST(Guesses, AfterTenWrongCodesAtMostOneIsCheckedPerSecond) {
    Guesses g;
    guesses_reset(&g);
    int64_t start = 5000000;
    std::vector<int64_t> checked;
    for (int64_t now = start; now < start + 60000; now++) {
        for (int tries = 0; tries < 50 && guesses_may_check(&g, now); tries++) {
            checked.push_back(now);
            guesses_wrong(&g, now);
        }
    }
    ASSERT_GE(checked.size(), (size_t)GUESSES_FREE);
    for (int i = 0; i < GUESSES_FREE; i++) EXPECT_EQ(checked[(size_t)i], start) << "the first ten at once";
    EXPECT_EQ(checked[GUESSES_FREE], start + GUESS_EVERY_MS);
    for (size_t i = GUESSES_FREE; i < checked.size(); i++)
        EXPECT_GE(checked[i] - checked[i - 1], GUESS_EVERY_MS) << i;
    EXPECT_LE(checked.size(), (size_t)(GUESSES_FREE + 60));
    EXPECT_GE(checked.size(), (size_t)(GUESSES_FREE + 59));  // and the ration is given, not withheld
    EXPECT_EQ(guesses_due(&g), checked.back() + GUESS_EVERY_MS);
}

TEST(Guesses, AtTheRationTheTimeToGuessTheSecretIsOverTenYears) {
    double secret = std::pow((double)WORDS_COUNT, WORDS_IN_CODE - WORDS_MEETING);
    double mean_s = secret / 2 * GUESS_EVERY_MS / 1000.0;
    EXPECT_GT(mean_s / (365.25 * 24 * 3600), 10.0);
}

TEST(Guesses, TheJoinFromTheAddressWithFewestWrongCodesIsCheckedFirst) {
    struct Case {
        const char* what;
        std::vector<GuessWaiting> waiting;
        int first;
    } cases[] = {
        {"none waits", {}, -1},
        {"one", {{3, 1, 100}}, 0},
        {"fewer wrong codes, though later", {{40, 9, 100}, {40, 9, 90}, {0, 900, 700}, {12, 1, 50}}, 2},
        {"of the cleanest, the address that made fewest connections", {{0, 3000, 100}, {0, 2, 400}, {0, 2900, 50}}, 1},
        {"the earliest of the cleanest and quietest", {{5, 1, 300}, {0, 1, 400}, {0, 1, 200}, {0, 1, 250}}, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(guesses_pick(c.waiting), c.first) << c.what;
}

// Under a flood, a join from another address waits at most one turn: the
// ration is one check a second, and it takes the next. That holds from the
// flood's start too, when its addresses have no wrong code checked yet (a
// slow listener comes to the station's confirmation behind the flood's
// earlier ones): one address flooding, and eight.
TEST(Guesses, TheRightStationIsCheckedAtTheNextTurnUnderAFlood) {
    for (int addresses : {1, 8})
        for (int64_t right_came : {(int64_t)0, (int64_t)7300}) {
            SCOPED_TRACE(std::to_string(addresses) + " flooding, the station comes at " + std::to_string(right_came));
            Guesses g;
            guesses_reset(&g);
            std::vector<long> flood_wrong((size_t)addresses, 0);
            int64_t right_checked = -1;
            for (int64_t now = 0; now < 20000 && right_checked < 0; now += 10) {
                std::vector<GuessWaiting> waiting;
                for (int i = 0; i < 16; i++)  // always some waiting, queued before the station
                    waiting.push_back({flood_wrong[(size_t)(i % addresses)], 100 * now + 5, now - 10 * i - 10});
                if (now >= right_came) waiting.push_back({0, 1, right_came});
                if (!guesses_may_check(&g, now)) continue;
                int pick = guesses_pick(waiting);
                if (pick == 16) {
                    right_checked = now;
                } else {
                    guesses_wrong(&g, now);
                    flood_wrong[(size_t)(pick % addresses)]++;
                }
            }
            ASSERT_GE(right_checked, right_came);
            EXPECT_LE(right_checked - right_came, GUESS_EVERY_MS);
        }
}

}  // namespace
