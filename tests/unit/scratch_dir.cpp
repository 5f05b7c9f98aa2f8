/*
 * Makes a unique directory the process's current one; enter() stores both paths that leave()
 * needs, so it comes first.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace korvel {

int ScratchDir::enter(const char* tag) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 0;
    old_dir = buf;
    std::string tmpl = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/korvel-" + tag + ".XXXXXX";
    // mkdtemp overwrites the Xs in place, so it gets a writable, zero-ended copy.
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (!mkdtemp(t.data())) return 0;
    dir = t.data();
    return chdir(dir.c_str()) == 0;
}

int ScratchDir::leave() {
    if (chdir(old_dir.c_str()) != 0) return 0;
    std::string cmd = "rm -rf '" + dir + "'";
    return system(cmd.c_str()) == 0;
}

}  // namespace korvel
