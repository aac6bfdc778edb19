#!/usr/bin/env python3
"""The real-kernel tests: both tools against boards that the guest's kernel plays.

    runner.py MONITOR DISCOVERY OUT [CASE ...]

Runs in the guest that tests/kernel/make-image.sh makes, as root, with udevd
running. The boards are USB gadgets (gadgets.py): a serial board, a HID-serial
board, their loader. The tools are started as the IDE starts them, with a
trace each; every byte is compared. One line per case goes to standard output
and to OUT/report.txt ("PASS name: figure" or "FAIL name: figure"); each
tool's trace (NAME.trace) and what it was told and wrote (NAME.txt), and the
uevents of the whole run (uevents.log) go to OUT as well. Exits 1 when a case
failed. CASE words run only the cases whose names hold them.

Under emulation every time is that of an emulated machine: the cases assert
what happens and bounds of seconds for "never hangs", never speed.
"""

import json
import os
import random
import re
import select
import socket
import subprocess
import sys
import threading
import time
import traceback
import tty
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gadgets  # noqa: E402

MONITOR, DISCOVERY, OUT = sys.argv[1:4]
REPLY_SECONDS = 10  # the IDE gives up on a reply after 10 s
EVENT_SECONDS = 20  # a plug, an unplug or a restart reaches the tools within this
# What the IDE may wait for, whatever the board does: the process gone after
# QUIT or end of input, and the reply to CLOSE. The product aims at about
# 1 s and 0.1 s; these bounds leave room for the emulated machine.
QUIT_BOUND = 3.0
CLOSE_BOUND = 0.5


class Failed(Exception):
    """A case's check did not hold; the message says what was seen."""


def check(condition, message):
    if not condition:
        raise Failed(message)


# --- The tools, as the IDE runs them -------------------------------------------

@dataclass
class Tool:
    proc: subprocess.Popen
    transcript: object  # OUT/NAME.txt: each command ("> ") and each JSON text it wrote
    pending: str = ""  # what it wrote that is not a whole JSON text yet


running = []  # every tool started, so that each case ends with none left


def tool_start(path, name):
    variable = "MURLEN_MONITOR_TRACE" if path == MONITOR else "MURLEN_DISCOVERY_TRACE"
    env = dict(os.environ, **{variable: f"{OUT}/{name}.trace"})
    proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    os.set_blocking(proc.stdout.fileno(), False)
    running.append(proc)
    return Tool(proc, open(f"{OUT}/{name}.txt", "w", buffering=1))


def tool_send(tool, line):
    tool.transcript.write(f"> {line}\n")
    tool.proc.stdin.write(line.encode() + b"\n")
    tool.proc.stdin.flush()


def tool_next(tool, timeout):
    """The next JSON text the tool writes (a reply or an event), or None."""
    decoder = json.JSONDecoder()
    deadline = time.monotonic() + timeout
    while True:
        text = tool.pending.lstrip()
        if text:
            try:
                value, end = decoder.raw_decode(text)
                tool.pending = text[end:]
                tool.transcript.write(json.dumps(value) + "\n")
                return value
            except ValueError:
                pass  # not whole yet
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([tool.proc.stdout], [], [], left)[0]:
            return None
        chunk = tool.proc.stdout.read()
        if not chunk:
            return None
        tool.pending = text + chunk.decode()


def command(tool, line, timeout=REPLY_SECONDS):
    """Sends a command; its reply and the seconds it took. The discovery's
    events that come meanwhile are passed over."""
    started = time.monotonic()
    tool_send(tool, line)
    while True:
        reply = tool_next(tool, max(0.0, started + timeout - time.monotonic()))
        check(reply is not None, f"no reply to {line.split()[0]} within {timeout} s")
        if reply.get("eventType") not in ("add", "remove"):
            return reply, time.monotonic() - started


def tool_quit(tool):
    """QUIT, as the IDE ends a tool; the process must end with status 0."""
    reply, _ = command(tool, "QUIT")
    check(reply.get("eventType") == "quit", f"QUIT answered {reply}")
    check(tool.proc.wait(timeout=REPLY_SECONDS) == 0, f"exit status {tool.proc.returncode}")


def end_every_tool():
    """Ends the tools a case left running: end of input first, so that each
    writes its trace out, then SIGKILL for one that does not end within 2 s."""
    for proc in running:
        if proc.poll() is None:
            proc.stdin.close()
    for proc in running:
        try:
            proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    running.clear()


def discovery_start(name):
    discovery = tool_start(DISCOVERY, name)
    for line, kind in (('HELLO 1 "rig"', "hello"), ("START_SYNC", "start_sync")):
        reply, _ = command(discovery, line)
        check(reply.get("eventType") == kind and reply.get("message") == "OK",
              f"{line} answered {reply}")
    return discovery


def discovery_event(discovery, kind, address):
    """The discovery's next event for address, which must be kind; the port's
    properties. Events of other boards are passed over."""
    while True:
        event = tool_next(discovery, EVENT_SECONDS)
        check(event is not None, f"no {kind} of {address} within {EVENT_SECONDS} s")
        port = event.get("port", {})
        if port.get("address") == address:
            break
    check(event.get("eventType") == kind, f"{kind} of {address} expected, the discovery wrote {event}")
    return port.get("properties", {})


def monitor_start(name):
    monitor = tool_start(MONITOR, name)
    reply, _ = command(monitor, 'HELLO 1 "rig"')
    check(reply.get("message") == "OK", f"HELLO answered {reply}")
    return monitor


def held_nodes(tool):
    """The board nodes the tool's process holds open."""
    held = set()
    for fd in os.listdir(f"/proc/{tool.proc.pid}/fd"):
        try:
            target = os.readlink(f"/proc/{tool.proc.pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith(("/dev/ttyACM", "/dev/hidraw")):
            held.add(target)
    return held


def monitor_holds(monitor, node):
    gadgets.wait_until(lambda: held_nodes(monitor) == {node}, EVENT_SECONDS,
                       f"the monitor opening {node}")


# --- The IDE's end of the connection -------------------------------------------

def ide_listen():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(2)
    return listener


def ide_open(monitor, listener, board):
    """OPEN of the board's address; the monitor's connection."""
    reply, _ = command(monitor, f"OPEN 127.0.0.1:{listener.getsockname()[1]} "
                                f"{gadgets.address_of(board)}")
    check(reply.get("eventType") == "open" and reply.get("message") == "OK", f"OPEN answered {reply}")
    listener.settimeout(REPLY_SECONDS)
    connection, _ = listener.accept()
    return connection


def pattern(length, seed):
    """length printable bytes, never zero (a HID report's text ends at a zero)."""
    return bytes(33 + b % 94 for b in random.Random(seed).randbytes(length))


def exchange(board, connection, to_board, to_ide, timeout=120):
    """The IDE sends to_board while the board sends to_ide; what each side got.

    The board answers once the IDE's first bytes reach it, as a board that
    replies does: by then the monitor has opened the node and its relays run.
    """
    got_board, got_ide = b"", b""
    deadline = time.monotonic() + timeout
    reached = threading.Event()

    def board_sends():
        if reached.wait(timeout):
            gadgets.send(board, to_ide, deadline)

    senders = [threading.Thread(target=board_sends, daemon=True),
               threading.Thread(target=connection.sendall, args=(to_board,), daemon=True)]
    for sender in senders:
        sender.start()
    while (len(got_board) < len(to_board) or len(got_ide) < len(to_ide)) and time.monotonic() < deadline:
        ready = select.select([board.fd, connection], [], [], 0.5)[0]
        if board.fd in ready:
            got_board += gadgets.receive(board)
            if got_board:
                reached.set()
        if connection in ready:
            chunk = connection.recv(65536)  # the connection is ready: this does not wait
            check(chunk, "the monitor closed the IDE's connection")
            got_ide += chunk
    return got_board, got_ide


def check_exact(what, got, sent):
    if got == sent:
        return
    same = next((i for i, (a, b) in enumerate(zip(got, sent)) if a != b), min(len(got), len(sent)))
    raise Failed(f"{what}: {len(got)} of {len(sent)} bytes, the first difference at byte {same}")


def fill_until_stalled(connection, board, limit=32 << 20):
    """The IDE writes until every buffer on the way to the board, which reads
    nothing, is full: neither the connection nor the board's queue take a
    byte more for 3 s (a loaded emulated machine may pause for a second).
    The bytes taken."""
    connection.setblocking(False)
    taken, still_since, seen = 0, time.monotonic(), None
    chunk = b"x" * 65536
    while taken < limit and time.monotonic() - still_since < 3:
        if select.select([], [connection], [], 0.2)[1]:
            try:
                taken += connection.send(chunk)
            except BlockingIOError:
                pass
        now = (taken, gadgets.queued(board))
        if now != seen:
            seen, still_since = now, time.monotonic()
    connection.setblocking(True)
    return taken


# --- The boards ---------------------------------------------------------------

serial_board = hid_board = interface_ten_board = None
loader = ""


def replug(board):
    """A fresh plug of the board, which holds nothing then; its node on the host."""
    if board.fd >= 0:
        gadgets.unplug(board)
    gadgets.plug(board)
    return gadgets.wait_until(lambda: gadgets.host_node(board), EVENT_SECONDS, "the board's node")


# --- The cases ----------------------------------------------------------------

cases = []


def case(name):
    def register(function):
        cases.append((name, function))
        return function
    return register


def plain_reader_case(board, length):
    """The boards' pace, with no tool: a plain reader of the node gets every byte."""
    node = replug(board)
    fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if board.kind == "tty":
            tty.setraw(fd)
        sent = pattern(length, 1)
        thread = threading.Thread(target=gadgets.send, args=(board, sent, time.monotonic() + 60))
        started = time.monotonic()
        thread.start()
        got = b""
        while len(got) < len(sent) and select.select([fd], [], [], 5)[0]:
            chunk = os.read(fd, 4096)
            got += chunk.split(b"\0")[0] if board.kind == "hid" else chunk
        thread.join()
        check_exact(f"{node} read plainly", got, sent)
        return f"{len(got)} bytes exact from {node} in {time.monotonic() - started:.1f} s"
    finally:
        os.close(fd)


@case("rig: a plain reader of the serial board loses nothing at the boards' pace")
def plain_reader_serial():
    return plain_reader_case(serial_board, 32 << 10)


@case("rig: a plain reader of the HID-serial board loses nothing at the boards' pace")
def plain_reader_hid():
    return plain_reader_case(hid_board, 8 << 10)


def both_tools_case(board, to_board_size, to_ide_size):
    """Both tools on the board: the same node, and every byte both ways."""
    node = replug(board)
    address = gadgets.address_of(board)
    discovery = discovery_start("discovery-" + board.gadget)
    properties = discovery_event(discovery, "add", address)
    check(properties.get("node") == node, f"the discovery named {properties.get('node')}, the board's node is {node}")
    monitor = monitor_start("monitor-" + board.gadget)
    listener = ide_listen()
    connection = ide_open(monitor, listener, board)
    monitor_holds(monitor, node)
    to_board, to_ide = pattern(to_board_size, 2), pattern(to_ide_size, 3)
    started = time.monotonic()
    got_board, got_ide = exchange(board, connection, to_board, to_ide)
    seconds = time.monotonic() - started
    check_exact("IDE -> board", got_board, to_board)
    check_exact("board -> IDE", got_ide, to_ide)
    tool_quit(monitor)
    tool_quit(discovery)
    return (f"{len(to_board)} bytes to the board and {len(to_ide)} to the IDE exact in {seconds:.1f} s; "
            f"both tools named {node} at {address}")


@case("serial board: both tools, bytes exact both ways")
def both_tools_serial():
    return both_tools_case(serial_board, 64 << 10, 64 << 10)


@case("HID-serial board: both tools, bytes exact both ways")
def both_tools_hid():
    return both_tools_case(hid_board, 8 << 10, 16 << 10)


def replugs_case(board, replugs, restarts):
    """Replugs and loader restarts under one OPEN: the discovery's events, the
    loader never listed nor opened, the same node in both tools after every
    event, and bytes exact both ways on the first connection each time."""
    node = replug(board)
    address = gadgets.address_of(board)
    discovery = discovery_start("discovery-replugs-" + board.gadget)
    discovery_event(discovery, "add", address)
    monitor = monitor_start("monitor-replugs-" + board.gadget)
    listener = ide_listen()
    connection = ide_open(monitor, listener, board)
    monitor_holds(monitor, node)
    started = time.monotonic()

    def while_loader():
        discovery_event(discovery, "remove", address)
        check(not held_nodes(monitor), f"the monitor holds {held_nodes(monitor)} while the loader is there")

    events = ["restart" if i % (replugs // restarts + 1) == replugs // restarts else "replug"
              for i in range(replugs + restarts)]
    for i, event in enumerate(["first"] + events):
        if event == "replug":
            gadgets.unplug(board)
            discovery_event(discovery, "remove", address)
            gadgets.plug(board)
        elif event == "restart":
            gadgets.restart_into_loader(board, loader, while_loader)
        if event != "first":
            # The loader's add, had it been listed, would come before this one.
            properties = discovery_event(discovery, "add", address)
            check(properties.get("pid") == f"0x{board_pid(board):04x}", f"after {event} {i}: listed {properties}")
            node = gadgets.wait_until(lambda: gadgets.host_node(board), EVENT_SECONDS, "the node")
            check(properties.get("node") == node, f"after {event} {i}: the discovery named "
                                                  f"{properties.get('node')}, the board's node is {node}")
            monitor_holds(monitor, node)
        to_board, to_ide = f"ping {i}\n".encode(), f"pong {i} from {node}\n".encode()
        got_board, got_ide = exchange(board, connection, to_board, to_ide, timeout=EVENT_SECONDS)
        check_exact(f"after {event} {i}: IDE -> board", got_board, to_board)
        check_exact(f"after {event} {i}: board -> IDE", got_ide, to_ide)
    listener.setblocking(False)
    try:
        listener.accept()
        raise Failed("the monitor connected again: the first connection was not kept")
    except BlockingIOError:
        pass
    tool_quit(monitor)
    tool_quit(discovery)
    return (f"{replugs} replugs and {restarts} loader restarts in {time.monotonic() - started:.0f} s: "
            f"bytes exact both ways on the first connection after each, both tools named the same node, "
            f"the loader never listed nor opened")


def board_pid(board):
    return gadgets.SERIAL_PRODUCT if board.kind == "tty" else gadgets.HID_SERIAL_PRODUCT


@case("serial board: 20 replugs and 5 loader restarts under one OPEN")
def replugs_serial():
    return replugs_case(serial_board, 20, 5)


@case("HID-serial board: 4 replugs and 2 loader restarts under one OPEN")
def replugs_hid():
    return replugs_case(hid_board, 4, 2)


@case("early OPEN: nothing the board sends after the OK is lost")
def early_open():
    """The IDE sends OPEN right after starting the monitor, while the board
    talks; every byte the board writes after the OK must reach the IDE."""
    board = serial_board
    replug(board)
    # Numbered 8-byte records, so that what arrived shows what was lost.
    records = b"".join(b"%07d\n" % i for i in range(100000))
    writes = []  # (when a write began, the stream's length after it)
    stop = threading.Event()

    def board_talks():
        offset = 0
        while not stop.is_set() and offset < len(records):
            began = time.monotonic()
            offset += gadgets.write_within(board.fd, records[offset:offset + gadgets.SERIAL_CHUNK],
                                            began + 1)
            writes.append((began, offset))
            time.sleep(gadgets.SERIAL_GAP)

    talker = threading.Thread(target=board_talks, daemon=True)
    talker.start()
    gadgets.wait_until(lambda: writes, 5, "the board's first write")
    listener = ide_listen()
    started = time.monotonic()
    monitor = tool_start(MONITOR, "monitor-early-open")
    tool_send(monitor, 'HELLO 1 "rig"')
    tool_send(monitor, f"OPEN 127.0.0.1:{listener.getsockname()[1]} {gadgets.address_of(board)}")
    check(tool_next(monitor, REPLY_SECONDS) is not None, "no reply to HELLO")
    reply = tool_next(monitor, REPLY_SECONDS)
    answered = time.monotonic()
    check(reply is not None and reply.get("message") == "OK", f"OPEN answered {reply}")
    listener.settimeout(REPLY_SECONDS)
    connection, _ = listener.accept()
    time.sleep(2)  # the board goes on talking after the OK
    stop.set()
    talker.join()
    sent = writes[-1][1]
    got = b""
    connection.settimeout(5)
    while True:
        try:
            chunk = connection.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
        if got.endswith(records[sent - 8:sent]):
            break
    # The bytes written before the OK may go with the opening's flush; the
    # first record whose write began after the OK, and every later one, must come.
    after_ok = next((end for began, end in reversed(writes) if began <= answered), 0)
    arrived = {int(n) for n in re.findall(rb"(\d{7})\n", got)}
    lost = [i for i in range(after_ok // 8, sent // 8) if i not in arrived]
    figure = (f"OK {1000 * (answered - started):.0f} ms after the start; the board sent "
              f"{sent - after_ok} bytes after the OK, {8 * len(lost)} of them lost")
    check(not lost, figure)
    first_whole = got.index(b"\n") + 1 if b"\n" in got else len(got)
    start = records.find(got[first_whole:first_whole + 64])
    check(start >= 0 and records[start:start + len(got) - first_whole] == got[first_whole:],
          "what arrived is not a piece of what the board sent: " + figure)
    tool_quit(monitor)
    return figure


def board_reads_nothing(name):
    """A monitor bridging the serial board, which reads nothing, with the IDE's
    bytes filling every buffer on the way; the monitor, the connection, the node."""
    node = replug(serial_board)
    monitor = monitor_start(name)
    listener = ide_listen()
    connection = ide_open(monitor, listener, serial_board)
    monitor_holds(monitor, node)
    taken = fill_until_stalled(connection, serial_board)
    # Far more than the buffers between the monitor and the board hold (a
    # few hundred KiB): the relay toward the board sits in a write.
    check(taken >= 1 << 20, f"the IDE's bytes stopped at {taken >> 10} KiB: the rig never filled the way")
    return monitor, connection, node, taken


def process_end_case(name, ending):
    monitor, _, _, taken = board_reads_nothing(name)
    started = time.monotonic()
    ending(monitor)
    try:
        monitor.proc.wait(timeout=40)
        seconds = time.monotonic() - started
    except subprocess.TimeoutExpired:
        seconds = None
    figure = (f"the process ended {f'{seconds:.1f} s' if seconds is not None else 'not within 40 s'} "
              f"after it, with {taken >> 10} KiB the board never took")
    check(seconds is not None and seconds <= QUIT_BOUND, figure)
    check(monitor.proc.returncode == 0, f"exit status {monitor.proc.returncode}")
    return figure


@case("QUIT while the board reads nothing: the process ends at once")
def quit_board_reads_nothing():
    return process_end_case("monitor-quit-stalled", lambda monitor: tool_send(monitor, "QUIT"))


@case("end of input while the board reads nothing: the process ends at once")
def end_of_input_board_reads_nothing():
    return process_end_case("monitor-eof-stalled", lambda monitor: monitor.proc.stdin.close())


@case("CLOSE while the board reads nothing: a prompt reply, and nothing of the IDE's after it")
def close_board_reads_nothing():
    monitor, connection, node, taken = board_reads_nothing("monitor-close-stalled")
    reply, seconds = command(monitor, "CLOSE", timeout=40)
    held_at_reply = held_nodes(monitor)
    figure = f"answered {reply.get('message')!r} in {seconds:.2f} s"
    if held_at_reply:
        try:
            gadgets.wait_until(lambda: not held_nodes(monitor), 5, "")
            figure += "; the node still held at the reply"
        except TimeoutError:
            figure += "; the node still held 5 s after the reply"
    # The board reads again: of what the IDE sends now, nothing may reach it.
    connection.sendall(b"AFTER-CLOSE\n" * 1000)
    got = b""
    until = time.monotonic() + 30
    while b"AFTER" not in got and time.monotonic() < until and select.select([serial_board.fd], [], [], 2)[0]:
        got += gadgets.receive(serial_board)
    figure += (f"; {len(got)} of the {taken >> 10} KiB reached the board afterwards, "
               f"{got.count(b'AFTER-CLOSE')} lines sent after the reply among them")
    check(reply.get("message") == "ok" and seconds <= CLOSE_BOUND and not held_at_reply
          and b"AFTER" not in got, figure)
    return figure


@case("a node on interface 10 (\"0a\") is never taken for interface 0")
def interface_ten():
    """An Audio board (its stream on interface 0, if any) whose one node, a
    plain HID, is on interface 10: a port for neither tool."""
    board, witness = interface_ten_board, serial_board
    address, witness_address = gadgets.address_of(board), gadgets.address_of(witness)
    replug(witness)
    discovery = discovery_start("discovery-interface-ten")
    discovery_event(discovery, "add", witness_address)
    gadgets.plug(board)
    try:
        node = gadgets.wait_until(lambda: gadgets.host_node(board), EVENT_SECONDS, "its node")
        subprocess.run(["udevadm", "settle"], check=True)
        # The discovery has the board's events before the witness's unplug:
        # an add of the board, had it been taken for a port, comes first.
        gadgets.unplug(witness)
        listed = []
        while True:
            event = tool_next(discovery, EVENT_SECONDS)
            check(event is not None, f"no remove of {witness_address}")
            if event.get("port", {}).get("address") == witness_address:
                break
            listed.append(event.get("port", {}).get("properties", {}).get("node"))
        monitor = monitor_start("monitor-interface-ten")
        # A trace's first line comes when the start-up scan is over; an OPEN
        # then opens a port at its address before the reply.
        trace = f"{OUT}/monitor-interface-ten.trace"
        gadgets.wait_until(lambda: os.path.exists(trace) and os.path.getsize(trace) > 0, EVENT_SECONDS,
                           "the end of the monitor's start-up scan")
        ide_open(monitor, ide_listen(), board)
        opened = held_nodes(monitor)
    finally:
        gadgets.unplug(board)
    check(not listed and not opened, f"{node} is on interface 0a of {address}: the discovery listed "
          f"{listed or 'nothing'} there, the monitor opened {sorted(opened) or 'nothing'}")
    tool_quit(monitor)
    tool_quit(discovery)
    return f"neither tool took {node}, on interface 0a of {address}"


@case("the traces name bind and unbind, never as unknown actions")
def traces_know_bind():
    traces = [name for name in os.listdir(OUT) if name.endswith(".trace")]
    unknown = []
    for name in traces:
        with open(f"{OUT}/{name}", errors="replace") as f:
            unknown += [line.strip() for line in f if "unknown action" in line]
    figure = f"{len(unknown)} \"unknown action\" lines in {len(traces)} traces"
    if unknown:
        figure += f" (the first: {unknown[0]!r})"
    check(traces and not unknown, figure)
    return figure


# --- The run ------------------------------------------------------------------

def main():
    global serial_board, hid_board, interface_ten_board, loader
    wanted = sys.argv[4:]
    print(f"the guest is up after {float(open('/proc/uptime').read().split()[0]):.1f} s "
          f"(kernel {os.uname().release})", flush=True)
    uevents = subprocess.Popen(["udevadm", "monitor", "--kernel", "--udev"] +
                               [f"--subsystem-match={s}" for s in ("usb", "tty", "hid", "hidraw", "usbmisc")],
                               stdout=open(f"{OUT}/uevents.log", "w"))
    gadgets.start()
    serial_board = gadgets.make_serial_board("dummy_udc.0")
    hid_board = gadgets.make_hid_serial_board("dummy_udc.1")
    interface_ten_board = gadgets.make_interface_ten_board("dummy_udc.1")
    loader = gadgets.make_loader()
    failed = 0
    with open(f"{OUT}/report.txt", "w") as report:
        for name, function in cases:
            if wanted and not any(w in name for w in wanted):
                continue
            started = time.monotonic()
            try:
                gadgets.unplug_all([serial_board, hid_board, interface_ten_board])
                ok, figure = True, function()
            except Failed as e:
                ok, figure = False, str(e)
            except Exception as e:  # the rig failed (or the kernel): the case fails, saying where
                traceback.print_exc()
                where = traceback.extract_tb(e.__traceback__)[-1]
                ok, figure = False, (f"{type(e).__name__}: {e} (at {os.path.basename(where.filename)}:"
                                     f"{where.lineno}, {where.line})")
            finally:
                end_every_tool()
            failed += not ok
            line = f"{'PASS' if ok else 'FAIL'} {name}: {figure} [{time.monotonic() - started:.0f} s]"
            print(line, flush=True)
            report.write(line + "\n")
    uevents.terminate()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
