// Sending a single file (send.cpp): a header with its size and name, then
// its blocks, each going once the one before it was acknowledged, and the
// plain text to the peer. While it waits for an acknowledgement the peer's
// other messages are handled as the main loop would.
#pragma once
#include <string>
#include <vector>

#include "browser/browser.h"

namespace korvel {

int send_file(DirEntry* entry);  // 0 when nothing was sent (the turn ends), else 1
// The names F1 is about to send that have gone since the list was read are
// taken out of `names`: the list is reread without them and the status field
// says "File not found." (naming a tagged entry), the history names each.
// The count of those gone.
int send_drop_gone(std::vector<std::string>* names, int tagged);
// Waits for the acknowledgement of the block just sent. Every other message is
// handled as the main loop would; 0 when one of them ends the run.
int wait_for_ack();
int send_text(const char* text);  // a MSG_TEXT to the peer

}  // namespace korvel
