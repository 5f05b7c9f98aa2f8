// The software interrupt table. Raising an interrupt calls the handler
// installed at that number at once, in the caller's thread, as a DOS program
// calls a resident program through its interrupt vector.
#pragma once

namespace korvel {

typedef int (*IntHandler)();

IntHandler int_install(int number, IntHandler handler);  // returns the handler it replaces
int int_raise(int number);  // the handler's result; 0 when nothing is installed

}  // namespace korvel
