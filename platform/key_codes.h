// DOS key codes, the one spelling of them: a plain key is its character
// code, an extended key is KEY_EXTENDED (300) plus its scan code. Kept apart
// from the terminal's library, whose own KEY_ names are macros.
#pragma once

namespace korvel {

enum {
    KEY_BACKSPACE = 8,
    KEY_ENTER = 13,
    KEY_ESC = 27,
    KEY_EXTENDED = 300,
    KEY_BACKTAB = 315,
    KEY_F1 = 359, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10,
    KEY_HOME = 371,
    KEY_UP = 372,
    KEY_PGUP = 373,
    KEY_LEFT = 375,
    KEY_CENTER = 376,
    KEY_RIGHT = 377,
    KEY_END = 379,
    KEY_DOWN = 380,
    KEY_PGDN = 381,
    KEY_INS = 382,
    KEY_DEL = 383,
};

}  // namespace korvel
