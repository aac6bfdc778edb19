#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include "bridge/endpoint.h"
#include "bridge/port_table.h"

// The board side's life: one state, moved only here, under port_lock.
//
//   closed  --bridge_want-->                    wanted   (OPEN, a publication)
//   wanted  --bridge_try_begin-->               opening  (the opener begins a try)
//   opening --its try installs the node-->      open     (relays start when the IDE is connected)
//   opening --its try fails or is dropped-->    wanted   (the opener paces the next try)
//   opening --bridge_want of another entry-->   wanted   (that try is ended)
//   wanted, opening --bridge_unwant-->          closed   (CLOSE, an OPEN that fails, the IDE gone)
//   open    --bridge_close-->                   closed   (CLOSE, the board removed or its node
//   failed)
//
// A side closed by CLOSE stays closed until OPEN or a publication that brings
// the board back; one closed any other way opens at any publication.
//
// The main thread (OPEN, CLOSE, shut-down), the watcher (publication,
// withdrawal, change events), the opener and its tries, and a relay whose
// board node failed each move it, always holding port_lock. A try ends when
// the state leaves opening, or when another try begins: each carries the
// ticket it began with, and one whose ticket is no longer current closes
// what it opened, unbridged. device_endpoint is open exactly in state open.

enum class board_side_state { closed, wanted, opening, open };

// Why a node could not be opened: errno of the open and the node's path.
struct bridge_failure {
    int32_t error;  // 0 when no open failed
    char node[1280];
};

// One try at opening the board side: what its entry named when it began.
// Linked among the tries in flight from bridge_try_begin to bridge_try_end.
struct board_opening {
    port_entry* entry;
    char node[1280];
    int32_t is_serial;
    int32_t is_hid;
    uint32_t selection;  // selection_generation at the start
    uint32_t ticket;     // the try's ticket
    int32_t by_opener;   // 1: a failure leaves the side wanted, for the opener to try again
    int32_t requested;   // 1: asked for (OPEN, a publication, a change): tried whatever the IDE
    board_opening* prev;
    board_opening* next;
};

// All guarded by port_lock.
extern board_side_state board_state;
// The entry the side is wanted for, being opened for or open on; null when
// closed, or wanted for an address that no port has.
extern port_entry* board_entry;
extern endpoint device_endpoint;
// The node the open side holds, and its file identity (device and inode).
extern char device_node[1280];
extern dev_t device_node_dev;
extern ino_t device_node_ino;
// Counts the openings installed; a relay knows the one it serves.
extern uint32_t bridge_generation;
// Tries that ended while current, and how and when (monotonic ms) the latest did.
extern uint32_t board_tries;
extern bridge_failure board_failure;
extern int64_t board_failure_ms;
// Why the side was last asked for, until the opener takes the request; null when none.
extern const char* board_request;
// 1 from CLOSE (bridge_unwant_on_close) to the next bridge_want: a publication
// that names the port's node again brings nothing that CLOSE did not see.
extern int32_t board_closed_by_ide;

// Told at every move of the board side; times its waits on the monotonic clock.
pthread_cond_t* board_side_moved();

// Called with port_lock held. The side is wanted for entry (null: nothing to
// open until a publication names one); an opening in flight for entry goes on
// for it, one for another entry ends. An open side stays as it is. Starts the
// opener thread if this process has none yet. Returns board_tries, for
// bridge_await.
uint32_t bridge_want(port_entry* entry, const char* reason);

// Called with port_lock held. Something changed for the selected board (its
// node's access may differ): a wanted side is tried again at once.
void bridge_poke(const char* reason);

// Called with port_lock held. The side is no longer wanted: no more tries, and
// an opening in flight ends. An open side stays open.
void bridge_unwant();

// Called with port_lock held. CLOSE: bridge_unwant, and the side stays closed
// until OPEN or a publication that brings the board back (a new or withdrawn
// entry, another node or kind): a late or replayed add that names the same
// node opens nothing.
void bridge_unwant_on_close();

// Called with port_lock held. Closes an open side and tells its relays to
// stop. With closed given, the node is moved there, for bridge_let_go or
// bridge_drop to close once port_lock is released; else it is closed here.
// Returns a descriptor for relays_await, or -1.
int32_t bridge_close(endpoint* closed = nullptr);

// Called with port_lock held. 1 when the side is open, being opened, or wanted
// for a present board while the IDE is connected: what CLOSE ends.
int32_t is_board_side_active();

// Called with port_lock held. 1 when the side is wanted for a published,
// selected entry.
int32_t is_board_side_tryable();

// Called with port_lock held. 1 when a try of node is in flight.
int32_t is_node_opening(const char* node);

// Called with port_lock held. 1 when no IDE is connected or its connection has
// ended (the IDE closed it; no relay may be running to see that).
int32_t is_ide_gone();

// Called with port_lock held. Begins a try of entry: the state becomes opening,
// opening gets the entry's node and a new ticket and is linked among the tries
// in flight.
void bridge_try_begin(port_entry* entry, board_opening* opening, int32_t by_opener,
                      int32_t requested);

// Called with port_lock held. Ends a try: the node opened (ok 1, in opened) is
// installed if the try is still current and nothing it depends on changed;
// else the state moves as the diagram says. 1 when installed; otherwise the
// caller discards opened with no lock held. failure (may be null) tells a
// failed open of a current try.
int32_t bridge_try_end(board_opening* opening, const endpoint* opened, int32_t ok, int error,
                       bridge_failure* failure);

// Called with no lock held: opens the node of a begun try, then ends it. 1
// when device_endpoint is open on return.
int32_t bridge_try(board_opening* opening, bridge_failure* failure);

// Called with no lock held: one try on the calling thread, after any try of
// the same node has ended (a HID board gets one feature report per opening).
// When the side is closed and entry published and selected, opens its node
// and installs it as bridge_try_end says. 1 when device_endpoint is open on
// return; 0 otherwise, with failure (may be null) telling what open failed.
int32_t bridge_open(port_entry* entry, bridge_failure* failure = nullptr);

// Called with no lock held: closes what bridge_close moved out, dropping a
// tty's unsent output, then waits for the relays as relays_await does.
void bridge_let_go(endpoint* closed, int32_t let_go_fd, int64_t wait_ms = 2000);

// Called with no lock held, on the watcher thread: closes what bridge_close
// moved out, dropping a tty's unsent output, and leaves the relays to end by
// themselves; the next opening's relays wait for them.
void bridge_drop(endpoint* closed, int32_t let_go_fd);

// Called with no lock held, by a relay of opening generation whose board node
// failed: closes the side if that opening is still open, so that CLOSE tells
// the truth; a new node that took the failed one's path is wanted at once.
void bridge_node_failed(uint32_t generation, const char* label);
