// A fresh directory under the temp dir, made current; leave() goes back to
// where the test was and removes the directory with everything in it.
#pragma once
#include <string>

namespace korvel {

struct ScratchDir {
    std::string old_dir, dir;
    int enter(const char* tag);
    int leave();
};

}  // namespace korvel
