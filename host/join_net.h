// What the direct network join and the join through a relay share: dialling
// an address, the code and its key, and the connector's part told to the user.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/vantor.h"

namespace korvel {

// A connected socket to HOST[:PORT] (default_port when none is named), with
// "host:port" as the user should read it in *there; -1 after a line on
// stderr naming `what` ("" or e.g. "the relay ").
int join_dial(const char* where, int default_port, const char* what, std::string* there);
// The names this machine may be reached by, for the join command: its
// addresses but loopback and IPv6 link-local (IPv6 ones in brackets; none for
// an AF_INET listener), then its host name.
std::vector<std::string> join_addresses(int family);
// Whether `where` can be an address to listen at ([ADDR][:PORT], to_join 0)
// or to join (HOST[:PORT], a port other than 0); 0 after a line saying why.
int join_where_ok(const char* where, int to_join);
int join_key_of_code(const char* code, uint8_t* key);  // 0, with a line, when it cannot be a code
int join_fresh_code(char* code, uint8_t* key);         // a new code (JOIN_CODE_TEXT bytes) and its key
void join_show_code(const char* code);                 // "Join code: ..." with no copy left behind
// The connector's part of the join on fd, told to the user (the peer named
// `there`); fd becomes the link or is closed.
int join_prove_on(int fd, const uint8_t* key, const std::string& there, Joined* joined);

}  // namespace korvel
