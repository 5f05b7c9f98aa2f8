// Conventional memory: the real-mode address space (1 MiB + 64 KiB) as a shared
// memory object that the host creates and the station maps. A segment:offset
// pair resolves to segment * 16 + offset in it.
#pragma once
#include <cstdint>

namespace korvel {

enum : uint32_t { CONV_MEM_SIZE = 0x110000 };

extern uint8_t* conv_mem;  // null until created or mapped

int mem_create();          // a new zeroed object, mapped here; its descriptor, or -1
int mem_map(int fd);       // maps the object behind fd; 1 on success
int mem_unmap();
uint8_t* mem_linear(uint32_t linear);                   // null when outside the memory
uint8_t* mem_far(uint16_t segment, uint16_t offset);    // segment:offset

}  // namespace korvel
