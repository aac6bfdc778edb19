"""Murlen boards played by the guest's own kernel, as USB gadgets.

dummy_hcd (num=2) gives two USB device controllers ("dummy_udc.0" and
"dummy_udc.1"), each wired to a host controller of the same kernel: a gadget
bound to one is a real USB device on the other side, enumerated by the real
usbcore, cdc_acm and usbhid, announced by the real udevd. A gadget is made in
configfs (libcomposite); its interfaces are numbered in the order its
functions are linked into its configuration.

Unplug is an empty write to the gadget's UDC file, plug writes the
controller's name there; a restart into the loader is unplug, bind the loader
gadget, unbind it, plug the board again, as a board does at an upload.

The board's end of its stream is the gadget's own node: /dev/ttyGSn for a
serial board, /dev/hidgN for the HID interface that carries a HID-serial
stream. Both are opened at each plug, as an unplug hangs up the first and
removes the second.
"""

import errno
import fcntl
import glob
import os
import select
import struct
import termios
import time
import tty
from dataclasses import dataclass

GADGETS = "/sys/kernel/config/usb_gadget"

VENDOR = 0x16C0
SERIAL_PRODUCT = 0x0483  # Serial: a tty on interface 0
HID_SERIAL_PRODUCT = 0x0486  # RawHID: its HID-serial stream is on interface 1
LOADER_PRODUCT = 0x0478
AUDIO_PRODUCT = 0x04D2  # Audio: a stream on interface 0, if any
RELEASE = 0x0279  # a release number that names a model

# Report descriptors. The HID-serial stream: 64-byte input reports, 32-byte
# output reports, a 4-byte feature report, behind the prefix that marks serial
# emulation. The loader's names its model (0x24) in byte 4. The plain one is
# a vendor-defined interface with 8-byte input reports and nothing else.
_REPORTS_TAIL = "150026FF00954009758102952009769102950409 76B102C0"
HID_SERIAL_DESCRIPTOR = bytes.fromhex("06C9FF0904A15C7508" + _REPORTS_TAIL)
LOADER_DESCRIPTOR = bytes.fromhex("069CFF0924A1887508" + _REPORTS_TAIL)
PLAIN_DESCRIPTOR = bytes.fromhex("0600FF0901A10115 0026FF00750895080901 8102C0")

INPUT_REPORT = 64
OUTPUT_REPORT = 32

# How the boards send, paced as a board that prints: on a loaded emulated
# machine, at full speed, whole 1 KiB reads have been lost below any reader
# (socat and cat lost them too). At this pace a plain reader of the host's
# node loses nothing, which the first cases check; then every byte of the
# tools can be demanded.
SERIAL_CHUNK, SERIAL_GAP = 512, 0.02
HID_GAP = 0.004  # between 64-byte input reports


@dataclass
class Board:
    """A board gadget and, while it is plugged, the board's end of its stream."""

    gadget: str  # its folder below GADGETS
    udc: str  # the controller it plugs into
    kind: str  # "tty" or "hid": how its stream reaches the host; "none": no stream
    stream_function: str  # the configfs function that carries the stream
    fd: int = -1  # the board's end of its stream while plugged
    keep: int = -1  # a descriptor its gadget needs as long as it exists


def _write(path, value):
    with open(path, "wb" if isinstance(value, bytes) else "w") as f:
        f.write(value)


def _read(path):
    with open(path) as f:
        return f.read().strip()


def _attribute(path):
    """A sysfs attribute of a device that may be going away: "" once it is gone."""
    try:
        return _read(path)
    except OSError:
        return ""


def wait_until(condition, timeout, what):
    """Waits for condition() to hold, checking every 20 ms; raises after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.02)


def start():
    """Loads the gadget drivers: two controllers, so two boards at once."""
    for module in (["dummy_hcd", "num=2"], ["libcomposite"], ["usb_f_acm"], ["usb_f_hid"]):
        if os.spawnvp(os.P_WAIT, "modprobe", ["modprobe", *module]) != 0:
            raise RuntimeError(f"modprobe {' '.join(module)} failed")
    if not os.path.isdir(GADGETS):
        os.spawnvp(os.P_WAIT, "mount", ["mount", "-t", "configfs", "none", "/sys/kernel/config"])
    wait_until(lambda: os.path.isdir(GADGETS), 10, "configfs")


def _make_gadget(name, product, functions):
    """A gadget of VENDOR:product whose interfaces are the functions, in order.

    functions: (configfs function name, {attribute: value}) pairs.
    """
    g = f"{GADGETS}/{name}"
    os.mkdir(g)
    for attribute, value in (("idVendor", VENDOR), ("idProduct", product),
                             ("bcdDevice", RELEASE), ("bcdUSB", 0x0200)):
        _write(f"{g}/{attribute}", f"0x{value:04x}")
    os.makedirs(f"{g}/strings/0x409")
    _write(f"{g}/strings/0x409/manufacturer", "Murlen rig")
    _write(f"{g}/strings/0x409/product", name)
    _write(f"{g}/strings/0x409/serialnumber", f"{product:04x}0001")
    config = f"{g}/configs/c.1"
    os.makedirs(f"{config}/strings/0x409")
    _write(f"{config}/MaxPower", "100")
    for function, attributes in functions:
        os.mkdir(f"{g}/functions/{function}")
        for attribute, value in attributes.items():
            _write(f"{g}/functions/{function}/{attribute}", value)
        os.symlink(f"{g}/functions/{function}", f"{config}/{function}")


def _hid(descriptor, report_length, out_endpoint):
    # f_hid keeps only the last unread SET_REPORT, so the stream's output
    # reports travel on an OUT endpoint (every one arrives); the price is that
    # f_hid stalls SET_REPORT then, so the monitor's feature report fails.
    return {"protocol": "0", "subclass": "0", "report_length": str(report_length),
            "no_out_endpoint": "0" if out_endpoint else "1", "report_desc": descriptor}


def make_serial_board(udc):
    _make_gadget("serial-board", SERIAL_PRODUCT, [("acm.stream", {})])
    return Board("serial-board", udc, "tty", "acm.stream")


def make_hid_serial_board(udc):
    _make_gadget("hid-serial-board", HID_SERIAL_PRODUCT, [
        ("hid.plain", _hid(PLAIN_DESCRIPTOR, 8, False)),
        ("hid.stream", _hid(HID_SERIAL_DESCRIPTOR, INPUT_REPORT, True)),
    ])
    return Board("hid-serial-board", udc, "hid", "hid.stream")


def make_loader():
    _make_gadget("loader", LOADER_PRODUCT, [("hid.loader", _hid(LOADER_DESCRIPTOR, INPUT_REPORT, False))])
    return "loader"


def _endpointless_interfaces(instance, count):
    """A FunctionFS function of count vendor-class interfaces without endpoints.

    The host has no driver for them, so they bring it no node. Returns the
    descriptor of its ep0, which must stay open while the function is bound.
    """
    mount_point = f"/run/ffs-{instance}"
    os.makedirs(mount_point, exist_ok=True)
    if os.spawnvp(os.P_WAIT, "mount", ["mount", "-t", "functionfs", instance, mount_point]) != 0:
        raise RuntimeError(f"mount -t functionfs {instance} failed")
    interfaces = b"".join(struct.pack("<BBBBBBBBB", 9, 4, i, 0, 0, 0xFF, 0, 0, 0) for i in range(count))
    # The v2 head (magic 3, length, full and high speed descriptors), both
    # counts, then the same interfaces for both speeds.
    descriptors = struct.pack("<IIIII", 3, 20 + 2 * len(interfaces), 1 | 2, count, count)
    ep0 = os.open(f"{mount_point}/ep0", os.O_RDWR)
    os.write(ep0, descriptors + 2 * interfaces)
    os.write(ep0, struct.pack("<IIII", 2, 16, 0, 0))  # no strings
    return ep0


def make_interface_ten_board(udc):
    """An Audio board whose only node is a plain HID on interface 10 ("0a").

    Interfaces 0 to 9 have no endpoints and no node (the controller has too
    few endpoints for ten functions of the kernel's own): the node on
    interface 10 is the only candidate for the board's interface 0, and must
    not be taken for it.
    """
    _make_gadget("interface-ten-board", AUDIO_PRODUCT, [
        ("ffs.ten", {}), ("hid.ten", _hid(PLAIN_DESCRIPTOR, 8, False))])
    board = Board("interface-ten-board", udc, "none", "hid.ten")
    board.keep = _endpointless_interfaces("ten", 10)
    return board


def bind(gadget, udc):
    _write(f"{GADGETS}/{gadget}/UDC", udc)


def unbind(gadget):
    _write(f"{GADGETS}/{gadget}/UDC", "\n")


def _bus(udc):
    """The host's bus wired to the controller udc: "usbN"."""
    controller = udc.replace("dummy_udc", "dummy_hcd")
    return os.path.basename(glob.glob(f"/sys/devices/platform/{controller}/usb*")[0])


def host_device(udc):
    """The sysfs folder of the USB device that a gadget bound to udc is."""
    return f"/sys/bus/usb/devices/{_bus(udc)[3:]}-1"


def address_of(board):
    """The port address the tools give the board: "usbN/N-1"."""
    bus = _bus(board.udc)
    return f"{bus}/{bus[3:]}-1"


def host_node(board):
    """The host's node of the board's stream, once the host has made it, else ""."""
    device = host_device(board.udc)
    if board.kind == "tty":
        found = glob.glob(f"{device}:1.0/tty/ttyACM*")
    else:
        interface = 10 if board.kind == "none" else 1
        found = glob.glob(f"{device}:1.{interface}/*/hidraw/hidraw*")
    return "/dev/" + os.path.basename(found[0]) if found else ""


def _gadget_node(board):
    """The gadget side's node of the board's stream: /dev/ttyGSn, /dev/hidgN."""
    function = f"{GADGETS}/{board.gadget}/functions/{board.stream_function}"
    if board.kind == "tty":
        return f"/dev/ttyGS{_read(function + '/port_num')}"
    uevent = _read(f"/sys/dev/char/{_read(function + '/dev')}/uevent")  # of a "MAJOR:MINOR"
    return "/dev/" + uevent.split("DEVNAME=")[1].split()[0]


def plug(board):
    """Plugs the board in and opens its end of the stream.

    The gadget's tty keeps what it held across an unplug: that is flushed, so
    that a board starts each plug with nothing sent.
    """
    bind(board.gadget, board.udc)
    if board.kind == "none":
        return
    node = _gadget_node(board)
    wait_until(lambda: os.path.exists(node), 10, f"{node} after the plug")
    board.fd = os.open(node, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    if board.kind == "tty":
        tty.setraw(board.fd)  # no echo of what the host writes, no line editing
        termios.tcflush(board.fd, termios.TCIOFLUSH)


def unplug(board):
    if board.fd >= 0:
        os.close(board.fd)
        board.fd = -1
    unbind(board.gadget)


def unplug_all(boards):
    """Unplugs every gadget, the loader too: the state to begin a case in,
    whatever a failed step left plugged."""
    for board in boards:
        if board.fd >= 0:
            os.close(board.fd)
            board.fd = -1
    for gadget in os.listdir(GADGETS):
        if _read(f"{GADGETS}/{gadget}/UDC"):
            unbind(gadget)


def restart_into_loader(board, loader, seen_loader=None):
    """Unplug, the loader at the same socket, then the board again, as at an upload.

    seen_loader(): called while the loader is there, once the host has it.
    """
    unplug(board)
    bind(loader, board.udc)
    device = host_device(board.udc)
    wait_until(lambda: _attribute(f"{device}/idProduct") == f"{LOADER_PRODUCT:04x}" and
               glob.glob(f"{device}:1.0/*/hidraw/hidraw*"), 20, "the loader on the host")
    if seen_loader is not None:
        seen_loader()
    unbind(loader)
    plug(board)


def send(board, data, deadline):
    """The board sends data at its pace; returns the count the host took by deadline."""
    done = 0
    if board.kind == "tty":
        while done < len(data):
            done += write_within(board.fd, data[done:done + SERIAL_CHUNK], deadline)
            if time.monotonic() > deadline:
                break
            time.sleep(SERIAL_GAP)
        return done
    for start in range(0, len(data), INPUT_REPORT):
        text = data[start:start + INPUT_REPORT]
        if write_within(board.fd, text.ljust(INPUT_REPORT, b"\0"), deadline) < INPUT_REPORT:
            break
        done += len(text)
        time.sleep(HID_GAP)
    return done


def write_within(fd, data, deadline):
    """Writes to the non-blocking fd what it takes of data by deadline; the count."""
    done = 0
    while done < len(data):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([], [fd], [], left)[1]:
            break
        try:
            done += os.write(fd, data[done:])
        except BlockingIOError:
            continue
    return done


def queued(board):
    """How many bytes the host wrote that wait, unread, at the board's end."""
    return struct.unpack("i", fcntl.ioctl(board.fd, termios.FIONREAD, b"\0" * 4))[0]


def receive(board):
    """What the host has written to the board since the last call, b"" when nothing.

    For a HID board, the text of each output report (up to its first zero).
    """
    received = b""
    while True:
        try:
            chunk = os.read(board.fd, 4096 if board.kind == "tty" else OUTPUT_REPORT)
        except OSError as e:
            if e.errno in (errno.EAGAIN, errno.EIO):
                return received
            raise
        if not chunk:
            return received
        received += chunk.split(b"\0")[0] if board.kind == "hid" else chunk
