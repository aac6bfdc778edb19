#include "bridge/opener.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/relay.h"
#include "common/trace.h"

// The opener thread holds port_lock except while it waits; the tries it
// begins open their nodes with no lock held.

// The process whose opener thread runs: a forked child starts its own.
static pid_t opener_owner = 0;

// Called with port_lock held. The entry to try now, or null: when the side
// is not wanted for a published, selected entry, when a try of its node is
// still in flight (one that ended: wait for it), or, but for a request, when
// the IDE is gone. A request is tried whatever the IDE; tries again come only
// while the IDE's connection lasts, and end with it.
static port_entry* opener_target() {
    if (is_board_side_tryable() == 0) {
        return nullptr;
    }
    if (board_request == nullptr && is_ide_gone() != 0) {
        if (ide_endpoint.fd >= 0) {
            trace("opener: the IDE's connection has ended; no more tries of %s",
                  board_entry->devnode);
            bridge_unwant();
        }
        return nullptr;
    }
    if (is_node_opening(board_entry->devnode) != 0) {
        return nullptr;
    }
    return board_entry;
}

// The thread of one try; owns its record.
static void* opening_thread(void* arg) {
    auto* opening = static_cast<board_opening*>(arg);
    bridge_failure failure{};
    (void)bridge_try(opening, &failure);
    free(opening);
    return nullptr;
}

// Called with port_lock held. Begins a try of entry on a thread of its own.
// A try that cannot be started ends at once as a failed one.
static void opener_launch(port_entry* entry, int32_t requested) {
    auto* opening = static_cast<board_opening*>(calloc(1, sizeof(board_opening)));
    board_opening stand_in{};
    bridge_try_begin(entry, opening != nullptr ? opening : &stand_in, 1, requested);
    int error =
        opening != nullptr ? thread_start_detached(opening_thread, opening, "opening") : ENOMEM;
    if (error == 0) {
        return;
    }
    trace("opener: can not start a try: %s", strerror(error));
    endpoint none;
    endpoint_reset(&none);
    (void)bridge_try_end(opening != nullptr ? opening : &stand_in, &none, 0, error, nullptr);
    free(opening);
}

static void* opener_thread(void* unused) {
    (void)unused;
    port_lock_acquire();
    int32_t pause_ms = 0;  // before the next try; 0 right after a request
    int64_t due_ms = 0;
    uint32_t seen = board_tries;
    for (;;) {
        if (board_tries != seen) {
            // A try ended: after a failure the pause grows to its cap; after
            // a drop (the entry or the selection changed) the next try is at once.
            seen = board_tries;
            if (board_failure.error != 0) {
                pause_ms = pause_ms == 0 ? opener_first_pause_ms : pause_ms * 2;
                pause_ms = pause_ms < opener_last_pause_ms ? pause_ms : opener_last_pause_ms;
                due_ms = board_failure_ms + pause_ms;
            } else {
                pause_ms = 0;
                due_ms = 0;
            }
        }
        port_entry* entry = opener_target();
        if (entry == nullptr) {
            (void)pthread_cond_wait(board_side_moved(), &port_lock);
            continue;
        }
        if (board_request == nullptr && monotonic_ms() < due_ms) {
            port_wait_until(board_side_moved(), due_ms);
            continue;
        }
        const char* reason = board_request;
        board_request = nullptr;
        if (reason != nullptr) {
            // A request starts the pauses anew.
            pause_ms = 0;
            trace("opener: opening %s: %s", entry->devnode, reason);
        } else {
            trace("opener: opening %s again after %d ms", entry->devnode, pause_ms);
        }
        opener_launch(entry, reason != nullptr ? 1 : 0);
    }
}

void opener_start() {
    if (opener_owner == getpid()) {
        return;
    }
    (void)board_side_moved();
    // Nothing waits for it: it runs as long as the process.
    int error = thread_start_detached(opener_thread, nullptr, "opener");
    if (error != 0) {
        trace("opener_start: %s", strerror(error));
        return;  // the next request tries again
    }
    opener_owner = getpid();
}

// Called with port_lock held. 1 when the latest try, finished after since,
// failed in a way that OPEN reports now.
static int32_t is_failure_to_report(uint32_t since, int64_t started_ms) {
    if (board_tries == since || board_failure.error == 0) {
        return 0;
    }
    return board_failure.error != EBUSY || board_failure_ms - started_ms >= busy_retry_ms ? 1 : 0;
}

int32_t bridge_await(uint32_t since, int64_t started_ms, int64_t deadline_ms,
                     bridge_failure* failure) {
    failure->error = 0;
    failure->node[0] = '\0';
    port_lock_acquire();
    opener_start();
    int32_t open = 0;
    for (;;) {
        if (device_endpoint.fd >= 0) {
            open = 1;
            break;
        }
        if (is_failure_to_report(since, started_ms) != 0) {
            *failure = board_failure;
            break;
        }
        if ((board_state != board_side_state::opening && is_board_side_tryable() == 0) ||
            monotonic_ms() >= deadline_ms) {
            break;
        }
        port_wait_until(board_side_moved(), deadline_ms);
    }
    port_lock_release();
    return open;
}
