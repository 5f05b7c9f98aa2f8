// Placeholder: the list panel arrives with the browser.
#include "browser/browser.h"

namespace korvel {

char size_text[32];

int draw_list(ListView*, DirEntry*) { return 1; }
int format_size(int64_t) { return 1; }

}  // namespace korvel
