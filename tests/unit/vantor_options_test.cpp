// vantor's command line: the words parsed into their record alone, and a
// wrong line named, with status 2, before anything else is looked at.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "join/code.h"
#include "vantor/options.h"
#include "vantor/vantor.h"

using namespace korvel;

namespace {

// The words as argv, "vantor" first; the strings stay in *store.
std::vector<char*> argv_of(std::vector<std::string>* store) {
    store->insert(store->begin(), "vantor");
    std::vector<char*> argv;
    for (std::string& w : *store) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return argv;
}

TEST(Options, EachWordLandsInItsField) {
    std::vector<std::string> words = {"--connect", "host.example:5000", "--code", "acid-cup-fox-zucchini",
                                      "--stop-and-wait", "--no-panel", "--program", "/opt/station",
                                      "--seed-messages"};
    std::vector<char*> argv = argv_of(&words);
    VantorOptions o;
    ASSERT_EQ(options_parse((int)words.size(), argv.data(), &o), OPTIONS_RUN);
    EXPECT_EQ(o.connecting, 1);
    EXPECT_STREQ(o.connect_to, "host.example:5000");
    EXPECT_EQ(o.have_code, 1);
    EXPECT_STREQ(o.code, "acid-cup-fox-zucchini");
    EXPECT_EQ(std::string(argv[4]).find_first_not_of('\0'), std::string::npos) << "the code is blanked in argv";
    EXPECT_EQ(o.stop_and_wait, 1);
    EXPECT_EQ(o.no_panel, 1);
    EXPECT_EQ(o.seed_messages, 1);
    EXPECT_STREQ(o.program, "/opt/station");
    EXPECT_EQ(o.listening, 0);
    EXPECT_EQ(o.local, nullptr);
    EXPECT_EQ(o.relay, nullptr);
}

TEST(Options, WhatTheLineAsksFor) {
    struct Case {
        std::vector<std::string> words;
        int wanted;
        int check;  // options_check's answer, for a line that asks to run
    } cases[] = {
        {{}, OPTIONS_RUN, 1},
        {{"--listen"}, OPTIONS_RUN, 1},
        {{"--listen", "--relay", "relay.example"}, OPTIONS_RUN, 1},
        {{"--local", "/tmp/x.sock"}, OPTIONS_RUN, 1},
        {{"--help"}, OPTIONS_HELP, 0},
        {{"--version"}, OPTIONS_VERSION, 0},
        {{"--local"}, OPTIONS_WRONG, 0},
        {{"--bogus"}, OPTIONS_WRONG, 0},
        {{"--listen", "--connect", "h"}, OPTIONS_RUN, 0},
        {{"--relay", "r"}, OPTIONS_RUN, 0},
        {{"--connect"}, OPTIONS_RUN, 0},
        {{"--listen", "--code-file", "-"}, OPTIONS_RUN, 0},
    };
    for (Case& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += " " + w;
        std::vector<std::string> store = c.words;
        std::vector<char*> argv = argv_of(&store);
        VantorOptions o;
        testing::internal::CaptureStderr();
        int wanted = options_parse((int)store.size(), argv.data(), &o);
        int check = wanted == OPTIONS_RUN ? options_check(&o) : 0;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(wanted, c.wanted) << line;
        EXPECT_EQ(check, c.check) << line << "\n" << said;
        int wrong = wanted == OPTIONS_WRONG || (wanted == OPTIONS_RUN && check == 0);
        EXPECT_EQ(said.empty(), !wrong) << "a line on stderr only for a wrong one:" << line << "\n" << said;
    }
}

// vantor's command line as given; its exit status, what it said on stderr in *said.
// Standard input is /dev/null, as under a script, so any check of the terminal fails.
static int vantor_with(std::vector<std::string> words, std::string* said) {
    words.insert(words.begin(), "vantor");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    int saved_in = dup(STDIN_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
    testing::internal::CaptureStderr();
    int code = vantor_main((int)words.size(), argv.data());
    *said = testing::internal::GetCapturedStderr();
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    return code;
}

// A wrong command line is named, with status 2, before anything else is
// looked at: the terminal, the station program, the network.
TEST(CommandLine, AWrongOneIsNamedWithStatus2BeforeTheTerminalCheck) {
    const char* right = "acid-cup-fox-zucchini";
    struct Case {
        std::vector<std::string> words;
        int code;
        const char* said;  // a part of the line on stderr
    } cases[] = {
        {{"--listen", "127.0.0.1:99999"}, 2, "'127.0.0.1:99999' is not an address to listen at"},
        {{"--listen", ":abc"}, 2, "':abc' is not an address to listen at"},
        {{"--listen", "[::1"}, 2, "'[::1' is not an address to listen at"},
        {{"--connect", "127.0.0.1:0", "--code", right}, 2, "'127.0.0.1:0' is not an address to join"},
        {{"--connect", ":47914", "--code", right}, 2, "':47914' is not an address to join"},
        {{"--connect", "127.0.0.1", "--code", "acid-cup"}, 2, "the code given with --code is not a join code"},
        {{"--connect", "127.0.0.1", "--code", "acid-cup-fox-zucchinis"}, 2, "is not a join code"},
        {{"--connect", "127.0.0.1", "--code", "K7QM-X3PA-HR2D-W9TF-BN4E"}, 2, "is not a join code"},
        {{"--connect", "--relay", "relay.example:0", "--code", right}, 2, "'relay.example:0' is not an address to join"},
        {{"--listen", "--relay", "[::1]x"}, 2, "'[::1]x' is not an address to join"},
        // Right, so it goes on to the terminal, which /dev/null is not.
        {{"--connect", "127.0.0.1:1", "--code", right, "--program", "/bin/true"}, 1, "terminal"},
        {{"--listen", "127.0.0.1:0", "--program", "/bin/true"}, 1, "terminal"},
    };
    for (const Case& c : cases) {
        std::string said;
        std::string line;
        for (const std::string& w : c.words) line += " " + w;
        EXPECT_EQ(vantor_with(c.words, &said), c.code) << line << "\n" << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << line << "\n" << said;
        // One short line a terminal shows whole.
        size_t start = 0;
        for (size_t end = said.find('\n'); end != std::string::npos; start = end + 1, end = said.find('\n', start))
            EXPECT_LE(end - start, 80u) << said.substr(start, end - start);
        if (c.code == 2) {
            EXPECT_EQ(said.find(right), std::string::npos) << "a code is never repeated";
        }
    }
}

// The help reads whole in an 80-column terminal.
TEST(CommandLine, TheHelpFitsEightyColumns) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    ASSERT_NE(out, nullptr);
    options_help(out);
    fclose(out);
    std::string help(text, size);
    free(text);
    EXPECT_NE(help.find("--connect"), std::string::npos);
    size_t start = 0;
    for (size_t end = help.find('\n'); end != std::string::npos; start = end + 1, end = help.find('\n', start))
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
}

// A wrong option gets one line that names it and points to the help, not the help itself.
TEST(CommandLine, AWrongOptionGetsOneLine) {
    for (std::vector<std::string> words : {std::vector<std::string>{"--bogus"}, {"--listen", "--local"}}) {
        std::string said;
        EXPECT_EQ(vantor_with(words, &said), 2) << said;
        EXPECT_EQ(said, "vantor: unknown or incomplete option '" + words.back() + "' (vantor --help lists them)\n");
    }
}

// The word mistyped is named with the nearest words of the list.
TEST(CommandLine, AMistypedWordOfTheCodeIsNamedWithTheNearestWords) {
    const struct {
        const char* typed;
        const char* said;
    } cases[] = {
        {"tigre-acid-cup-fox", "'tigre' is not a word of the code list; did you mean 'tiger'?"},
        {"acid-dig-cup-fox", "'dig' is not a word of the code list; did you mean 'dibs' or 'digit'?"},
        {"acid cup fox qqqqqqq", "'qqqqqqq' is not a word of the code list."},
        {"acid-cup-fox", "that is not a join code: four words from the join's word list."},
    };
    for (const auto& c : cases) {
        char line[200];
        join_code_why_not(c.typed, line, sizeof line);
        EXPECT_STREQ(line, c.said) << c.typed;
    }
    std::string said;
    EXPECT_EQ(vantor_with({"--connect", "127.0.0.1", "--code", "acid-cup-fox-tigre"}, &said), 2);
    EXPECT_NE(said.find("'tigre' is not a word of the code list; did you mean 'tiger'?\n"), std::string::npos) << said;
}

// Nothing listening at the port: said at once, before the code is asked for.
TEST(CommandLine, AConnectWhereNothingListensFailsBeforeTheCode) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);  // bound, never listening: connections are refused
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, (sockaddr*)&a, &len), 0);
    std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::string said;
    EXPECT_EQ(vantor_with({"--connect", where, "--program", "/bin/true"}, &said), 1);
    EXPECT_EQ(said, "vantor: nothing answers at " + where + ": connection refused\n");
    close(fd);
    EXPECT_EQ(vantor_with({"--connect", "no-such-host.invalid:5", "--program", "/bin/true"}, &said), 1);
    EXPECT_NE(said.find("vantor: cannot find no-such-host.invalid"), std::string::npos) << said;
}

}  // namespace
