// Conventional memory over a memfd: created by the host, inherited by the
// station across exec, mapped shared so that both see the same bytes.
#include "platform/memory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

uint8_t* conv_mem;

int mem_create() {
    int fd = memfd_create("conventional-memory", 0);
    if (fd < 0) return -1;
    if (ftruncate(fd, CONV_MEM_SIZE) != 0 || !mem_map(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

int mem_map(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)CONV_MEM_SIZE) return 0;
    void* p = mmap(nullptr, CONV_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 0;
    mem_unmap();
    conv_mem = (uint8_t*)p;
    return 1;
}

int mem_unmap() {
    if (conv_mem) munmap(conv_mem, CONV_MEM_SIZE);
    conv_mem = nullptr;
    return 1;
}

uint8_t* mem_linear(uint32_t linear) {
    if (!conv_mem || linear >= CONV_MEM_SIZE) return nullptr;
    return conv_mem + linear;
}

uint8_t* mem_far(uint16_t segment, uint16_t offset) {
    return mem_linear((uint32_t)segment * 16u + offset);
}

}  // namespace korvel
