// The lines that say what a batch did once it is over, and what a run that
// broke off kept unfinished: composed from the counts the batch code keeps,
// as plain text for the status field and for vantor's end line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// What one side knows of a batch at its end.
struct Outcome {
    int sent;              // 1: this side sent it; 0: received it
    int entries;           // the entries the batch named (its top level)
    int whole;             // of those, how many went whole
    std::string name;      // the first entry's name, for a batch of one
    int folder;            // that entry is a folder
    int files;             // files that went (or arrived) whole
    int64_t bytes;         // their sizes
    std::string standing;  // the line an entry left (a refusal, a notice), or empty
    int left_out;          // entries the sender left out, each told
    // The one entry was a folder already there, updated whole where it is:
    // its files that were new, replaced (the old kept as NAME~), the same.
    int updated = 0;
    int news = 0, replaced = 0, same = 0;
};

// "Sent 'photos': 3,601 files, 217 MB", "Sent 'a.txt': 12,345 bytes",
// "Updated 'docs': 1 new, 1 replaced (old kept as NAME~), 1,203 the same",
// "Sent 2 of 3; 'x' refused by the other station: why", "...; 2 left out";
// within `cols` columns, the count of what was left out always whole.
std::string outcome_line(const Outcome& o, size_t cols);
// "; 2 left out" after a batch's line when the sender left entries out, else "".
std::string outcome_left_out(int left_out);

// An entry a run that broke off leaves unfinished, to be continued when it
// is sent again: a file's part (`have` of `size` bytes) or a folder.
struct Kept {
    std::string name;
    int folder;
    int64_t have, size;
};

// "'big.iso' kept unfinished at 1.0 of 2.0 GB: send it again to continue";
// several: "3 files kept unfinished (the largest 'big.iso' at 1.0 of 2.0 GB):
// send them again to continue". `here` 0: what the other station holds of
// what this side sent. Empty when nothing is kept.
std::string kept_line(const std::vector<Kept>& kept, int here);

// "1.0 of 2.0 GB": both sizes in the larger one's unit.
std::string sizes_of(int64_t have, int64_t size);

}  // namespace korvel
