// The tags: the entries of the list chosen for one send. A tag belongs to a
// name, so a reread of the list (a file arrived meanwhile) keeps it; moving
// to another directory drops them all. "." and ".." are never tagged.
#include <set>
#include <string>

#include "browser/browser.h"
#include "platform/files.h"

namespace korvel {

static std::set<std::string> tags;

static int taggable(const DirEntry* e) {
    return e->name[0] != 0 && std::string(e->name) != "." && std::string(e->name) != "..";
}

int entry_tagged(const DirEntry* e) { return !tags.empty() && tags.count(e->name) > 0; }

int tag_toggle(int index) {
    if (index < 0 || index >= entry_count || !taggable(&entries[index])) return 0;
    std::string name = entries[index].name;
    if (!tags.erase(name)) tags.insert(name);
    return 1;
}

int tag_all() {
    for (int i = 0; i < entry_count; i++)
        if (taggable(&entries[i])) tags.insert(entries[i].name);
    return 1;
}

int tag_clear() {
    tags.clear();
    return 1;
}

int tag_count(int64_t* bytes) {
    int n = 0;
    if (bytes) *bytes = 0;
    if (tags.empty()) return 0;
    for (int i = 0; i < entry_count; i++) {
        if (!entry_tagged(&entries[i])) continue;
        n++;
        if (bytes && !(entries[i].attrib & ATTR_DIRECTORY)) *bytes += entries[i].size;
    }
    return n;
}

std::vector<std::string> tagged_names() {
    std::vector<std::string> names;
    for (int i = 0; i < entry_count; i++)
        if (entry_tagged(&entries[i])) names.push_back(entries[i].name);
    return names;
}

}  // namespace korvel
