// Making, reading and hashing join codes. Each character is drawn uniformly
// from the alphabet by the system's random source, so a code holds
// 20 * log2(31), about 99, bits: far beyond guessing within the ten tries a
// listener allows, and beyond an offline search of a recorded join.
#include "host/joincode.h"

#include <cstring>
#include <sodium.h>

namespace korvel {

const char JOIN_ALPHABET[] = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

int join_code_new(char* text) {
    if (sodium_init() < 0) return 0;
    uint32_t size = (uint32_t)strlen(JOIN_ALPHABET);
    int k = 0;
    for (int i = 0; i < JOIN_CODE_CHARS; i++) {
        if (i > 0 && i % JOIN_CODE_GROUP == 0) text[k++] = '-';
        text[k++] = JOIN_ALPHABET[randombytes_uniform(size)];
    }
    text[k] = 0;
    return 1;
}

int join_code_normalise(const char* typed, char* canonical) {
    int k = 0;
    for (const char* p = typed; *p; p++) {
        char c = *p;
        if (c == ' ' || c == '\t' || c == '-' || c == '.' || c == '_') continue;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (!strchr(JOIN_ALPHABET, c) || c == 0 || k == JOIN_CODE_CHARS) return 0;
        canonical[k++] = c;
    }
    canonical[k] = 0;
    return k == JOIN_CODE_CHARS;
}

int join_code_key(const char* canonical, uint8_t* key) {
    static const char CONTEXT[] = "vantor join code 1";
    crypto_generichash_state st;
    if (sodium_init() < 0 || crypto_generichash_init(&st, nullptr, 0, JOIN_KEY_BYTES) != 0) return 0;
    crypto_generichash_update(&st, (const uint8_t*)CONTEXT, sizeof CONTEXT);
    crypto_generichash_update(&st, (const uint8_t*)canonical, strlen(canonical));
    crypto_generichash_final(&st, key, JOIN_KEY_BYTES);
    return 1;
}

}  // namespace korvel
