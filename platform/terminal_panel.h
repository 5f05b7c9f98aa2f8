// The terminal back end's own calls into its panel and title code
// (platform/terminal_panel.cpp); nothing outside platform/terminal* uses them.
#pragma once
#include <string>

#include "platform/terminal.h"

namespace korvel {

// 1 when the panel or the title was drawn; force after the screen was cleared.
int panel_draw(int scheme, int force);
int panel_due();  // 1 when panel_draw would draw now
int panel_title_begin();                // at the start, with the terminal description loaded
int panel_title_end();                  // gives the old title back
std::string panel_leave_text();         // what gives the old title back, for a signal's exit

}  // namespace korvel
