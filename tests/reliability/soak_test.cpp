// The soak run. One simulated tty board and the IDE exchange sequence-numbered
// records through the built monitor while, hundreds of times, the board is
// unplugged and plugged again and the IDE CLOSEs and OPENs, the IDE typing
// all along and the board leaving data in flight at every disruption.
//
// Between disruptions every record sent either way must arrive exactly once
// and in order at the right side. What was in flight at a disruption may be
// dropped, but only as a whole tail or head of its stream: it never reaches a
// connection the IDE has abandoned or a node that was closed, and never
// arrives twice or out of order. The one exception is the kernel's: the
// hang-up of an unplugged line discards what the line's buffer holds, while
// what had not reached that buffer yet may still be read after it, so of the
// board's data in flight at an unplug the IDE gets a head and perhaps a tail.
// The monitor's threads, descriptors and resident memory must stay bounded
// over the run.
//
// Bounded by MURLEN_SOAK_CYCLES (default 1000, 400 under sanitizers) and
// MURLEN_SOAK_SECONDS (default 60, 45 under sanitizers), whichever ends first.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "reliability_support.h"
#include "sim/board_sim.h"

#if defined(__SANITIZE_ADDRESS__)
#define MURLEN_SOAK_ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MURLEN_SOAK_ADDRESS_SANITIZED 1
#endif
#endif
#if defined(MURLEN_SOAK_ADDRESS_SANITIZED) || defined(__SANITIZE_THREAD__)
#define MURLEN_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MURLEN_SOAK_SANITIZED 1
#endif
#endif

namespace {

#ifdef MURLEN_SOAK_SANITIZED
constexpr long default_cycles = 400;
constexpr long default_seconds = 45;
#else
constexpr long default_cycles = 1000;
constexpr long default_seconds = 60;
#endif

const char* const location = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
constexpr int records_per_block = 64;  // 1 KiB per block
constexpr int rounds_per_window = 3;

long setting(const char* name, long fallback) {
    const char* text = getenv(name);
    long value = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return value > 0 ? value : fallback;
}

// Records of 16 bytes: a tag, the cycle, a sequence number, a line feed.
std::string records(char tag, long cycle, long* sequence, int count) {
    std::string out;
    char record[32];
    for (int i = 0; i < count; ++i) {
        snprintf(record, sizeof record, "%c%05ld:%08ld\n", tag, cycle % 100000, (*sequence)++);
        out += record;
    }
    return out;
}

bool is_prefix_of(const std::string& part, const std::string& whole) {
    return whole.compare(0, part.size(), part) == 0;
}

bool is_suffix_of(const std::string& part, const std::string& whole) {
    return part.size() <= whole.size() &&
           whole.compare(whole.size() - part.size(), part.size(), part) == 0;
}

// Whether part is a head of whole followed by a tail of whole (either may be empty).
bool is_head_and_tail_of(const std::string& part, const std::string& whole) {
    if (part.size() > whole.size()) {
        return false;
    }
    size_t head = 0;
    while (head < part.size() && part[head] == whole[head]) {
        ++head;
    }
    size_t tail = 0;
    while (tail < part.size() && part[part.size() - 1 - tail] == whole[whole.size() - 1 - tail]) {
        ++tail;
    }
    return head + tail >= part.size();
}

// Where a stretch of records starts and ends, for failure messages.
std::string describe(const std::string& got) {
    return std::to_string(got.size()) + " bytes, from " + got.substr(0, 16) + " to " +
           got.substr(got.size() - std::min<size_t>(got.size(), 16));
}

// What the IDE reads on fd until its input ends with tail (or the deadline).
std::string ide_reads_until(int fd, const std::string& tail) {
    std::string got;
    int64_t deadline = clock_ms() + effect_timeout_ms;
    while (!is_suffix_of(tail, got) && clock_ms() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        char buffer[8192];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Everything left on a connection the monitor has ended, up to its end.
std::string ide_reads_to_the_end(int fd) {
    std::string got;
    int64_t deadline = clock_ms() + effect_timeout_ms;
    while (clock_ms() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        char buffer[8192];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return got;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got + "<no end of stream>";
}

// How many more bytes must come before got can end with tail.
size_t still_missing(const std::string& got, const std::string& tail) {
    for (size_t k = std::min(got.size(), tail.size()); k > 0; --k) {
        if (got.compare(got.size() - k, k, tail, 0, k) == 0) {
            return tail.size() - k;
        }
    }
    return tail.size();
}

// What the board reads until its input ends with tail (or the deadline).
std::string board_reads_until(board_sim* b, const std::string& tail) {
    std::string got;
    int64_t deadline = clock_ms() + effect_timeout_ms;
    for (size_t missing = tail.size(); missing > 0 && clock_ms() < deadline;
         missing = still_missing(got, tail)) {
        std::string buffer(missing, '\0');
        int32_t n = board_sim_receive(b, buffer.data(), static_cast<int32_t>(missing), 20);
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    return got;
}

// The IDE typing on one connection in its own thread until stopped, a record
// a millisecond; tag may change on the way. typed holds exactly the bytes the
// connection took.
struct typist {
    int fd = -1;
    std::atomic<bool> running{false};
    std::atomic<char> tag{'t'};
    std::atomic<long> count{0};  // bytes taken so far
    std::string typed;
    std::thread thread;
};

void typist_start(typist* t, int fd, long cycle) {
    t->fd = fd;
    t->typed.clear();
    t->count = 0;
    t->tag = 't';
    t->running = true;
    t->thread = std::thread([t, cycle] {
        long sequence = 0;
        std::string pending;
        while (t->running) {
            if (pending.empty()) {
                pending = records(t->tag, cycle, &sequence, 1);
            }
            ssize_t n = send(t->fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                t->typed.append(pending, 0, static_cast<size_t>(n));
                pending.erase(0, static_cast<size_t>(n));
                t->count += n;
            }
            poll(nullptr, 0, 1);
        }
    });
}

void typist_stop(typist* t) {
    t->running = false;
    if (t->thread.joinable()) {
        t->thread.join();
    }
}

// How a disruption ends for the next window's first reads.
enum class carried { same_connection, new_connection };

struct soak_figures {
    long cycles = 0;
    long by_kind[4] = {0, 0, 0, 0};
    long bytes_moved = 0;
    long bytes_lost = 0;
    long first_loss_cycle = -1;
    std::string first_loss;  // the way it went and what arrived of it
    long in_flight_delivered = 0;
    long in_flight_dropped = 0;
    int max_threads = 0;
    int max_fds = 0;
    long max_rss_kib = 0;
};

class Soak : public SimulatedBoards {
protected:
    void TearDown() override {
        typist_stop(&ide_typist);
        ide_close(&ide);
        SimulatedBoards::TearDown();
    }

    // One window: blocks both ways, each delivered exactly. The first reads
    // may find what the disruption before left in flight, checked by rule.
    void exchange(long cycle) {
        for (int round = 0; round < rounds_per_window; ++round) {
            std::string from_board = records('B', cycle, &board_sequence, records_per_block);
            std::string from_ide = records('I', cycle, &ide_sequence, records_per_block);
            ASSERT_EQ(
                board_sim_send(&board, from_board.data(), static_cast<int32_t>(from_board.size())),
                static_cast<int32_t>(from_board.size()));
            ASSERT_TRUE(write_all(ide.fd, from_ide));

            std::string at_ide = ide_reads_until(ide.fd, from_board);
            std::string at_board = board_reads_until(&board, from_ide);
            // A block that did not arrive whole is counted as lost, and only
            // there: the figure checked at the end is what reports it.
            if (!count_delivery(cycle, at_ide, from_board, "to the IDE") ||
                !count_delivery(cycle, at_board, from_ide, "to the board")) {
                return;
            }
            std::string ide_head = at_ide.substr(0, at_ide.size() - from_board.size());
            std::string board_head = at_board.substr(0, at_board.size() - from_ide.size());
            if (round > 0) {
                ASSERT_EQ(ide_head, "") << "cycle " << cycle;
                ASSERT_EQ(board_head, "") << "cycle " << cycle;
                continue;
            }
            check_heads(cycle, ide_head, board_head);
        }
    }

    // Counts sent as moved; the bytes of it that did not arrive as the end of
    // got as lost. False when any were lost.
    bool count_delivery(long cycle, const std::string& got, const std::string& sent,
                        const char* way) {
        figures.bytes_moved += static_cast<long>(sent.size());
        size_t lost = still_missing(got, sent);
        if (lost == 0) {
            return true;
        }
        if (figures.bytes_lost == 0) {
            figures.first_loss_cycle = cycle;
            figures.first_loss = std::string(way) + ", " + std::to_string(got.size()) +
                                 " bytes came: " + got.substr(0, 40);
        }
        figures.bytes_lost += static_cast<long>(lost);
        return false;
    }

    // The heads of a window's first reads, by what the disruption before did.
    void check_heads(long cycle, const std::string& ide_head, const std::string& board_head) {
        if (last_carried == carried::same_connection) {
            // The board's data in flight reached the IDE up to where the line
            // hung up, or the bridge closed before it; what the IDE typed
            // reaches the new node from where the old one stopped taking it,
            // to the end.
            EXPECT_TRUE(hung_up_open ? is_head_and_tail_of(ide_head, streamed)
                                     : is_prefix_of(ide_head, streamed))
                << "cycle " << cycle << ": " << describe(ide_head);
            EXPECT_TRUE(is_suffix_of(board_head, typed))
                << "cycle " << cycle << ": " << describe(board_head);
            figures.in_flight_delivered += static_cast<long>(ide_head.size() + board_head.size());
            figures.in_flight_dropped += static_cast<long>(streamed.size() - ide_head.size());
            figures.in_flight_dropped += static_cast<long>(typed.size() - board_head.size());
        } else {
            // A new connection starts clean. The node kept what the old
            // connection delivered before it was let go, from its beginning,
            // and nothing typed after that.
            EXPECT_EQ(ide_head, "") << "cycle " << cycle;
            EXPECT_TRUE(is_prefix_of(board_head, typed))
                << "cycle " << cycle << ": " << describe(board_head);
            EXPECT_EQ(board_head.find('x'), std::string::npos) << "cycle " << cycle;
            figures.in_flight_delivered += static_cast<long>(board_head.size());
            figures.in_flight_dropped += static_cast<long>(typed.size() - board_head.size());
        }
    }

    // The board leaves data in flight: written now, read by nobody yet; kept
    // holds what may still arrive.
    void board_streams(long cycle, char tag, std::string* kept) {
        long sequence = 0;
        std::string burst = records(tag, cycle, &sequence, 256);
        int32_t sent = board_sim_send(&board, burst.data(), static_cast<int32_t>(burst.size()));
        // Into a closed side the line may refuse it; nobody may read it anyway.
        if (kept != nullptr) {
            ASSERT_EQ(sent, static_cast<int32_t>(burst.size()));
            *kept += burst;
        }
    }

    void replug() {
        ASSERT_EQ(board_sim_unplug(&board), 1);
        ASSERT_EQ(board_sim_plug(&board), 1);
        ASSERT_TRUE(eventually([&] { return board_sim_opened(&board) == 1; }));
    }

    // From here on the IDE types on a connection it is about to abandon: once
    // some of that is on its way, nothing of it may ever reach the board.
    void type_stale() {
        long before = ide_typist.count;
        ide_typist.tag = 'x';
        // Past the record of the old tag that may have been pending.
        EXPECT_TRUE(eventually([&] { return ide_typist.count >= before + 64; }));
    }

    // A new OPEN; the old connection must end with no more than the board's
    // data in flight before the bridge was let go.
    void reopen(long cycle) {
        ide_connection old = ide;
        ide = ide_open(monitor, "usb1/1-2");
        typist_stop(&ide_typist);
        ASSERT_EQ(ide.reply, open_reply);
        ASSERT_GE(ide.fd, 0);
        std::string rest = ide_reads_to_the_end(old.fd);
        EXPECT_TRUE(is_prefix_of(rest, streamed)) << "cycle " << cycle << ": " << describe(rest);
        figures.in_flight_delivered += static_cast<long>(rest.size());
        figures.in_flight_dropped += static_cast<long>(streamed.size() - rest.size());
        ide_close(&old);
    }

    // One disruption of the given kind, with the IDE typing throughout.
    void disrupt(long cycle, int kind) {
        streamed.clear();
        typist_start(&ide_typist, ide.fd, cycle);
        board_streams(cycle, 's', &streamed);
        hung_up_open = kind == 0;
        switch (kind) {
            case 0:  // unplugged and plugged again
                replug();
                last_carried = carried::same_connection;
                break;
            case 1:  // CLOSE, data left on the closed side, then OPEN
                ASSERT_EQ(ask(monitor, "CLOSE\n"), close_reply);
                type_stale();
                board_streams(cycle, 'y', nullptr);
                reopen(cycle);
                last_carried = carried::new_connection;
                break;
            case 2:  // OPEN again while the bridge is open
                reopen(cycle);
                last_carried = carried::new_connection;
                break;
            default:  // CLOSE, then a replug reopens on the same connection
                ASSERT_EQ(ask(monitor, "CLOSE\n"), close_reply);
                board_streams(cycle, 'y', nullptr);
                replug();
                last_carried = carried::same_connection;
                break;
        }
        typist_stop(&ide_typist);
        typed = ide_typist.typed;
        figures.by_kind[kind] += 1;
    }

    void sample() {
        process_figures now = figures_of(monitor.pid);
        figures.max_threads = std::max(figures.max_threads, now.threads);
        figures.max_fds = std::max(figures.max_fds, now.fds);
        figures.max_rss_kib = std::max(figures.max_rss_kib, now.rss_kib);
    }

    board_sim board{};
    ide_connection ide{{-1, 0}, -1, ""};
    typist ide_typist;
    long board_sequence = 0;
    long ide_sequence = 0;
    std::string streamed;  // the board's data in flight at the latest disruption
    std::string typed;     // what the IDE typed during it
    carried last_carried = carried::same_connection;
    bool hung_up_open = false;  // the latest disruption unplugged the board under an open bridge
    soak_figures figures;
};

TEST_F(Soak, EveryByteArrivesOnceAcrossHundredsOfReplugsAndReopens) {
    if (private_network == 0) {
        GTEST_SKIP() << "needs a network namespace of its own (root) for a deep uevent queue";
    }
    const long cycles = setting("MURLEN_SOAK_CYCLES", default_cycles);
    const long seconds = setting("MURLEN_SOAK_SECONDS", default_seconds);
    board_sim_init(&board, location, board_kind_tty, 0x16C0, 0x0483, 0x0279);
    // The board writes as soon as the monitor's opening has discarded what
    // the line held before: writes before that belong to no one.
    board.flush_watched = 1;
    ASSERT_EQ(board_sim_plug(&board), 1);
    start_monitor();
    const process_figures idle = idle_figures_of(monitor.pid);
    ide = ide_open(monitor, "usb1/1-2");
    ASSERT_EQ(ide.reply, open_reply);
    ASSERT_GE(ide.fd, 0);
    ASSERT_TRUE(eventually([&] { return board_sim_opened(&board) == 1; }));

    const int64_t deadline = clock_ms() + seconds * 1000;
    long warm_rss_kib = 0;
    for (long cycle = 0; cycle < cycles && clock_ms() < deadline; ++cycle) {
        exchange(cycle);
        if (HasFatalFailure()) {
            break;
        }
        figures.cycles = cycle + 1;
        sample();
        if (cycle == 9) {
            warm_rss_kib = figures_of(monitor.pid).rss_kib;
        }
        disrupt(cycle, static_cast<int>(cycle % 4));
        if (HasFatalFailure()) {
            break;
        }
    }
    if (!HasFatalFailure()) {
        exchange(figures.cycles);
    }

    // The board side closes and everything the run started is gone again.
    EXPECT_EQ(ask(monitor, "CLOSE\n"), close_reply);
    process_figures now{};
    EXPECT_TRUE(eventually([&] {
        now = figures_of(monitor.pid);
        return now.threads == idle.threads && now.fds <= idle.fds + 2;
    })) << now.threads
        << " threads (idle " << idle.threads << "), descriptors (idle " << idle.fds << "):\n"
        << descriptor_listing(monitor.pid);
    printf(
        "soak: %ld cycles held (%ld replugs, %ld CLOSE+OPEN, %ld OPEN again, %ld CLOSE+replug), "
        "%ld bytes moved, %ld bytes lost; in flight at disruptions: %ld bytes delivered, %ld "
        "dropped\n"
        "soak: monitor at most %d threads (idle %d), %d descriptors (idle %d), %ld KiB resident "
        "(idle %ld, after 10 cycles %ld)\n",
        figures.cycles, figures.by_kind[0], figures.by_kind[1], figures.by_kind[2],
        figures.by_kind[3], figures.bytes_moved, figures.bytes_lost, figures.in_flight_delivered,
        figures.in_flight_dropped, figures.max_threads, idle.threads, figures.max_fds, idle.fds,
        figures.max_rss_kib, idle.rss_kib, warm_rss_kib);
    EXPECT_EQ(figures.bytes_lost, 0)
        << "first lost in cycle " << figures.first_loss_cycle << ", " << figures.first_loss;
    EXPECT_GE(figures.cycles, std::min<long>(cycles, 20));
    // Two relays of the open bridge, and those of the one before while they end.
    EXPECT_LE(figures.max_threads, idle.threads + 4);
    EXPECT_LE(figures.max_fds, idle.fds + 16);
#ifndef MURLEN_SOAK_ADDRESS_SANITIZED
    // Not under ASan, whose quarantine keeps freed memory resident on purpose:
    // there resident memory grows with the work done, not with what is held.
    if (warm_rss_kib > 0) {
        EXPECT_LE(figures.max_rss_kib, warm_rss_kib + 16 * 1024);
    }
#endif
    quit();
}

}  // namespace
