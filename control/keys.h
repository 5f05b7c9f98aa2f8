// DOS key codes as the station reads them: a plain key is its character code,
// an extended key is 300 plus its scan code.
#pragma once

namespace korvel {

enum {
    KEY_BACKSPACE = 8,
    KEY_ENTER = 13,
    KEY_ESC = 27,
    KEY_F1 = 359,
    KEY_HOME = 371,
    KEY_UP = 372,
    KEY_PGUP = 373,
    KEY_LEFT = 375,
    KEY_RIGHT = 377,
    KEY_END = 379,
    KEY_DOWN = 380,
    KEY_PGDN = 381,
    KEY_DEL = 383,
};

}  // namespace korvel
