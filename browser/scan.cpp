// Placeholder: the directory scan and selection arrive with the browser.
#include "browser/browser.h"

namespace korvel {

DirEntry* entries;
int entry_count;
ListView view;

int entries_init() { return 1; }
int scan_directory() { return 1; }
int move_selection(int) { return 0; }
int enter_directory(DirEntry*) { return 1; }

}  // namespace korvel
