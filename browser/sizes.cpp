// How the station words a size: grouped by thousands for the list's rows and
// the summaries of a batch ("1,000,500"), or in three figures and a unit for
// the tag count ("217 MB"). Plain text; whoever shows it places it.
#include <cstdio>
#include <string>

#include "browser/browser.h"

namespace korvel {

char size_text[32];

int format_size(int64_t n) {
    uint64_t v = n < 0 ? 0 - (uint64_t)n : (uint64_t)n;
    char digits[24];
    int count = snprintf(digits, sizeof digits, "%llu", (unsigned long long)v);
    char* out = size_text;
    if (n < 0) *out++ = '-';
    for (int i = 0; i < count; i++) {
        if (i > 0 && (count - i) % 3 == 0) *out++ = ',';
        *out++ = digits[i];
    }
    *out = 0;
    return (int)(out - size_text);
}

// Bytes in three figures or fewer and a unit of a thousand times the one
// before: "217 MB", "1.5 GB", "40 bytes".
std::string bytes_short(int64_t n) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB"};
    if (n < 1000) return std::to_string(n < 0 ? 0 : n) + " bytes";
    double v = (double)n;
    int u = 0;
    while (v >= 999.5 && u < 6) {
        v /= 1000;
        u++;
    }
    char text[32];
    snprintf(text, sizeof text, v < 9.95 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return text;
}

}  // namespace korvel
