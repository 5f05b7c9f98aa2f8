// What the station and its host agree on in conventional memory: the control
// block through which the station makes its requests, and the host's own
// record that tells the resident part where that block is, which link to use
// and whether to stream, and tells vantor how the run ended. vantor writes
// the record before the station starts; the station and the resident part
// read it; nothing here needs the link or the handler.
#pragma once
#include <cstdint>

namespace korvel {

// Little-endian 16-bit words, read and written with word_get and word_set.
struct LinkBlock {
    uint8_t service[2];      // host: the interrupt that calls it (low 8 bits)
    uint8_t request[2];      // station: REQ_SEND or REQ_RECEIVE
    uint8_t station[2];      // send: destination; receive: source, negative when nothing waits
    uint8_t length[2];       // bytes of the message in msg_area
    uint8_t own_station[2];  // host: this station's number, 1 or 2
    uint8_t unused[6];
};  // the message area follows right behind it

enum { REQ_RECEIVE = 2, REQ_SEND = 4 };

int word_get(const uint8_t* w);  // signed
void word_set(uint8_t* w, int v);

enum : uint32_t {
    HOST_RECORD_ADDR = 0x00600,  // 0060:0000, the host's own data
    LINK_BLOCK_ADDR = 0x9FC40,   // 9FC4:0000, where vantor places the control block
    HOST_SERVICE = 0x63,         // the host's interrupt number
};

// What the resident part last saw of the run's end; vantor reports it.
// EVENT_UNREADABLE: the peer sent something this version cannot read, and
// the record's `unreadable` says what.
enum { EVENT_NONE = 0, EVENT_QUIT_SENT = 1, EVENT_QUIT_RECEIVED = 2, EVENT_LINK_LOST = 3, EVENT_UNREADABLE = 4 };

// The station program's exit statuses beside 0 (the run ended in order),
// which vantor turns into its own.
enum { EXIT_REFUSED = 1, EXIT_OUT_OF_SYNC = 2 };

enum { UNREADABLE_TEXT = 120 };  // room for what was sent, in a few words
enum { KEPT_TEXT = 400 };        // room for what a broken run left unfinished, in a line or two

struct HostRecord {
    char magic[8];
    uint32_t block;       // linear address of the control block the host prepared
    int32_t link_fd;      // the link's descriptor in the station (once handed over, its number there)
    int32_t own_station;
    int32_t event;        // EVENT_*
    int32_t stop_and_wait;  // 1: no block is answered before the peer program acknowledged it
    char unreadable[UNREADABLE_TEXT];  // with EVENT_UNREADABLE: what the peer sent, ended by 0
    char kept[KEPT_TEXT];  // the station: what stays unfinished, to continue when sent again; ended by 0
};

HostRecord* host_record();  // null when no host has prepared this memory
int host_prepare(uint32_t block, int service, int own_station, int link_fd);
int host_stop_and_wait(int on);            // after host_prepare; streaming is the default
int host_block_ready(uint32_t linear);
// The run ends on something the peer sent that this version cannot read;
// `what` says what it was ("a text message of 2000 bytes, more than 1024").
// The first such note stands; 0 when no host prepared the record.
int host_note_unreadable(const char* what);
// The station's word, as its run ends, on what stays unfinished ("" for
// nothing): vantor prints it after the line that says why the run ended.
int host_note_kept(const char* text);
// The end of the run as the resident part installed it (host_on_stop), so
// that the station ends its link without reaching into the host; 1 when none
// was installed.
int host_stop();
int host_on_stop(int (*stop)());

}  // namespace korvel
