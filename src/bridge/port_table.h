#pragma once

#include <pthread.h>

#include <cstdint>

#include "bridge/endpoint.h"

// One published port address. Entries are never unlinked or freed; a withdrawn
// entry (both flags 0) is reused when its address is published again.
struct port_entry {
    char address[1024];  // syspath of the board's USB device; set once
    char devnode[1280];  // node to open, rewritten by every publication
    int32_t is_serial;   // devnode is a tty carrying the board's stream
    int32_t is_hid;      // devnode is a hidraw node carrying it as HID reports
    port_entry* prev;
    port_entry* next;
};

// Everything below is guarded by port_lock, except where a line says otherwise.
// The board side (board_side.h) and the relays' pipes (relay.h) are too.
extern pthread_mutex_t port_lock;
extern port_entry* port_list;
extern char selected_address[1024];
// Written only by the main thread, under port_lock; the watcher tests and copies it under it.
extern endpoint ide_endpoint;
// Counts the writes of selected_address.
extern uint32_t selection_generation;
// 0 while the watcher's scan of the boards present at start runs (from just
// before its thread starts), 1 otherwise.
extern int32_t port_scan_ended;

void port_lock_acquire();
void port_lock_release();

// 1 when wanted names address: the whole text, or its tail from the first "/usb"
// on, without the slash. Absent or empty texts never match.
int32_t address_matches(const char* address, const char* wanted);

// 1 when entry is published (one kind flag set) and selected_address names it.
// Called with port_lock held.
int32_t is_selected_port(const port_entry* entry);

// Called with port_lock held. Stores the IDE's latest address; the same
// address again changes nothing, so an opening in progress for it goes on.
void port_select(const char* address);

// Called with no lock held, on the watcher thread: the scan of the boards
// present at start has ended; an OPEN that waits for it goes on.
void port_scan_end();

// Called with port_lock held, on the main thread: waits, at most until
// deadline_ms on the monotonic clock, for port_scan_end.
void port_scan_await(int64_t deadline_ms);

// The monotonic clock in milliseconds.
int64_t monotonic_ms();

// Called with port_lock held: waits on cond, which times its waits on the
// monotonic clock, until it is told or until at_ms.
void port_wait_until(pthread_cond_t* cond, int64_t at_ms);

// A condition variable that times its waits on the monotonic clock.
void port_cond_init(pthread_cond_t* cond);

// The board side and its relays live under port_lock too; whoever uses the
// table reaches them through it.
#include "bridge/board_side.h"  // IWYU pragma: export
#include "bridge/relay.h"       // IWYU pragma: export
