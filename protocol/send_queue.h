// F1 while this station sends (send_queue.cpp): what it names waits, and
// goes as a batch of its own once the batch under way has ended.
#pragma once
#include <string>
#include <vector>

namespace korvel {

int send_queue_start(const std::vector<std::string>& names);  // a batch now, of the directory shown
int send_queue_add(const std::vector<std::string>& names);    // queued behind the batch under way
int send_queue_next();    // no batch under way: the next queued starts; 1 when one did
int send_queue_length();  // entries queued
int send_queue_clear();   // the queue dropped; how many entries it held

}  // namespace korvel
