// Placeholder: the network join arrives with the encrypted link.
#include <cstdio>

#include "host/vantor.h"

namespace korvel {

int join_listen(const char*, Joined*) {
    fprintf(stderr, "vantor: the network link is not available in this build\n");
    return 0;
}

int join_connect(const char*, const char*, Joined*) {
    fprintf(stderr, "vantor: the network link is not available in this build\n");
    return 0;
}

}  // namespace korvel
