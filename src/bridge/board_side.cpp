#include "bridge/board_side.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridge/opener.h"
#include "bridge/relay.h"
#include "common/copy_bounded.h"
#include "common/trace.h"

board_side_state board_state = board_side_state::closed;
port_entry* board_entry = nullptr;
endpoint device_endpoint = {0, 0, 0, -1};
char device_node[1280];
dev_t device_node_dev = 0;
ino_t device_node_ino = 0;
uint32_t bridge_generation = 0;
uint32_t board_tries = 0;
bridge_failure board_failure{};
int64_t board_failure_ms = 0;
const char* board_request = nullptr;
int32_t board_closed_by_ide = 0;

// The current try's ticket: a try is current while the state is opening and
// this is the ticket it began with.
static uint32_t board_ticket = 0;
// The tries in flight, current or ended, in the order they began.
static board_opening* board_openings = nullptr;

static pthread_cond_t board_moved;
static pthread_once_t board_moved_once = PTHREAD_ONCE_INIT;

static void board_moved_setup() {
    port_cond_init(&board_moved);
}

pthread_cond_t* board_side_moved() {
    (void)pthread_once(&board_moved_once, board_moved_setup);
    return &board_moved;
}

// Called with port_lock held, after every move.
static void board_side_tell() {
    (void)pthread_cond_broadcast(board_side_moved());
}

// Called with port_lock held: the side is closed and wanted by no one.
static void board_side_rest() {
    board_state = board_side_state::closed;
    board_entry = nullptr;
}

uint32_t bridge_want(port_entry* entry, const char* reason) {
    board_closed_by_ide = 0;
    if (board_state == board_side_state::open) {
        return board_tries;
    }
    if (board_state != board_side_state::opening || board_entry != entry) {
        if (board_state == board_side_state::opening) {
            trace("bridge_want: the opening of %s ends: another port is wanted",
                  board_entry->devnode);
            board_ticket += 1;
        }
        board_state = board_side_state::wanted;
        board_entry = entry;
    }
    board_request = reason;
    // The first request starts the opener thread, in whichever process asks.
    opener_start();
    board_side_tell();
    return board_tries;
}

void bridge_poke(const char* reason) {
    // Not a publication: with the IDE gone it asks for nothing.
    if ((board_state == board_side_state::wanted || board_state == board_side_state::opening) &&
        is_ide_gone() == 0) {
        board_request = reason;
        board_side_tell();
    }
}

void bridge_unwant() {
    if (board_state == board_side_state::opening) {
        board_ticket += 1;
    }
    if (board_state != board_side_state::open) {
        board_side_rest();
    }
    board_request = nullptr;
    board_closed_by_ide = 0;
    board_side_tell();
}

void bridge_unwant_on_close() {
    bridge_unwant();
    board_closed_by_ide = 1;
}

int32_t bridge_close(endpoint* closed) {
    if (closed != nullptr) {
        *closed = device_endpoint;
        endpoint_reset(&device_endpoint);
    } else {
        endpoint_discard(&device_endpoint);
    }
    if (board_state == board_side_state::open) {
        board_side_rest();
    }
    device_node[0] = '\0';
    board_side_tell();
    return relays_stop();
}

int32_t is_board_side_tryable() {
    return board_state == board_side_state::wanted && is_selected_port(board_entry) != 0 ? 1 : 0;
}

int32_t is_board_side_active() {
    if (device_endpoint.fd >= 0 || board_state == board_side_state::opening) {
        return 1;
    }
    return is_board_side_tryable() != 0 && ide_endpoint.fd >= 0 ? 1 : 0;
}

int32_t is_node_opening(const char* node) {
    for (const board_opening* opening = board_openings; opening != nullptr;
         opening = opening->next) {
        if (strcmp(opening->node, node) == 0) {
            return 1;
        }
    }
    return 0;
}

int32_t is_ide_gone() {
    if (ide_endpoint.fd < 0) {
        return 1;
    }
    pollfd pfd = {ide_endpoint.fd, POLLRDHUP, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

void bridge_try_begin(port_entry* entry, board_opening* opening, int32_t by_opener,
                      int32_t requested) {
    opening->entry = entry;
    copy_bounded(opening->node, entry->devnode, sizeof opening->node);
    opening->is_serial = entry->is_serial;
    opening->is_hid = entry->is_hid;
    opening->selection = selection_generation;
    opening->by_opener = by_opener;
    opening->requested = requested;
    board_ticket += 1;
    opening->ticket = board_ticket;
    board_state = board_side_state::opening;
    board_entry = entry;
    // Appended at the tail.
    opening->next = nullptr;
    opening->prev = nullptr;
    if (board_openings == nullptr) {
        board_openings = opening;
    } else {
        board_opening* last = board_openings;
        while (last->next != nullptr) {
            last = last->next;
        }
        last->next = opening;
        opening->prev = last;
    }
    board_side_tell();
}

static void opening_unlink(board_opening* opening) {
    if (opening->prev != nullptr) {
        opening->prev->next = opening->next;
    } else {
        board_openings = opening->next;
    }
    if (opening->next != nullptr) {
        opening->next->prev = opening->prev;
    }
    opening->prev = nullptr;
    opening->next = nullptr;
}

// Called with port_lock held. 1 when the entry, and the selection, still are
// what the try began with.
static int32_t is_entry_unchanged(const board_opening* opening) {
    const port_entry* entry = opening->entry;
    return entry->is_serial == opening->is_serial && entry->is_hid == opening->is_hid &&
                   strcmp(entry->devnode, opening->node) == 0 &&
                   selection_generation == opening->selection
               ? 1
               : 0;
}

// Called with port_lock held: the opened node becomes the open board side of
// entry, and with the IDE connected its relays start.
static void bridge_install(port_entry* entry, const endpoint* opened) {
    device_endpoint = *opened;
    board_state = board_side_state::open;
    board_entry = entry;
    board_request = nullptr;
    copy_bounded(device_node, entry->devnode, sizeof device_node);
    struct stat node {};
    if (fstat(opened->fd, &node) == 0) {
        device_node_dev = node.st_dev;
        device_node_ino = node.st_ino;
    } else {
        device_node_dev = 0;
        device_node_ino = 0;
    }
    bridge_generation += 1;
    if (ide_endpoint.fd >= 0) {
        if (entry->is_serial != 0) {
            start_relays(&device_endpoint, &ide_endpoint, bridge_generation, "Arduino -> Serial",
                         "Serial -> Arduino");
        } else {
            start_relays(&device_endpoint, &ide_endpoint, bridge_generation, "Arduino -> HID",
                         "HID -> Arduino");
        }
    }
}

int32_t bridge_try_end(board_opening* opening, const endpoint* opened, int32_t ok, int error,
                       bridge_failure* failure) {
    opening_unlink(opening);
    board_side_tell();
    if (board_state != board_side_state::opening || board_ticket != opening->ticket) {
        if (ok != 0) {
            trace("bridge_open: %s opened after its opening ended; closed", opening->node);
        }
        return 0;
    }
    board_tries += 1;
    board_failure_ms = monotonic_ms();
    board_failure.error = 0;
    board_failure.node[0] = '\0';
    // Every way but an install leaves the side wanted for the opener's next
    // try, or closed after a try of a caller that tries once.
    if (opening->by_opener != 0) {
        board_state = board_side_state::wanted;
    } else {
        board_side_rest();
    }
    if (ok == 0) {
        trace("bridge_open: can not open %s: %s", opening->node, strerror(error));
        board_failure.error = error;
        copy_bounded(board_failure.node, opening->node, sizeof board_failure.node);
        if (failure != nullptr) {
            *failure = board_failure;
        }
        return 0;
    }
    if (is_entry_unchanged(opening) == 0) {
        // The opener tries the entry anew, at once.
        trace("bridge_open: %s opened after the bridge changed; dropped", opening->node);
        return 0;
    }
    if (opening->requested == 0 && is_ide_gone() != 0) {
        trace("bridge_open: %s opened after the IDE's connection ended; closed", opening->node);
        bridge_unwant();
        return 0;
    }
    bridge_install(opening->entry, opened);
    return 1;
}

// Opens the node that opening names; 1, or 0 with errno set.
static int32_t node_open(endpoint* opened, const board_opening* opening) {
    if (opening->is_serial != 0) {
        return endpoint_open_serial(opened, opening->node);
    }
    return endpoint_open_hid(opened, opening->node);
}

int32_t bridge_try(board_opening* opening, bridge_failure* failure) {
    endpoint opened;
    int32_t ok = node_open(&opened, opening);
    int error = errno;
    port_lock_acquire();
    int32_t installed = bridge_try_end(opening, &opened, ok, error, failure);
    int32_t open_now = device_endpoint.fd >= 0 ? 1 : 0;
    port_lock_release();
    if (ok != 0 && installed == 0) {
        endpoint_discard(&opened);
    }
    return open_now;
}

int32_t bridge_open(port_entry* entry, bridge_failure* failure) {
    if (failure != nullptr) {
        failure->error = 0;
        failure->node[0] = '\0';
    }
    board_opening opening{};
    port_lock_acquire();
    for (;;) {
        if (device_endpoint.fd >= 0) {
            port_lock_release();
            return 1;
        }
        if (is_selected_port(entry) == 0) {
            port_lock_release();
            return 0;  // withdrawn (its device is gone), or no longer selected
        }
        if (is_node_opening(entry->devnode) == 0) {
            break;
        }
        (void)pthread_cond_wait(board_side_moved(), &port_lock);
    }
    bridge_try_begin(entry, &opening, 0, 1);
    port_lock_release();
    return bridge_try(&opening, failure);
}

void bridge_let_go(endpoint* closed, int32_t let_go_fd, int64_t wait_ms) {
    if (closed != nullptr) {
        endpoint_discard(closed);
    }
    relays_await(let_go_fd, wait_ms);
}

void bridge_drop(endpoint* closed, int32_t let_go_fd) {
    endpoint_discard(closed);
    if (let_go_fd >= 0) {
        close(let_go_fd);
    }
}

// Called with port_lock held. 1 when the entry's path now names another node
// than the one the board side holds: a node that replaced it while its
// removal event was lost, under the same path. A path that is gone, or still
// names the failed node (an unplug in progress), gives 0.
static int32_t entry_names_new_node(const port_entry* entry) {
    if (entry == nullptr || (entry->is_serial == 0 && entry->is_hid == 0)) {
        return 0;
    }
    struct stat node {};
    if (stat(entry->devnode, &node) != 0) {
        return 0;
    }
    return node.st_dev != device_node_dev || node.st_ino != device_node_ino ? 1 : 0;
}

void bridge_node_failed(uint32_t generation, const char* label) {
    endpoint closed = {0, 0, 0, -1};
    int32_t let_go = -1;
    port_lock_acquire();
    if (device_endpoint.fd >= 0 && bridge_generation == generation) {
        trace("relay: %s: the board's node %s failed; board side closed", label, device_node);
        port_entry* entry = board_entry;
        int32_t renewed = entry_names_new_node(entry);
        // Closed, and wanted by no one: the board is going, and its next
        // publication asks again.
        let_go = bridge_close(&closed);
        if (renewed != 0) {
            (void)bridge_want(entry, "a new node took the failed one's path");
        }
    }
    port_lock_release();
    endpoint_discard(&closed);
    // This relay is one of those the let-go pipe waits for: no wait here.
    if (let_go >= 0) {
        close(let_go);
    }
}
