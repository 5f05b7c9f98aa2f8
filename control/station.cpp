// Start-up, the main loop and the end of the run. A turn of the loop handles
// at most one key and at most one incoming message; a key never causes a
// poll in its own turn, so typing stays quick while messages stream in.
#include "control/station.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "browser/browser.h"
#include "control/hostlink.h"
#include "platform/key_codes.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "protocol/batch_receive.h"
#include "protocol/batch_send.h"
#include "protocol/messages.h"
#include "protocol/receive.h"
#include "protocol/resume.h"
#include "protocol/send.h"
#include "protocol/send_queue.h"
#include "protocol/text.h"
#include "screen/companion.h"
#include "screen/outcome.h"
#include "screen/screen.h"

namespace korvel {

char start_dir[4096];
int attached;
char typed_text[80];
int msg_length;
int run_end;
int own_speaks = SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS | SPEAKS_HOLES |
    SPEAKS_SQUEEZED | SPEAKS_UPDATE;
int peer_speaks;

static int is_net_word(const char* arg) {
    static const char word[] = "-net";
    for (int i = 0;; i++) {
        char c = arg[i];
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        if (c != word[i]) return 0;
        if (c == 0) return 1;
    }
}

// Signed decimal with leading blanks, one sign, digits up to the first
// non-digit; it wraps modulo 2^32 rather than checking for overflow.
static int32_t read_decimal(const char* s) {
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') s++;
    int negative = 0;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    uint32_t v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10u + (uint32_t)(*s++ - '0');
    return (int32_t)(negative ? 0u - v : v);
}

int net_address(int& argc, char** argv, uint32_t* address) {
    int found = 0;
    int i = 1;
    while (i < argc) {
        if (!is_net_word(argv[i]) || i + 1 >= argc) {
            i++;
            continue;
        }
        int32_t value = read_decimal(argv[i + 1]);
        if (value == 0) {
            i += 2;
            continue;
        }
        *address = (uint32_t)value;
        found = 1;
        for (int j = i; j + 2 <= argc; j++) argv[j] = argv[j + 2];
        argc -= 2;
    }
    return found;
}

int attach_link(int& argc, char** argv) {
    uint32_t address = 0;
    attached = net_address(argc, argv, &address);
    if (!attached) return 0;
    uint16_t segment = (uint16_t)(address >> 4);
    uint16_t offset = (uint16_t)(address & 15);
    if (!host_block_ready((uint32_t)segment * 16 + offset)) {
        attached = 0;
        return 0;
    }
    link = (LinkBlock*)mem_far(segment, offset);
    msg_area = mem_far(segment, (uint16_t)(offset + 16));
    return attached;
}

int send_quit_notice() {
    typed_text[0] = QUIT_CHAR;
    typed_text[1] = 0;
    link_send(peer_station, build_quit_notice(msg_area));
    return 1;
}

int speaks_setup() {
    const char* seed = getenv("KORVEL_SEED_MESSAGES");
    own_speaks = seed != nullptr && seed[0] != 0 ? 0 : SPEAKS_OFFERS | SPEAKS_CHECK_TURNED | SPEAKS_BATCH_DONE | SPEAKS_KINDS | SPEAKS_LINKS | SPEAKS_HOLES |
        SPEAKS_SQUEEZED | SPEAKS_UPDATE;
    peer_speaks = 0;
    unsetenv("KORVEL_SEED_MESSAGES");
    return own_speaks;
}

int send_hello() {
    if (own_speaks == 0) return 0;
    link_send(peer_station, build_hello(msg_area, own_speaks));
    return 1;
}

int end_on_esc() {
    term_pump_due();
    // An Esc while the list of keys or a question is up only takes it down,
    // in the loop's turn.
    if (help_up() || prompt_up()) return 0;
    if (!con_esc_queued()) return 0;
    con_flush_keys();
    send_quit_notice();
    run_end = END_ESC;
    return 1;
}

int dispatch_message(int length) {
    msg_length = length;
    if (length < 1) return 1;
    switch (msg_type(msg_area, length)) {
        case MSG_TEXT:
            if (msg_is_quit_notice(msg_area, length)) {
                run_end = END_PEER;
                return 0;
            }
            show_text_message();
            return 1;
        case MSG_FILE_HEADER:
            start_receive();
            return 1;
        case MSG_BLOCK:
            if (receive_block()) return 1;
            run_end = END_OUT_OF_SYNC;
            return 0;
        // A compressed piece stands for blocks: one that does not fit ends the run as they do.
        case MSG_SQUEEZED:
            if (receive_squeezed()) return 1;
            run_end = END_OUT_OF_SYNC;
            return 0;
        // A station that said it takes holes places them as it places blocks.
        case MSG_HOLE:
            if (!(own_speaks & SPEAKS_HOLES) || receive_hole()) return 1;
            run_end = END_OUT_OF_SYNC;
            return 0;
        case MSG_HELLO: {
            int32_t speaks = 0;
            if (read_hello(msg_area, length, &speaks)) peer_speaks = speaks & own_speaks;
            return 1;
        }
        // A station that sends only the seed's messages knows none of these.
        case MSG_ACK:
            if (batch_send_going()) batch_send_ack();
            return 1;
        case MSG_ANSWER:
            return own_speaks ? batch_send_answer() : 1;
        case MSG_OFFER:
            return own_speaks ? batch_receive_offer() : 1;
        case MSG_BATCH_END:
            return own_speaks ? batch_receive_batch_end() : 1;
        case MSG_STOP:
            return own_speaks ? batch_receive_stop() : 1;
        case MSG_BATCH_TOTALS:
            return own_speaks ? batch_receive_totals() : 1;
        case MSG_FILE_CHECK:
            return own_speaks ? receive_file_check() : 1;
        case MSG_RESUME:
            return own_speaks ? resume_word() : 1;
        case MSG_PART_HASH:
            return own_speaks ? resume_part_hash() : 1;
        case MSG_LEFT_OUT:
            return own_speaks ? batch_receive_left_out() : 1;
        case MSG_BATCH_DONE:
            return own_speaks ? batch_send_done() : 1;
        case MSG_UPDATED:
            return own_speaks ? batch_send_updated() : 1;
        default:
            return 1;
    }
}

static int latest_key, previous_key;  // the key being handled, the one before it

// F2 stops this station's batch and what is queued goes on, the next as
// soon as the stopped one has ended; F2 twice in a row also drops the
// queue. With nothing of its own going, F2 stops the batch arriving.
static int stop_key() {
    int waiting = send_queue_length();
    if (waiting > 0 && previous_key == KEY_STOP_BATCH) {
        batch_send_stop_here();
        send_queue_clear();
        return status_notice("", 0, "The queue was dropped: %d entr%s not sent", waiting, waiting == 1 ? "y" : "ies");
    }
    if (batch_send_stop_here()) {
        if (waiting > 0)
            status_printf("The batch was stopped here; F2 again drops the %d queued", waiting);
        return 1;
    }
    if (!batch_receive_stop_here()) status_printf("No batch is under way");
    return 1;
}

// The keys of tags and batches; 1 when `key` was one of them. Tagging
// moves the highlight down one, as a two-pane file manager does.
static int batch_key(int key) {
    switch (key) {
        case KEY_INS:
            if (own_speaks == 0) return 0;
            tag_toggle(view.selected);
            if (!move_selection(KEY_DOWN)) draw_list(&view, entries);
            return 1;
        case KEY_TAG_ALL:
            if (own_speaks == 0) return 0;
            tag_all();
            draw_list(&view, entries);
            return 1;
        case KEY_TAG_NONE:
            if (own_speaks == 0) return 0;
            tag_clear();
            draw_list(&view, entries);
            return 1;
        case KEY_STOP_BATCH:
            if (own_speaks == 0) return 0;
            return stop_key();
        default:
            return 0;
    }
}

// F3's question on the typing line: Enter sets the filter (nothing typed
// clears it) and lists the directory anew through it; Esc leaves the filter
// as it was. Either way the typing line comes back as it was.
static int filter_key(int key) {
    int r = prompt_key(key);
    if (r == PROMPT_TYPING) return 1;
    std::string typed = prompt_text();
    prompt_close();
    if (r == PROMPT_LEFT) return 1;
    filter_set(typed.c_str());
    scan_directory();
    draw_list(&view, entries);
    place_cursor();
    return 1;
}

// The keys of the screen itself; 1 when `key` was one of them. The seed's
// station has none of them.
static int screen_key(int key) {
    if (own_speaks == 0) return 0;
    if (key == KEY_F9) {
        help_show();
        return 1;
    }
    if (key == KEY_F3) {
        prompt_open("Filter: ", FILTER_MAX);
        return 1;
    }
    return 0;
}

// Everything but a key may draw (a message, a transfer's status): the list
// of keys, when it is up, is lifted meanwhile and put back over the result.
static int poll_once() {
    help_lift();
    // What F1 queued goes once the batch before it has ended; in a turn
    // without a key, so that an F2 pressed meanwhile comes first.
    if (!batch_send_going()) send_queue_next();
    batch_receive_tick();
    help_drop();
    int length = 0;
    if (link_receive(&length) < 0) return 1;
    help_lift();
    int going = dispatch_message(length);
    help_drop();
    return going;
}

// F1 while this station sends: the tags, or else the highlighted file,
// wait for their turn, as F1 would send them then.
static int queue_key() {
    if (tag_count(nullptr) == 0) return send_queue_add({entries[view.selected].name});
    send_queue_add(tagged_names());
    tag_clear();
    draw_list(&view, entries);
    return 1;
}

int loop_step() {
    if (con_kbhit()) {
        int key = con_getch();
        if (key == 0) key = 300 + con_getch();
        previous_key = latest_key;
        latest_key = key;
        // The key after F9 only puts the screen back.
        if (help_up()) return help_hide();
        if (prompt_up()) return filter_key(key);
        if (screen_key(key)) return 1;
        if (key == KEY_ESC) {
            send_quit_notice();
            run_end = END_ESC;
            return 0;
        }
        if (key != KEY_F1) {
            // Home and End move the highlight only for a station beyond the seed's.
            int moving = own_speaks == 0 && (key == KEY_HOME || key == KEY_END) ? 0 : key;
            if (!batch_key(key) && !move_selection(moving)) type_key(key);
            draw_typed_line();
            return 1;
        }
        if (batch_send_going()) {
            // Entering a directory is browsing, not a second send: the
            // batch reads beneath the folders it holds open, wherever the list is.
            if (view.count > 0 && (entries[view.selected].attrib & ATTR_DIRECTORY) && tag_count(nullptr) == 0)
                return enter_directory(&entries[view.selected]);
            return view.count > 0 ? queue_key() : 1;
        }
        if (view.count > 0) {
            DirEntry* entry = &entries[view.selected];
            // Two stations that both speak offers send every file as a batch,
            // which the loop advances from here on: the tagged entries, in
            // list order, wherever the highlight is, or else the highlighted file.
            int both = own_speaks & peer_speaks & SPEAKS_OFFERS;
            // A peer that never said it takes offers gets one file at a
            // time: the tags are not dropped silently, and stay for the user.
            if (!both && tag_count(nullptr) > 0)
                return status_printf("The other station takes one file at a time: F6 clears the tags");
            std::vector<std::string> tagged = both ? tagged_names() : std::vector<std::string>();
            // Entries gone since the list was read are said so and left out.
            if (!tagged.empty() && send_drop_gone(&tagged, 1) && tagged.empty()) {
                tag_clear();
                return draw_list(&view, entries);
            }
            if (!tagged.empty()) {
                send_queue_start(tagged);
                tag_clear();
                draw_list(&view, entries);
                return 1;
            }
            if (entry->attrib & ATTR_DIRECTORY) {
                enter_directory(entry);
                return 1;
            }
            if (both) {
                std::vector<std::string> one = {entry->name};
                if (send_drop_gone(&one, 0)) return 1;
                send_queue_start(one);
                return 1;
            }
            if (!send_file(entry)) return 1;
            if (run_end) return 0;
        }
    }
    return poll_once();
}

static int refuse() {
    con_stdout("\nError: you must launch this program by running VANTOR - this program\n"
               "cannot be run standalone.\n");
    return EXIT_REFUSED;
}

static const char* end_text() {
    if (process_parent_gone()) return "The run ended: vantor, which started this station, has ended.";
    if (run_end == END_ESC) return "The run ended: Esc was pressed here.";
    if (run_end == END_PEER) return "The run ended: the other station ended it.";
    if (run_end == END_OUT_OF_SYNC) return "The run ended: blocks arrived out of order.";
    return "The run ended.";
}

// vantor --no-panel sets KORVEL_NO_PANEL; it is taken out of the environment
// so that nothing this station starts inherits it.
static int panel_wanted() {
    const char* off = getenv("KORVEL_NO_PANEL");
    int wanted = off == nullptr || off[0] == 0;
    unsetenv("KORVEL_NO_PANEL");
    return wanted;
}

// What stays unfinished to be continued (here, and of what this side was
// sending, there) goes to vantor, which says it after the run's end line.
static int note_kept() {
    std::vector<Kept> here, there;
    receive_kept(&here);
    batch_receive_kept(&here);
    batch_send_kept(&there);
    for (Kept& k : here) k.name = utf8_shown(k.name.c_str());
    for (Kept& k : there) k.name = utf8_shown(k.name.c_str());
    std::string line = kept_line(here, 1), other = kept_line(there, 0);
    if (!other.empty()) line += (line.empty() ? "" : "\n") + other;
    return host_note_kept(line.c_str());
}

int end_of_run() {
    note_kept();
    receive_end();
    send_queue_clear();
    companion_event(CE_END, "%s", end_text());
    if (start_dir[0]) dir_change(start_dir);
    con_background(0);
    con_textcolor(7);
    con_clear();
    term_stop();
    // vantor says how a run ended; without it, the station says it.
    if (process_parent_gone()) con_stdout("The run ended: vantor, which started this station, has ended.\n");
    // The terminal is the user's again while the link sees the quit notice out.
    host_stop();
    return run_end == END_OUT_OF_SYNC ? EXIT_OUT_OF_SYNC : 0;
}

int korvel_main(int argc, char** argv) {
    con_stdout("KORVEL v0.1 - DOS File copy using VANTOR.\n");
    con_stdout("Two stations, one link: F1 sends a file, Enter a line, Esc ends both. F9: keys\n");
    con_stdout("Initializing...\n");
    if (!dir_current(start_dir, sizeof start_dir)) start_dir[0] = 0;
    if (!attach_link(argc, argv)) {
        host_stop();
        return refuse();
    }
    peer_station = 3 - word_get(link->own_station);
    signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write (EFBIG) instead of ending the station
    if (panel_wanted()) companion_attach();
    speaks_setup();
    // No quit notice: the partner must not read this as the user's Esc. It
    // sees the link close instead.
    if (!term_start()) {
        host_stop();
        return EXIT_REFUSED;
    }
    entries_init();
    entry_count = 0;
    scan_directory();
    draw_screen();
    send_hello();
    while (loop_step()) {
    }
    return end_of_run();
}

}  // namespace korvel
