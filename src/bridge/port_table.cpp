#include "bridge/port_table.h"

#include <time.h>

#include <cstring>
#include <string_view>

#include "common/copy_bounded.h"

// The command loop (main thread) and port publishing (watcher thread) read
// and write the table with port_lock held; the board side's state machine
// (board_side.cpp) lives under the same lock.

pthread_mutex_t port_lock;
port_entry* port_list = nullptr;
char selected_address[1024];
endpoint ide_endpoint = {0, 0, 0, -1};
uint32_t selection_generation = 0;
int32_t port_scan_ended = 1;

// Told when the start-up scan ends; OPEN waits on it.
static pthread_cond_t port_scan_done;
static pthread_once_t port_scan_once = PTHREAD_ONCE_INIT;

void port_lock_acquire() {
    (void)pthread_mutex_lock(&port_lock);
}
void port_lock_release() {
    (void)pthread_mutex_unlock(&port_lock);
}

int32_t address_matches(const char* address, const char* wanted) {
    if (address == nullptr || wanted == nullptr || address[0] == '\0' || wanted[0] == '\0') {
        return 0;
    }
    std::string_view whole(address);
    if (whole == wanted) {
        return 1;
    }
    // The tail is cut from the address only, at its first "/usb".
    size_t at = whole.find("/usb");
    if (at == std::string_view::npos) {
        return 0;
    }
    return whole.substr(at + 1) == wanted ? 1 : 0;
}

int32_t is_selected_port(const port_entry* entry) {
    return entry != nullptr && (entry->is_serial != 0 || entry->is_hid != 0) &&
                   address_matches(entry->address, selected_address) != 0
               ? 1
               : 0;
}

void port_select(const char* address) {
    // The same address again is the same selection: an opening in progress
    // for it goes on and is installed for the new connection, never dropped
    // and begun again (a HID board would get two feature reports).
    if (strncmp(selected_address, address, sizeof selected_address - 1) == 0) {
        return;
    }
    copy_bounded(selected_address, address, sizeof selected_address);
    selection_generation += 1;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void port_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    (void)pthread_condattr_init(&attr);
    (void)pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    (void)pthread_cond_init(cond, &attr);
    (void)pthread_condattr_destroy(&attr);
}

void port_wait_until(pthread_cond_t* cond, int64_t at_ms) {
    timespec at = {static_cast<time_t>(at_ms / 1000), static_cast<long>(at_ms % 1000) * 1000000L};
    (void)pthread_cond_timedwait(cond, &port_lock, &at);
}

static void port_scan_setup() {
    port_cond_init(&port_scan_done);
}

void port_scan_end() {
    (void)pthread_once(&port_scan_once, port_scan_setup);
    port_lock_acquire();
    port_scan_ended = 1;
    (void)pthread_cond_broadcast(&port_scan_done);
    port_lock_release();
}

void port_scan_await(int64_t deadline_ms) {
    (void)pthread_once(&port_scan_once, port_scan_setup);
    while (port_scan_ended == 0 && monotonic_ms() < deadline_ms) {
        port_wait_until(&port_scan_done, deadline_ms);
    }
}
