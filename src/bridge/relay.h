#pragma once

#include <cstdint>

#include "bridge/endpoint.h"

// The relays of one opening of the board side: two detached threads, one per
// direction, each on its own duplicates of the two endpoints and of its
// opening's two pipes. The stop pipe: the table keeps its write end
// (relay_stop_fd), each relay a copy of its read end; closing the write end
// stops them all at once. The let-go pipe: each relay keeps a copy of its
// write end until it has closed everything else, the table keeps its read end
// (relay_let_go_fd), which reports end of file once every relay of the
// opening has let go. A relay waits for the previous opening's relays to let
// go before it moves a byte, so no byte goes to an earlier opening.

// Both guarded by port_lock. Write end of the current opening's stop pipe, -1
// when none; read end of the latest opening's let-go pipe, -1 when none or
// once relays_await saw it end.
extern int32_t relay_stop_fd;
extern int32_t relay_let_go_fd;

// What one relay works on: a heap record from calloc, owned by the relay thread
// from its start, which closes every descriptor in it and frees it at its end.
struct relay_args {
    endpoint source;       // the relay's own duplicate of the endpoint it reads
    endpoint destination;  // the relay's own duplicate of the endpoint it writes
    const char* label;     // names the direction; nothing prints it
    int32_t stop_fd;       // read end of the opening's stop pipe; readable means stop
    int32_t let_go_fd;     // write end of the opening's let-go pipe
    int32_t after_fd;      // read end of the previous opening's let-go pipe, or -1
    uint32_t generation;   // bridge_generation of the opening it serves
};

inline constexpr int32_t relay_buffer_size = 16384;

// Starts a thread that nobody joins, named name (15 bytes at most) for ps,
// gdb and the sanitizers' reports; 0, or the error number.
int thread_start_detached(void* (*body)(void*), void* arg, const char* name);

// Called with port_lock held. Starts one relay per direction between board
// and ide on duplicates; generation names the opening they serve.
void start_relays(const endpoint* board, const endpoint* ide, uint32_t generation,
                  const char* ide_to_board_label, const char* board_to_ide_label);

// Called with port_lock held. Tells the relays of the current opening to stop;
// the endpoints stay. Returns a descriptor for relays_await, or -1.
int32_t relays_stop();

// Called with no lock held (it takes port_lock for a moment). Waits, at most
// wait_ms, until the relays of a closed opening have let go of every
// descriptor they held; closes let_go_fd.
void relays_await(int32_t let_go_fd, int64_t wait_ms = 2000);

// Thread entry of one relay; takes ownership of its relay_args.
void* relay_thread(void* args);
