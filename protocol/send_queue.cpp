// What F1 names while this station sends: it waits here, in the order the
// keys came, and goes as a batch of its own once the batch under way has
// ended, however that one ended (whole, refused, stopped on either side).
// Each queued send holds its directory open, so it goes from where it was
// chosen whatever the list shows by then. An entry named again while it is
// queued, or while it is the one going, is held once. An entry that has gone
// by its turn is skipped with the batch's own line for it; the rest of its
// send goes.
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/files.h"
#include "protocol/batch_send.h"
#include "protocol/send_queue.h"
#include "screen/companion.h"
#include "screen/screen.h"

namespace korvel {

struct Queued {
    int dir;                         // where the entries were chosen, held open
    std::string where;               // its path, to tell the same entry named twice
    std::vector<std::string> names;  // entries of that directory, in order
};

enum { QUEUE_MAX = 100 };  // sends, each holding a directory open

static std::deque<Queued> queued;
static std::string going_where;  // the send under way, as it was chosen
static std::vector<std::string> going_names;

static std::string current_path() {
    char path[4096];
    return dir_current(path, sizeof path) ? std::string(path) : std::string();
}

static int has(const std::vector<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (n == name) return 1;
    return 0;
}

// 1 when `name` of `where` goes already (2) or waits (1); 0 otherwise. An
// unknown path (too long to tell) never matches.
static int held(const std::string& where, const std::string& name) {
    if (where.empty()) return 0;
    if (batch_send_going() && where == going_where && has(going_names, name)) return 2;
    for (const Queued& q : queued)
        if (q.where == where && has(q.names, name)) return 1;
    return 0;
}

int send_queue_start(const std::vector<std::string>& names) {
    std::vector<const char*> list;
    for (const std::string& n : names) list.push_back(n.c_str());
    if (!batch_send_start(list.data(), (int)list.size())) return 0;
    going_where = current_path();
    going_names = names;
    return 1;
}

int send_queue_add(const std::vector<std::string>& names) {
    if (names.empty()) return 0;
    std::string where = current_path();
    std::vector<std::string> fresh;
    for (const std::string& n : names)
        if (!held(where, n) && !has(fresh, n)) fresh.push_back(n);
    const char* first = names[0].c_str();
    if (fresh.empty()) {
        const char* how = held(where, names[0]) == 2 ? "being sent already" : "queued already";
        return status_notice(first, 1, names.size() == 1 ? "'%s' is %s" : "'%s' and the rest are %s", how);
    }
    first = fresh[0].c_str();
    if (queued.size() >= QUEUE_MAX)
        return status_notice(first, 1, "'%s' not queued: %d sends wait already", (int)queued.size());
    int dir = dir_open_current();
    if (dir < 0) return status_notice(first, 1, "Cannot queue '%s': %s", strerror(errno));
    queued.push_back(Queued{dir, where, fresh});
    int before = (int)queued.size() - 1;
    int more = (int)fresh.size() - 1;
    if (more == 0 && before == 0) return status_notice(first, 1, "'%s' will go when the send under way ends");
    if (more == 0)
        return status_notice(first, 1, "'%s' will go after the %d send%s queued before it", before,
                             before == 1 ? "" : "s");
    if (before == 0) return status_notice(first, 1, "'%s' and %d more will go when the send under way ends", more);
    return status_notice(first, 1, "'%s' and %d more will go after the %d send%s queued before them", more, before,
                         before == 1 ? "" : "s");
}

int send_queue_next() {
    while (!queued.empty() && !batch_send_going()) {
        Queued q = queued.front();
        queued.pop_front();
        std::vector<std::string> here;
        for (const std::string& n : q.names) {
            FileInfo info;
            if (file_info_at(q.dir, n.c_str(), &info)) {
                here.push_back(n);
                continue;
            }
            // As the batch says it of an entry it cannot find.
            std::string why = strerror(errno);
            status_naming(n.c_str(), 1, "Skipped '%s': %s", why.c_str());
            companion_event(CE_REFUSED, "Skipped '%s': %s", n.c_str(), why.c_str());
        }
        if (here.empty()) {
            file_close(q.dir);
            continue;
        }
        std::vector<const char*> list;
        for (const std::string& n : here) list.push_back(n.c_str());
        if (!batch_send_start_in(q.dir, list.data(), (int)list.size())) return 0;  // it closed q.dir
        going_where = q.where;
        going_names = here;
        return 1;
    }
    return 0;
}

int send_queue_length() {
    int n = 0;
    for (const Queued& q : queued) n += (int)q.names.size();
    return n;
}

int send_queue_clear() {
    int n = send_queue_length();
    for (const Queued& q : queued) file_close(q.dir);
    queued.clear();
    return n;
}

}  // namespace korvel
