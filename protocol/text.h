// The typed line on row 24 and the peer's text on row 23 (text.cpp).
#pragma once

namespace korvel {

int type_key(int key);
int draw_typed_line();
int show_text_message();

}  // namespace korvel
