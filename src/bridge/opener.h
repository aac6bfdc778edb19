#pragma once

#include <cstdint>

#include "bridge/board_side.h"

// The opener: one thread that decides when the board side is tried. While
// the side is wanted for a published, selected entry, it begins a try at
// once when asked (OPEN, a publication, a change event); while the IDE's
// connection lasts, it tries again after pauses that grow from
// opener_first_pause_ms to opener_last_pause_ms. Each try opens the node on
// a thread of its own, so a board that holds its opening holds that thread
// alone: CLOSE or an OPEN of another board never waits for it. A node is
// never opened by two tries at once (a HID board gets one feature report
// per opening). The command loop, the watcher and the relays only ask the
// board side (board_side.h), so none of them ever waits on a board.

inline constexpr int32_t opener_first_pause_ms = 100;
inline constexpr int32_t opener_last_pause_ms = 1000;
// How long OPEN waits for a node that answers EBUSY (another program probing
// it) before it reports the node busy.
inline constexpr int64_t busy_retry_ms = 2000;

// Called with port_lock held; starts the opener thread if this process has
// none yet (later calls do nothing).
void opener_start();

// Called with no lock held. Waits until the board side is open (1), or 0:
// when there is nothing to try, when a try finished after since failed (a
// busy node only once a try that ended busy_retry_ms after started_ms
// failed), or at deadline_ms (all on the monotonic clock, in ms). failure
// tells the failed try, error 0 when there is none.
int32_t bridge_await(uint32_t since, int64_t started_ms, int64_t deadline_ms,
                     bridge_failure* failure);
