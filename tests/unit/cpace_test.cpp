// The join's key exchange: the published test vectors for ristretto255 with
// SHA-512 (revision 21 of the exchange's definition, whose inputs differ
// from earlier ones), then what a run between two sides must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <sodium.h>
#include <string>
#include <vector>

#include "join/cpace.h"

using namespace korvel;

namespace {

// Two hex digits make one byte, so the buffer starts at half the text's length and is then cut to
// the n bytes really decoded. With no end pointer given, sodium_hex2bin fails on trailing
// characters it can't read. The check is an EXPECT because an ASSERT can't be used in a function
// that returns a value, so the caller goes on after a failure.
std::vector<uint8_t> hex(const char* h) {
    std::vector<uint8_t> out(strlen(h) / 2);
    size_t n = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), h, strlen(h), nullptr, &n, nullptr), 0) << h;
    out.resize(n);
    return out;
}

std::string hex_of(const uint8_t* p, size_t n) {
    // sodium_bin2hex also writes a closing NUL and needs room for it: 32 bytes take 65 characters.
    // The resize below drops that NUL, which would otherwise count as part of the string and make
    // the comparisons with the constants fail.
    std::string s(2 * n + 1, 0);
    sodium_bin2hex(&s[0], s.size(), p, n);
    s.resize(2 * n);
    return s;
}

// The vectors' inputs and outputs.
const char PRS[] = "Password";
const char CI_HEX[] = "0b415f696e69746961746f720b425f726573706f6e646572";
const char SID_HEX[] = "7e4b4791d6a8ef019b936c79fb7f2c57";
const char G_HEX[] = "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
const char YA_SCALAR_HEX[] = "da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08";
const char YA_HEX[] = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
const char YB_SCALAR_HEX[] = "d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d";
const char YB_HEX[] = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
const char K_HEX[] = "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f";
const char ISK_HEX[] =
    "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
    "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447";
const char VALID_S_HEX[] = "7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05";
const char VALID_X_HEX[] = "2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c";
const char VALID_PRODUCT_HEX[] = "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e";
// This is VALID_X_HEX with its first byte lowered from 2c to 2b. The encoding is little-endian, so
// that byte holds the lowest bit. An odd value is a "negative" one, which ristretto255 decoding
// rejects.
const char INVALID_Y1_HEX[] = "2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c";
const char IDENTITY_HEX[] = "0000000000000000000000000000000000000000000000000000000000000000";

// Each step feeds the next: the generator gives both messages, the messages give the secret, and
// the secret gives the session key. The calls whose output is used further on are ASSERTs, so that
// one failure doesn't bring a row of misleading ones after it.
TEST(CpaceVectors, GeneratorMessagesSecretAndSessionKey) {
    std::vector<uint8_t> ci = hex(CI_HEX), sid = hex(SID_HEX);
    uint8_t g[CPACE_POINT_BYTES];
    ASSERT_EQ(cpace_generator((const uint8_t*)PRS, strlen(PRS), ci.data(), ci.size(), sid.data(), sid.size(), g), 1);
    EXPECT_EQ(hex_of(g, sizeof g), G_HEX);

    // The scalars come from the vectors and not from cpace_scalar, since a random one would give
    // messages that no constant could match.
    std::vector<uint8_t> ya = hex(YA_SCALAR_HEX), yb = hex(YB_SCALAR_HEX);
    uint8_t msg_a[CPACE_POINT_BYTES], msg_b[CPACE_POINT_BYTES];
    ASSERT_EQ(cpace_share(ya.data(), g, msg_a), 1);
    ASSERT_EQ(cpace_share(yb.data(), g, msg_b), 1);
    EXPECT_EQ(hex_of(msg_a, sizeof msg_a), YA_HEX);
    EXPECT_EQ(hex_of(msg_b, sizeof msg_b), YB_HEX);

    uint8_t ka[CPACE_POINT_BYTES], kb[CPACE_POINT_BYTES];
    // Each side multiplies the other's message by its own scalar. Both products must come to the
    // same K, whichever side computes it.
    ASSERT_EQ(cpace_secret(ya.data(), msg_b, ka), 1);
    ASSERT_EQ(cpace_secret(yb.data(), msg_a, kb), 1);
    EXPECT_EQ(hex_of(ka, sizeof ka), K_HEX);
    EXPECT_EQ(hex_of(kb, sizeof kb), K_HEX);

    // Arrays of single characters have no closing NUL, so sizeof gives the three bytes that belong
    // in the key's input. A string literal would add a fourth and change the result.
    const uint8_t ada[] = {'A', 'D', 'a'}, adb[] = {'A', 'D', 'b'};
    uint8_t isk[CPACE_KEY_BYTES];
    cpace_session_key(sid.data(), sid.size(), ka, msg_a, ada, sizeof ada, msg_b, adb, sizeof adb, isk);
    EXPECT_EQ(hex_of(isk, sizeof isk), ISK_HEX);
}

TEST(CpaceVectors, ScalarMultiplicationOfAValidElement) {
    std::vector<uint8_t> s = hex(VALID_S_HEX), x = hex(VALID_X_HEX);
    uint8_t k[CPACE_POINT_BYTES];
    ASSERT_EQ(cpace_secret(s.data(), x.data(), k), 1);
    EXPECT_EQ(hex_of(k, sizeof k), VALID_PRODUCT_HEX);
}

TEST(CpaceVectors, AnInvalidEncodingAndTheIdentityAreRefused) {
    std::vector<uint8_t> s = hex(VALID_S_HEX);
    for (const char* bad : {INVALID_Y1_HEX, IDENTITY_HEX}) {
        std::vector<uint8_t> y = hex(bad);
        uint8_t k[CPACE_POINT_BYTES];
        // The fill makes the last check mean something: a refusal that left the buffer alone would
        // show a5 bytes, and one that left a product would show that. IDENTITY_HEX serves there
        // simply as 32 zero bytes.
        memset(k, 0xa5, sizeof k);
        EXPECT_EQ(cpace_secret(s.data(), y.data(), k), 0) << bad;
        EXPECT_EQ(hex_of(k, sizeof k), IDENTITY_HEX) << "nothing of a refused product is left: " << bad;
    }
}

// One side of a run, with its own code, channel, session and data.
struct Side {
    std::string code, ci, sid, ad;
    // Both arrays are unset until start() has succeeded, so nothing may read them before that.
    uint8_t y[CPACE_SCALAR_BYTES];
    uint8_t share[CPACE_POINT_BYTES];
    // Derives the generator from the side's own code, channel and session, then draws a scalar and
    // computes the message to send. It returns 0 if either the generator or the message fails. Two
    // sides share a generator only when all three inputs agree.
    int start() {
        uint8_t g[CPACE_POINT_BYTES];
        if (!cpace_generator((const uint8_t*)code.data(), code.size(), (const uint8_t*)ci.data(), ci.size(),
                             (const uint8_t*)sid.data(), sid.size(), g))
            return 0;
        cpace_scalar(y);
        return cpace_share(y, g, share);
    }
};

// What a run ends with on each side: whether each got a key, and whether
// each accepts the other's confirmation.
struct Outcome {
    int a_key, b_key;
    // The two keys are compared directly, which only a test holding both sides can do. The fields
    // below show what each side could find out for itself.
    int same_key;
    int a_accepts, b_accepts;
};

// A runs the initiator's part, B the responder's; `change` may alter what
// each receives (the message, then the data) on the way.
Outcome run(Side a, Side b,
            void (*change)(uint8_t* to_b, std::string* ad_to_b, uint8_t* to_a, std::string* ad_to_a) = nullptr) {
    // Zeroed first, so a run that ends early reports no shared key and no acceptance. Both sides
    // are passed by value, so start() fills copies and the caller's cases stay as they were.
    Outcome o{};
    EXPECT_EQ(a.start(), 1);
    EXPECT_EQ(b.start(), 1);
    uint8_t to_b[CPACE_POINT_BYTES], to_a[CPACE_POINT_BYTES];
    // What arrives is kept apart from what was sent. A change then alters only the receiver's
    // view, while the sender goes on computing with its own original, as it would if the change
    // were made on the way.
    memcpy(to_b, a.share, sizeof to_b);
    memcpy(to_a, b.share, sizeof to_a);
    std::string ad_to_b = a.ad, ad_to_a = b.ad;
    if (change) change(to_b, &ad_to_b, to_a, &ad_to_a);
    uint8_t ka[CPACE_POINT_BYTES], kb[CPACE_POINT_BYTES], ia[CPACE_KEY_BYTES], ib[CPACE_KEY_BYTES];
    o.a_key = cpace_secret(a.y, to_a, ka);
    o.b_key = cpace_secret(b.y, to_b, kb);
    // Without both secrets there is nothing to derive keys from. The two flags already set tell
    // which side refused.
    if (!o.a_key || !o.b_key) return o;
    const uint8_t* sa = (const uint8_t*)a.sid.data();
    const uint8_t* sb = (const uint8_t*)b.sid.data();
    // Both calls put the initiator's message and data before the responder's, whoever is
    // computing. A passes its own share first and the received one second; B passes the received
    // one first. Swapping the order on one side would give different keys even in an unaltered
    // run.
    cpace_session_key(sa, a.sid.size(), ka, a.share, (const uint8_t*)a.ad.data(), a.ad.size(), to_a,
                      (const uint8_t*)ad_to_a.data(), ad_to_a.size(), ia);
    cpace_session_key(sb, b.sid.size(), kb, to_b, (const uint8_t*)ad_to_b.data(), ad_to_b.size(), b.share,
                      (const uint8_t*)b.ad.data(), b.ad.size(), ib);
    o.same_key = memcmp(ia, ib, sizeof ia) == 0;
    uint8_t ta[CPACE_TAG_BYTES], tb[CPACE_TAG_BYTES];
    // Each side makes its tag over the message and data it sent itself. The other side checks that
    // tag against what it received, under its own key, so a difference in the key, message or data
    // has to show there.
    cpace_confirm(sa, a.sid.size(), ia, a.share, (const uint8_t*)a.ad.data(), a.ad.size(), ta);
    cpace_confirm(sb, b.sid.size(), ib, b.share, (const uint8_t*)b.ad.data(), b.ad.size(), tb);
    o.b_accepts = cpace_confirmed(sb, b.sid.size(), ib, to_b, (const uint8_t*)ad_to_b.data(), ad_to_b.size(), ta);
    o.a_accepts = cpace_confirmed(sa, a.sid.size(), ia, to_a, (const uint8_t*)ad_to_a.data(), ad_to_a.size(), tb);
    return o;
}

Side side(const char* code, const char* ad) {
    Side s;
    s.code = code;
    s.ci = "vantor net 3 connector listener";
    s.sid = "0123456789abcdef";
    s.ad = ad;
    return s;
}

TEST(Cpace, TheSameCodeGivesBothSidesOneKeyAndEachConfirmsTheOther) {
    Outcome o = run(side("ample-cactus-hurry-zoom", "A"), side("ample-cactus-hurry-zoom", "B"));
    EXPECT_TRUE(o.a_key && o.b_key);
    EXPECT_TRUE(o.same_key);
    EXPECT_TRUE(o.a_accepts);
    EXPECT_TRUE(o.b_accepts);
}

TEST(Cpace, ADifferentCodeChannelOrSessionIsRefusedBothWays) {
    // Each changed input keeps its length: "zone" for "zoom", two words swapped, one letter in
    // another case. The refusal must therefore come from the contents and not from a size.
    struct Case {
        const char* what;
        Side b;
    } cases[] = {
        {"a wrong code", side("ample-cactus-hurry-zone", "B")},
        {"another channel", [] { Side s = side("ample-cactus-hurry-zoom", "B"); s.ci = "vantor net 3 listener connector"; return s; }()},
        {"another session", [] { Side s = side("ample-cactus-hurry-zoom", "B"); s.sid = "0123456789abcdeF"; return s; }()},
    };
    for (const Case& c : cases) {
        Outcome o = run(side("ample-cactus-hurry-zoom", "A"), c.b);
        ASSERT_TRUE(o.a_key && o.b_key) << c.what;  // nothing tells a wrong code before the confirmation
        EXPECT_FALSE(o.same_key) << c.what;
        EXPECT_FALSE(o.a_accepts) << c.what;
        EXPECT_FALSE(o.b_accepts) << c.what;
    }
}

// A valid element other than the one sent: the point a man in the middle would send.
void other_point(uint8_t* p) {
    // Random bytes mapped onto the group always give a valid encoding, so cpace_secret takes the
    // point and the run reaches the confirmation. Plain random bytes would often be refused as an
    // encoding and test something else.
    uint8_t h[crypto_core_ristretto255_HASHBYTES];
    randombytes_buf(h, sizeof h);
    crypto_core_ristretto255_from_hash(p, h);
}

TEST(Cpace, AMessageOrItsDataChangedEitherWayIsRefused) {
    // The data changes leave both secrets equal, so only the session key's other inputs can tell
    // them. One keeps the length ('A' becomes '@'), the other grows it ("B" becomes "Bx").
    struct Case {
        const char* what;
        void (*change)(uint8_t*, std::string*, uint8_t*, std::string*);
    } cases[] = {
        {"the initiator's message", [](uint8_t* to_b, std::string*, uint8_t*, std::string*) { other_point(to_b); }},
        {"the responder's message", [](uint8_t*, std::string*, uint8_t* to_a, std::string*) { other_point(to_a); }},
        {"the initiator's data", [](uint8_t*, std::string* ad, uint8_t*, std::string*) { (*ad)[0] ^= 1; }},
        {"the responder's data", [](uint8_t*, std::string*, uint8_t*, std::string* ad) { ad->push_back('x'); }},
    };
    for (const Case& c : cases) {
        Outcome o = run(side("ample-cactus-hurry-zoom", "A"), side("ample-cactus-hurry-zoom", "B"), c.change);
        ASSERT_TRUE(o.a_key && o.b_key) << c.what;
        EXPECT_FALSE(o.same_key) << c.what;
        // Only one direction was altered, yet both sides must refuse, because each checks the
        // other's tag under a key that no longer matches.
        EXPECT_FALSE(o.a_accepts) << c.what;
        EXPECT_FALSE(o.b_accepts) << c.what;
    }
}

TEST(Cpace, TheIdentityOrABadEncodingInEitherMessageEndsTheRun) {
    struct Case {
        const char* what;
        void (*change)(uint8_t*, std::string*, uint8_t*, std::string*);
        // Only the side that receives the bad message fails to get a secret; the other was given a
        // good one and still succeeds. All bytes ff stand for a number above the field's prime,
        // hence not canonical.
        int a_key, b_key;
    } cases[] = {
        {"identity to the responder", [](uint8_t* to_b, std::string*, uint8_t*, std::string*) { memset(to_b, 0, CPACE_POINT_BYTES); }, 1, 0},
        {"identity to the initiator", [](uint8_t*, std::string*, uint8_t* to_a, std::string*) { memset(to_a, 0, CPACE_POINT_BYTES); }, 0, 1},
        {"non-canonical to the responder", [](uint8_t* to_b, std::string*, uint8_t*, std::string*) { memset(to_b, 0xff, CPACE_POINT_BYTES); }, 1, 0},
        {"negative to the initiator", [](uint8_t*, std::string*, uint8_t* to_a, std::string*) { memcpy(to_a, hex(INVALID_Y1_HEX).data(), CPACE_POINT_BYTES); }, 0, 1},
    };
    for (const Case& c : cases) {
        Outcome o = run(side("ample-cactus-hurry-zoom", "A"), side("ample-cactus-hurry-zoom", "B"), c.change);
        EXPECT_EQ(o.a_key, c.a_key) << c.what;
        EXPECT_EQ(o.b_key, c.b_key) << c.what;
    }
}

TEST(Cpace, EveryRunDrawsAFreshScalarAndMessage) {
    // The copy is made before either start(), so both runs have the same code, channel and
    // session, and thus the same generator. Any difference in the messages comes from the scalars.
    Side a = side("ample-cactus-hurry-zoom", "A"), b = a;
    ASSERT_EQ(a.start(), 1);
    ASSERT_EQ(b.start(), 1);
    EXPECT_NE(memcmp(a.y, b.y, sizeof a.y), 0);
    EXPECT_NE(memcmp(a.share, b.share, sizeof a.share), 0);
}

}  // namespace
