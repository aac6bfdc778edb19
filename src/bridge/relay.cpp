#include "bridge/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bridge/board_side.h"
#include "bridge/port_table.h"
#include "common/trace.h"

int32_t relay_stop_fd = -1;
int32_t relay_let_go_fd = -1;

// Closes fd if it is one; for descriptors that one record or global owns.
static void close_if_open(int32_t fd) {
    if (fd >= 0) {
        (void)close(fd);
    }
}

// A duplicate of fd for a relay, or -1 (also for fd -1).
static int32_t duplicate_fd(int32_t fd) {
    if (fd < 0) {
        return -1;
    }
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        trace("duplicate_fd: %s", strerror(errno));
    }
    return copy;
}

// 1 when fd is readable right now: a stop that has come, or a let-go pipe
// at end of file (nothing is ever written to either).
static int32_t is_readable_now(int32_t fd) {
    pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 ? 1 : 0;
}

// Closes every descriptor of args and frees it. Called by the relay at its
// end, or by start_relays for a relay that could not be started.
static void relay_args_release(relay_args* args) {
    endpoint_close(&args->source);
    endpoint_close(&args->destination);
    close_if_open(args->stop_fd);
    close_if_open(args->let_go_fd);
    close_if_open(args->after_fd);
    free(args);
}

int thread_start_detached(void* (*body)(void*), void* arg, const char* name) {
    // Named before it is detached: until then its handle stays valid, even
    // once the thread has ended.
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, body, arg);
    if (error == 0) {
        (void)pthread_setname_np(thread, name);
        (void)pthread_detach(thread);
    }
    return error;
}

// Called with port_lock held. Starts one detached relay from source to
// destination on duplicates of everything it needs; the opening's own
// descriptors stay with the caller. A relay that cannot be made is skipped.
static void relay_start(const endpoint* source, const endpoint* destination, const char* label,
                        int32_t stop_fd, int32_t let_go_fd, uint32_t generation) {
    auto* args = static_cast<relay_args*>(calloc(1, sizeof(relay_args)));
    if (args == nullptr) {
        trace("relay_start: %s: no memory", label);
        return;
    }
    endpoint_reset(&args->source);
    endpoint_reset(&args->destination);
    args->label = label;
    args->stop_fd = duplicate_fd(stop_fd);
    args->let_go_fd = duplicate_fd(let_go_fd);
    args->after_fd = duplicate_fd(relay_let_go_fd);
    args->generation = generation;
    if (endpoint_duplicate(source, &args->source) == 0 ||
        endpoint_duplicate(destination, &args->destination) == 0 || args->stop_fd < 0 ||
        args->let_go_fd < 0 || (relay_let_go_fd >= 0 && args->after_fd < 0)) {
        trace("relay_start: %s: cannot duplicate its descriptors", label);
        relay_args_release(args);
        return;
    }
    // Detached: nothing waits for a relay, and thousands of openings must not
    // leave thousands of finished threads behind.
    int error = thread_start_detached(relay_thread, args, "relay");
    if (error != 0) {
        trace("relay_start: %s: %s", label, strerror(error));
        relay_args_release(args);
    }
}

void start_relays(const endpoint* board, const endpoint* ide, uint32_t generation,
                  const char* ide_to_board_label, const char* board_to_ide_label) {
    // An opening whose relays were never told to stop is stopped now, before
    // new relays exist.
    close_if_open(relay_stop_fd);
    relay_stop_fd = -1;
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        trace("start_relays: stop pipe: %s", strerror(errno));
        return;
    }
    int let_go_pipe[2];
    if (pipe2(let_go_pipe, O_CLOEXEC) != 0) {
        trace("start_relays: let-go pipe: %s", strerror(errno));
        close(stop_pipe[0]);
        close(stop_pipe[1]);
        return;
    }
    relay_start(ide, board, ide_to_board_label, stop_pipe[0], let_go_pipe[1], generation);
    relay_start(board, ide, board_to_ide_label, stop_pipe[0], let_go_pipe[1], generation);
    // The relays hold their own copies; the table keeps the stop pipe's write
    // end and the let-go pipe's read end, which the next opening chains on.
    close(stop_pipe[0]);
    close(let_go_pipe[1]);
    close_if_open(relay_let_go_fd);
    relay_stop_fd = stop_pipe[1];
    relay_let_go_fd = let_go_pipe[0];
}

int32_t relays_stop() {
    // Closing the write end makes every relay's stop descriptor readable.
    close_if_open(relay_stop_fd);
    relay_stop_fd = -1;
    return duplicate_fd(relay_let_go_fd);
}

void relays_await(int32_t let_go_fd, int64_t wait_ms) {
    if (let_go_fd < 0) {
        return;
    }
    int64_t deadline = monotonic_ms() + wait_ms;
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            trace("relays_await: relays still hold their descriptors");
            break;
        }
        pollfd pfd = {let_go_fd, POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) {
            trace("relays_await: poll: %s", strerror(errno));
            break;
        }
        if (n <= 0) {
            continue;
        }
        // Nothing is ever written to a let-go pipe: readable means end of file.
        char byte;
        ssize_t got = read(let_go_fd, &byte, 1);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    close(let_go_fd);
    // Once the latest opening's relays have all let go, no later opening has
    // to wait for them: the table drops its read end, so a closed bridge holds
    // no descriptor. A brief span; the caller holds no lock.
    port_lock_acquire();
    if (relay_let_go_fd >= 0 && is_readable_now(relay_let_go_fd) != 0) {
        close(relay_let_go_fd);
        relay_let_go_fd = -1;
    }
    port_lock_release();
}

// Runs on the relay thread before any byte moves: waits until every relay of
// the previous opening has let go, so that none of them can take a byte that
// belongs to this one. A stopped relay still waits, since the previous
// opening was stopped before this one began and its relays end promptly;
// that keeps the order across a chain of openings. 1 when it may relay.
static int32_t relay_wait_turn(relay_args* args) {
    if (args->after_fd < 0) {
        return 1;
    }
    int32_t stopped = 0;
    pollfd fds[2] = {{args->after_fd, POLLIN, 0}, {args->stop_fd, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, stopped != 0 ? 1 : 2, -1);
        if (n < 0 && errno != EINTR) {
            trace("relay_wait_turn: %s: poll: %s", args->label, strerror(errno));
            return 0;
        }
        if (n <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            break;
        }
        stopped = 1;
    }
    close(args->after_fd);
    args->after_fd = -1;
    return stopped != 0 || is_readable_now(args->stop_fd) != 0 ? 0 : 1;
}

// How a relay ended.
enum class relay_end { stopped, source_failed, destination_failed };

// 1 for an error that passes by itself: a signal, a descriptor not ready, a
// HID write that timed out, a HID report without text. Anything else (end of
// stream, EIO, ENODEV, EBADF, a connection reset) will not heal.
static int32_t is_passing_error(int error) {
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT ||
                   error == ENODATA
               ? 1
               : 0;
}

// Writes the n bytes of buffer, retrying passing errors. The write never
// blocks: every endpoint is non-blocking, and endpoint_write waits for room
// in poll beside the stop, so a tty board that reads nothing never holds a
// relay past its stop. (A hidraw node always polls writable, and the kernel
// sends each output report before write returns, waiting for the board up to
// the USB timeout of a few seconds; no stop can shorten that one report.)
// relay_end::stopped stands for success when the stop has not come.
static int32_t relay_write(relay_args* args, char* buffer, int32_t n, relay_end* end) {
    int32_t done = 0;
    while (done < n) {
        int32_t written =
            endpoint_write(&args->destination, buffer + done, n - done, args->stop_fd);
        int error = errno;
        if (written > 0) {
            done += written;  // a HID report counts 32, however short its text
            continue;
        }
        if (is_readable_now(args->stop_fd) != 0) {
            *end = relay_end::stopped;
            return 0;
        }
        if (is_passing_error(error) == 0) {
            trace("relay_copy: %s: write: %s", args->label, strerror(error));
            *end = relay_end::destination_failed;
            return 0;
        }
    }
    return 1;
}

// Runs on the relay thread: copies until the stop or an error that will not heal.
static relay_end relay_copy(relay_args* args) {
    // Toward a HID board a pass never reads more than one output report; from
    // a HID board a read stores a whole input report and its terminator.
    int32_t limit = args->destination.is_hid != 0 ? hid_output_report_size : relay_buffer_size;
    char buffer[relay_buffer_size + 1];
    for (;;) {
        int32_t n = endpoint_read(&args->source, buffer, limit, args->stop_fd);
        if (n > 0) {
            relay_end end = relay_end::stopped;
            if (relay_write(args, buffer, n, &end) == 0) {
                return end;
            }
            continue;
        }
        int error = errno;
        if (is_readable_now(args->stop_fd) != 0) {
            return relay_end::stopped;
        }
        if (is_passing_error(error) == 0) {
            trace("relay_copy: %s: read: %s", args->label,
                  error == 0 ? "end of stream" : strerror(error));
            return relay_end::source_failed;
        }
    }
}

void* relay_thread(void* args) {
    auto* relay = static_cast<relay_args*>(args);
    relay_end end = relay_end::stopped;
    if (relay_wait_turn(relay) != 0) {
        end = relay_copy(relay);
    }
    const endpoint* failed = end == relay_end::source_failed        ? &relay->source
                             : end == relay_end::destination_failed ? &relay->destination
                                                                    : nullptr;
    // A failed IDE connection leaves the board side as it is.
    if (failed != nullptr && failed->is_socket == 0) {
        bridge_node_failed(relay->generation, relay->label);
    }
    if (end == relay_end::stopped) {
        // What a stopped relay still had for the board goes nowhere, and the
        // last close of the board's node must never wait for a board that
        // reads nothing.
        endpoint_discard(&relay->source);
        endpoint_discard(&relay->destination);
    }
    // Closing the let-go write end here is what tells the opening's waiters.
    relay_args_release(relay);
    return nullptr;
}
