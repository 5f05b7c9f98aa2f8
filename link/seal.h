// What the link's reading and writing need of the cipher (seal.cpp): a
// record's bytes sealed and opened in place, numbered by the record's count.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/link.h"

namespace korvel {

// Seals n bytes at p in place; the tag goes to tag. ad: the record's length.
// 0 when the cipher failed.
int seal_apply(Link* l, uint8_t* p, size_t n, uint8_t* tag, const uint8_t* ad, uint64_t count);
// Opens n bytes at p in place; 0 when they or their length were changed.
int seal_open(Link* l, uint8_t* p, size_t n, const uint8_t* tag, const uint8_t* ad, uint64_t count);
void seal_free(Link* l);  // frees the long records' contexts, their key schedules wiped as they go

}  // namespace korvel
