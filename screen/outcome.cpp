// The outcome of a batch and what a broken run kept, as words. A batch that
// went whole is named with what it moved (a folder updated where it was, with
// what became of its files); one that did not says how many of
// its entries went and then the line its first trouble left; entries the
// sender left out are counted last, in the same words on both sides. Sizes
// of files are exact below a million bytes and in three figures above.
#include "screen/outcome.h"

#include <cstdio>

#include "browser/browser.h"
#include "platform/console.h"

namespace korvel {

static std::string files_text(int files) {
    format_size(files);
    return std::string(size_text) + (files == 1 ? " file" : " files");
}

// A single file's size is told to the byte while it is short enough to read.
static std::string file_size_text(int64_t bytes) {
    if (bytes >= 1000000) return bytes_short(bytes);
    format_size(bytes);
    return std::string(size_text) + (bytes == 1 ? " byte" : " bytes");
}

// What an update did with the folder's files, the counts grouped as sizes are.
static std::string update_text(const Outcome& o) {
    std::string text;
    const char* sep = "";
    const struct { int n; const char* what; } parts[] = {
        {o.news, " new"}, {o.replaced, " replaced (old kept as NAME~)"}, {o.same, " the same"}};
    for (const auto& p : parts) {
        if (p.n == 0) continue;
        format_size(p.n);
        text += std::string(sep) + size_text + p.what;
        sep = ", ";
    }
    return text.empty() ? "no files" : text;
}

std::string outcome_left_out(int left_out) {
    return left_out > 0 ? "; " + std::to_string(left_out) + " left out" : "";
}

std::string outcome_line(const Outcome& o, size_t cols) {
    const char* verb = o.sent ? "Sent" : "Received";
    std::string left_text = outcome_left_out(o.left_out);
    const char* left = left_text.c_str();
    size_t room = cols > utf8_columns(left) ? cols - utf8_columns(left) : 0;
    std::string body;
    char count[64];
    snprintf(count, sizeof count, "%s %d of %d", verb, o.whole, o.entries);
    std::string what = files_text(o.files) + ", " + (o.bytes < 1000 ? file_size_text(o.bytes) : bytes_short(o.bytes));
    if (o.updated && o.entries == 1 && o.whole == 1) {
        // What stands is a file's line; the update's counts are the news.
        body = text_naming(room, o.name.c_str(), 1, "Updated '%s': %s", update_text(o).c_str());
    } else if (!o.standing.empty()) {
        // The trouble is the news; with several entries, how many went comes first.
        body = o.entries > 1 && o.whole < o.entries ? std::string(count) + "; " + o.standing : o.standing;
        body = utf8_cut(body.c_str(), room, CUT_END);
    } else if (o.entries == 1 && o.whole == 1) {
        std::string size = o.folder ? what : file_size_text(o.bytes);
        std::string fmt = std::string(verb) + " '%s': %s";  // the name fills the first %s
        body = text_naming(room, o.name.c_str(), 1, fmt.c_str(), size.c_str());
    } else if (o.whole == o.entries && o.entries > 1) {
        body = utf8_cut((std::string(verb) + " " + std::to_string(o.entries) + " entries: " + what).c_str(), room, CUT_END);
    } else if (o.whole == 0) {
        body = std::string(verb) + " nothing";
    } else {
        body = utf8_cut((std::string(count) + ": " + what).c_str(), room, CUT_END);
    }
    return body + left;
}

std::string sizes_of(int64_t have, int64_t size) {
    std::string all = bytes_short(size);
    size_t space = all.rfind(' ');
    std::string unit = space == std::string::npos ? "" : all.substr(space + 1);
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    double scale = 1;
    for (const char* u : units) {
        if (unit == u) break;
        scale *= 1000;
    }
    char text[64];
    if (scale == 1)
        snprintf(text, sizeof text, "%lld of %s", (long long)have, all.c_str());
    else
        snprintf(text, sizeof text, (double)size / scale < 9.95 ? "%.1f of %s" : "%.0f of %s", (double)have / scale,
                 all.c_str());
    return text;
}

std::string kept_line(const std::vector<Kept>& kept, int here) {
    if (kept.empty()) return "";
    const char* where = here ? "" : " on the other station";
    const char* verb = here ? "kept" : "left";
    if (kept.size() == 1) {
        const Kept& k = kept[0];
        std::string at = k.folder ? "" : " at " + sizes_of(k.have, k.size);
        return "'" + k.name + "' " + verb + " unfinished" + at + where + ": send it again to continue";
    }
    int folders = 0;
    const Kept* largest = nullptr;
    for (const Kept& k : kept) {
        folders += k.folder;
        if (!k.folder && (!largest || k.size > largest->size)) largest = &k;
    }
    int n = (int)kept.size();
    std::string what = folders == 0 ? " files" : folders == n ? " folders" : " entries";
    std::string line = std::to_string(n) + what + " " + verb + " unfinished" + where;
    if (largest && folders < n)
        line += " (the largest '" + largest->name + "' at " + sizes_of(largest->have, largest->size) + ")";
    return line + ": send them again to continue";
}

}  // namespace korvel
