// The software interrupt table: 256 vectors, empty until a handler is installed.
#include "platform/interrupt.h"

namespace korvel {

static IntHandler vectors[256];

IntHandler int_install(int number, IntHandler handler) {
    IntHandler old = vectors[number & 0xFF];
    vectors[number & 0xFF] = handler;
    return old;
}

int int_raise(int number) {
    IntHandler h = vectors[number & 0xFF];
    return h ? h() : 0;
}

}  // namespace korvel
