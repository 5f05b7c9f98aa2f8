// Sealing the link's records and choosing the cipher. A record's number is
// its nonce and its length header the associated data, so a record that was
// changed, dropped, replayed or moved does not open.
#include "link/seal.h"

#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace korvel {

int link_aes_usable() { return sodium_init() >= 0 && crypto_aead_aes256gcm_is_available(); }

// Long records go through libcrypto, whose AES-256-GCM runs about twice as
// fast as libsodium's once a record holds a few blocks, and whose
// ChaCha20-Poly1305 (wide vector code) about three times; short ones (one
// block, an acknowledgement) through libsodium, whose call costs less. Both
// produce the same bytes, so the choice is each side's own.
enum { BULK_MIN_BYTES = 4096 };

static EVP_CIPHER_CTX* bulk_context(uint32_t cipher, const uint8_t* key, int encrypt) {
    // The cipher is built in; the machine's OpenSSL configuration has nothing
    // to add to it, and reading it costs memory.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return nullptr;
    const EVP_CIPHER* kind = cipher == LINK_AES256_GCM ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    if (c && EVP_CipherInit_ex(c, kind, nullptr, key, nullptr, encrypt) == 1) return c;
    EVP_CIPHER_CTX_free(c);
    return nullptr;
}

void seal_free(Link* l) {
    EVP_CIPHER_CTX_free(l->bulk_out);
    EVP_CIPHER_CTX_free(l->bulk_in);
    l->bulk_out = l->bulk_in = nullptr;
}

int link_seal(Link* l, const LinkKeys* keys) {
    int aes = keys->cipher == LINK_AES256_GCM;
    seal_free(l);
    if (sodium_init() < 0 || (aes && !link_aes_usable()) || (!aes && keys->cipher != LINK_CHACHA20_POLY1305)) {
        l->lost = l->in_done = 1;
        return 0;
    }
    l->keys = *keys;
    l->keys.sealed = 1;
    if (aes) {
        crypto_aead_aes256gcm_beforenm(&l->aes_out, l->keys.out);
        crypto_aead_aes256gcm_beforenm(&l->aes_in, l->keys.in);
    }
    l->bulk_out = bulk_context(l->keys.cipher, l->keys.out, 1);
    l->bulk_in = bulk_context(l->keys.cipher, l->keys.in, 0);
    if (!l->bulk_out || !l->bulk_in) {
        seal_free(l);
        l->lost = l->in_done = 1;
        return 0;
    }
    return 1;
}

static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == crypto_aead_aes256gcm_NPUBBYTES, "one nonce for both");
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == LINK_TAG_BYTES && crypto_aead_aes256gcm_ABYTES == LINK_TAG_BYTES,
              "one tag size for both");
enum { NONCE_BYTES = crypto_aead_aes256gcm_NPUBBYTES };

static void frame_nonce(uint8_t* nonce, uint64_t count) {
    memset(nonce, 0, NONCE_BYTES);
    for (int i = 0; i < 8; i++) nonce[4 + i] = (uint8_t)(count >> (8 * i));
}

static int bulk_seal(EVP_CIPHER_CTX* c, uint8_t* p, size_t n, uint8_t* tag, const uint8_t* ad,
                     const uint8_t* nonce) {
    int len = 0, last = 0;
    return EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(c, nullptr, &len, ad, FRAME_HEADER) == 1 &&
           EVP_EncryptUpdate(c, p, &len, p, (int)n) == 1 &&
           EVP_EncryptFinal_ex(c, p + len, &last) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, LINK_TAG_BYTES, tag) == 1;
}

static int bulk_open(EVP_CIPHER_CTX* c, uint8_t* p, size_t n, const uint8_t* tag, const uint8_t* ad,
                     const uint8_t* nonce) {
    int len = 0, last = 0;
    int ok = EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
             EVP_DecryptUpdate(c, nullptr, &len, ad, FRAME_HEADER) == 1 &&
             EVP_DecryptUpdate(c, p, &len, p, (int)n) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, LINK_TAG_BYTES, (void*)tag) == 1 &&
             EVP_DecryptFinal_ex(c, p + len, &last) == 1;
    // The bytes were opened before the tag was checked: a forgery leaves none.
    if (!ok) sodium_memzero(p, n);
    return ok;
}

int seal_apply(Link* l, uint8_t* p, size_t n, uint8_t* tag, const uint8_t* ad, uint64_t count) {
    uint8_t nonce[NONCE_BYTES];
    frame_nonce(nonce, count);
    if (n >= BULK_MIN_BYTES) return bulk_seal(l->bulk_out, p, n, tag, ad, nonce);
    if (l->keys.cipher != LINK_AES256_GCM)
        return crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, tag, nullptr, p, n, ad, FRAME_HEADER, nullptr,
                                                                  nonce, l->keys.out) == 0;
    return crypto_aead_aes256gcm_encrypt_detached_afternm(p, tag, nullptr, p, n, ad, FRAME_HEADER, nullptr, nonce,
                                                          &l->aes_out) == 0;
}

int seal_open(Link* l, uint8_t* p, size_t n, const uint8_t* tag, const uint8_t* ad, uint64_t count) {
    uint8_t nonce[NONCE_BYTES];
    frame_nonce(nonce, count);
    if (n >= BULK_MIN_BYTES) return bulk_open(l->bulk_in, p, n, tag, ad, nonce);
    if (l->keys.cipher != LINK_AES256_GCM)
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(p, nullptr, p, n, tag, ad, FRAME_HEADER, nonce,
                                                                  l->keys.in) == 0;
    return crypto_aead_aes256gcm_decrypt_detached_afternm(p, nullptr, p, n, tag, ad, FRAME_HEADER, nonce,
                                                          &l->aes_in) == 0;
}

}  // namespace korvel
