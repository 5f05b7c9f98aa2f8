// Numbers as the wire carries them: 32-bit (and, in offers, 64-bit) little-endian whatever the
// machine, in the station's messages and in the link's frame and record
// lengths alike.
#pragma once
#include <cstdint>

namespace korvel {

inline int32_t get32(const uint8_t* p) {
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
}

inline void put32(uint8_t* p, int32_t v) {
    uint32_t u = (uint32_t)v;
    p[0] = (uint8_t)u;
    p[1] = (uint8_t)(u >> 8);
    p[2] = (uint8_t)(u >> 16);
    p[3] = (uint8_t)(u >> 24);
}

inline int64_t get64(const uint8_t* p) {
    return (int64_t)((uint64_t)(uint32_t)get32(p) | (uint64_t)(uint32_t)get32(p + 4) << 32);
}

inline void put64(uint8_t* p, int64_t v) {
    put32(p, (int32_t)(uint32_t)(uint64_t)v);
    put32(p + 4, (int32_t)(uint32_t)((uint64_t)v >> 32));
}

}  // namespace korvel
