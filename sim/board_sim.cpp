#include "sim/board_sim.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "common/copy_bounded.h"
#include "sim/os_helpers.h"
#include "sim/udev_records.h"

// The HID state of one plug: what the node's ioctl handler saw. The testbed's
// worker thread runs the handler; lock guards the counters.
struct board_hid {
    UMockdevIoctlBase* handler;
    int slave;  // our own hold on the node's pty, which keeps it raw and open
    pthread_mutex_t lock;
    int32_t gone;
    int32_t opens;
    int32_t feature_count;
    uint8_t feature[board_feature_report_size];
    int32_t held;             // feature reports wait while this is 1
    pthread_cond_t released;  // signalled when held goes to 0
};

namespace {

constexpr unsigned long hid_set_feature_request = 0xC0054806UL;

// Bytes after the compared prefixes: logical range, report count and the
// input, output and feature items of a vendor-defined collection.
constexpr const char* descriptor_tail =
    "1500 26FF00 9540 0975 8102 9520 0976 9102 9504 0976 B102 C0";

// A plain vendor-defined HID interface: neither prefix the monitor looks for.
constexpr const char* plain_descriptor =
    "06ABFF 0A0002 A101 7508 1500 26FF00 9540 0901 8102 9540 0902 9102 C0";

UMockdevTestbed* testbed = nullptr;
char testbed_root[PATH_MAX] = "";
int32_t node_counter = 0;
int32_t hidraw_counter = 0;
int32_t hiddev_counter = 0;
int32_t hid_counter = 0;
std::deque<board_hid*> hid_states;  // every plug's HID state, freed at board_sim_stop

void pause_ms(int32_t ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Gap between the uevents of one plug or unplug, so the monitor reads them
// as they come rather than as a burst.
void pace() {
    pause_ms(2);
}

std::string sys_path_of(const char* location) {
    if (strncmp(location, "/sys/", 5) == 0) {
        return location;
    }
    return std::string("/sys") + location;
}

std::string base_name_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string hex_of(const char* spaced) {
    std::string out;
    for (const char* c = spaced; *c != '\0'; ++c) {
        if (*c != ' ') {
            out += *c;
        }
    }
    return out;
}

// Where a plug notes the devices it adds: the node's interface and its devices,
// or the other interfaces and theirs.
enum class device_group { none, node, sibling };

// One uevent, then the gap before the next.
void send_event(const std::string& sys_path, const char* action) {
    umockdev_testbed_uevent(testbed, sys_path.c_str(), action);
    pace();
}

// Adds one device described in umockdev's record format; it announces itself
// with "add". Its syspath is noted in b's group.
int32_t add_device(board_sim* b, const std::string& record,
                   device_group group = device_group::node) {
    GError* error = nullptr;
    gboolean ok = umockdev_testbed_add_from_string(testbed, record.c_str(), &error);
    if (error != nullptr) {
        g_error_free(error);
    }
    if (!ok) {
        return 0;
    }
    size_t start = strlen("P: ");
    std::string path = "/sys" + record.substr(start, record.find('\n') - start);
    if (b != nullptr && group == device_group::node && b->child_count < 4) {
        copy_bounded(b->children[b->child_count], path.c_str(), sizeof b->children[0]);
        b->child_count += 1;
    }
    if (b != nullptr && group == device_group::sibling && b->sibling_count < 4) {
        copy_bounded(b->siblings[b->sibling_count], path.c_str(), sizeof b->siblings[0]);
        b->sibling_count += 1;
    }
    pace();
    return 1;
}

int32_t write_fully(int fd, const char* data, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t write_text_file(const char* path, const char* text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t length = strlen(text);
    int32_t ok = write(fd, text, length) == static_cast<ssize_t>(length) ? 1 : 0;
    close(fd);
    return ok;
}

// The lowest number that no node of the testbed named prefix and a number
// holds, as the kernel gives the lowest free minor.
int32_t free_node_number(const char* prefix) {
    for (int32_t n = 0;; ++n) {
        std::string path = std::string(testbed_root) + prefix + std::to_string(n);
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            return n;
        }
    }
}

// ---- The HID node's ioctl handler, run on the testbed's worker thread. Reads
// and writes are left to the pty underneath, whose stream carries the
// reports: the preload forwards only calls on the descriptor that open gave,
// not on its duplicates, so the stream must be the real one.

gboolean on_hid_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* hid = static_cast<board_hid*>(data);
    if (umockdev_ioctl_client_get_request(client) != hid_set_feature_request) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* report =
        umockdev_ioctl_data_resolve(arg, 0, board_feature_report_size, nullptr);
    if (report == nullptr) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }
    pthread_mutex_lock(&hid->lock);
    // A wedged board: the request waits, and so does whoever sent it.
    while (hid->held != 0 && hid->gone == 0) {
        pthread_cond_wait(&hid->released, &hid->lock);
    }
    int32_t gone = hid->gone;
    if (!gone) {
        hid->feature_count += 1;
        memcpy(hid->feature, report->data, board_feature_report_size);
    }
    pthread_mutex_unlock(&hid->lock);
    if (gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else {
        umockdev_ioctl_client_complete(client, board_feature_report_size, 0);
    }
    return TRUE;
}

// The preload connects before the node is opened, so an open of a node that
// is gone already connects too; it opens nothing, as on a real board.
void on_hid_connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
    auto* hid = static_cast<board_hid*>(data);
    pthread_mutex_lock(&hid->lock);
    hid->opens += hid->gone == 0 ? 1 : 0;
    pthread_mutex_unlock(&hid->lock);
}

// ---- Plugging the node's devices.

// A HID node: "/dev/hidrawN" in the testbed, a link to a raw pty slave, with
// our ioctl handler. Each input report goes into the pty as 64 bytes, which a
// 64-byte read takes whole; output reports come out of the master.
int32_t hid_node_create(board_sim* b, int32_t number) {
    pty_ends pty = pty_ends_open(true);
    if (pty.master < 0) {
        return 0;
    }
    int master = pty.master;
    int slave = pty.slave;

    char devnode[64];
    // umockdev keeps a node's ioctl handler for good: each hidraw name serves once.
    snprintf(devnode, sizeof devnode, "/dev/hidraw%d", number);
    node_counter += 1;
    std::string link = std::string(testbed_root) + devnode;
    if (symlink(pty.slave_path.c_str(), link.c_str()) != 0) {
        close(master);
        close(slave);
        return 0;
    }
    auto* hid = new board_hid();
    pthread_mutex_init(&hid->lock, nullptr);
    pthread_cond_init(&hid->released, nullptr);
    hid->held = b->features_held;
    hid->slave = slave;
    hid->handler = umockdev_ioctl_base_new();
    g_signal_connect(hid->handler, "handle-ioctl", G_CALLBACK(on_hid_ioctl), hid);
    g_signal_connect(hid->handler, "client-connected", G_CALLBACK(on_hid_connected), hid);
    if (!umockdev_testbed_attach_ioctl(testbed, devnode, hid->handler, nullptr)) {
        unlink(link.c_str());
        close(master);
        close(slave);
        g_object_unref(hid->handler);
        pthread_mutex_destroy(&hid->lock);
        delete hid;
        return 0;
    }
    hid_states.push_back(hid);
    b->hid = hid;
    b->pty_master = master;
    copy_bounded(b->node, devnode, sizeof b->node);
    copy_bounded(b->node_target, pty.slave_path.c_str(), sizeof b->node_target);
    return 1;
}

std::string hid_descriptor_of(const board_sim* b) {
    char head[64];
    if (b->kind == board_kind_loader) {
        snprintf(head, sizeof head, "069CFF09%02XA1887508", static_cast<unsigned>(b->model & 0xFF));
    } else {
        snprintf(head, sizeof head, "06C9FF0904A15C7508");
    }
    return head + hex_of(descriptor_tail);
}

// The "hid" device of interface_path with descriptor (hexadecimal), its
// hidraw node named node_name, a hiddev node, then the hid device's bind.
int32_t hid_devices_add(board_sim* b, const std::string& interface_path,
                        const std::string& descriptor, const std::string& node_name,
                        device_group group) {
    char hid_name[64];
    // The kernel numbers its hid devices one after another.
    snprintf(hid_name, sizeof hid_name, "0003:%04X:%04X.%04X", b->vid & 0xFFFF, b->pid & 0xFFFF,
             static_cast<unsigned>(++hid_counter));
    std::string hid_path = interface_path + "/" + hid_name;
    std::string hiddev_name = "hiddev" + std::to_string(hiddev_counter++);
    if (!add_device(
            b,
            sysfs_record(hid_path, "hid",
                         "E: DRIVER=hid-generic\nH: report_descriptor=" + descriptor + "\n"),
            group) ||
        !add_device(b, node_record(hid_path + "/hidraw/" + node_name, "hidraw", node_name),
                    group) ||
        !add_device(b,
                    node_record(interface_path + "/usbmisc/" + hiddev_name, "usbmisc",
                                "usb/" + hiddev_name),
                    group)) {
        return 0;
    }
    send_event("/sys" + hid_path, "bind");
    return 1;
}

// The node's hid devices; the node is hidraw number.
int32_t hid_node_devices_add(board_sim* b, const std::string& interface_path, int32_t number) {
    if (!hid_node_create(b, number)) {
        return 0;
    }
    return hid_devices_add(b, interface_path, hid_descriptor_of(b), base_name_of(b->node),
                           device_group::node);
}

int32_t tty_devices_add(board_sim* b, const std::string& interface_path) {
    // The line keeps the kernel's default (cooked) mode until the monitor makes it raw.
    pty_ends pty = pty_ends_open(false);
    if (pty.master < 0) {
        return 0;
    }
    close(pty.slave);
    // Packet mode tells the board when the node's input is discarded.
    int packet = b->flush_watched != 0 ? 1 : 0;
    if (packet != 0 && ioctl(pty.master, TIOCPKT, &packet) != 0) {
        close(pty.master);
        return 0;
    }
    b->tty_flushed = 0;
    char tty_name[32];
    snprintf(tty_name, sizeof tty_name, "ttyACM%d", free_node_number("/dev/ttyACM"));
    node_counter += 1;
    snprintf(b->node, sizeof b->node, "/dev/%s", tty_name);
    std::string link = std::string(testbed_root) + b->node;
    if (symlink(pty.slave_path.c_str(), link.c_str()) != 0) {
        close(pty.master);
        return 0;
    }
    b->pty_master = pty.master;
    b->tty_opened = 0;
    copy_bounded(b->node_target, pty.slave_path.c_str(), sizeof b->node_target);
    return add_device(b, node_record(interface_path + "/tty/" + tty_name, "tty", b->node));
}

void remove_device(const std::string& sys_path) {
    send_event(sys_path, "remove");
    umockdev_testbed_remove_device(testbed, sys_path.c_str());
}

// 1 for a device a driver binds: an interface ("1-2:1.0") or a "hid" device
// ("0003:16C0:0486.0001"), whose names hold a colon; nodes' names do not.
int32_t is_bound(const std::string& sys_path) {
    return base_name_of(sys_path).find(':') != std::string::npos ? 1 : 0;
}

// Removes a group of devices from the bottom up, each bound one unbound first.
void group_remove(const char (*paths)[512], int32_t count) {
    for (int32_t i = count - 1; i >= 0; --i) {
        if (is_bound(paths[i]) != 0) {
            send_event(paths[i], "unbind");
        }
        remove_device(paths[i]);
    }
}

// The board hangs its node up as the kernel does on unplug: the monitor's
// reads of the node end, and for a HID node every request fails, before any
// remove event arrives; then give the relays a moment to notice.
void node_hang_up(board_sim* b) {
    board_sim_opened(b);
    if (b->hid != nullptr) {
        pthread_mutex_lock(&b->hid->lock);
        b->hid->gone = 1;
        pthread_cond_broadcast(&b->hid->released);
        pthread_mutex_unlock(&b->hid->lock);
    }
    std::string link = std::string(testbed_root) + b->node;
    unlink(link.c_str());
    close(b->pty_master);
    b->pty_master = -1;
    if (b->hid != nullptr) {
        close(b->hid->slave);
        b->hid->slave = -1;
    }
    pause_ms(5);
}

// Notes a packet-mode status byte of the board's line.
void line_status(board_sim* b, unsigned char status) {
    if ((status & TIOCPKT_FLUSHREAD) != 0) {
        b->tty_flushed = 1;
    }
}

// Reads from the board's line into buffer; in packet mode each read brings a
// status byte alone, or a zero byte and data, of which the data is kept.
ssize_t line_read(board_sim* b, char* buffer, size_t capacity) {
    if (b->flush_watched == 0 || b->hid != nullptr) {
        return read(b->pty_master, buffer, capacity);
    }
    char packet[4096 + 1];
    size_t wanted = capacity < 4096 ? capacity : 4096;
    ssize_t n = read(b->pty_master, packet, wanted + 1);
    if (n <= 0) {
        return n;
    }
    if (packet[0] != TIOCPKT_DATA) {
        line_status(b, static_cast<unsigned char>(packet[0]));
        return 0;
    }
    memcpy(buffer, packet + 1, static_cast<size_t>(n - 1));
    return n - 1;
}

int32_t line_receive(board_sim* b, char* buffer, int32_t capacity, int32_t timeout_ms) {
    int32_t got = 0;
    int64_t deadline = clock_ms() + timeout_ms;
    while (got < capacity && b->pty_master >= 0) {
        int64_t left = deadline - clock_ms();
        if (left <= 0) {
            break;
        }
        pollfd pfd{b->pty_master, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready <= 0) {
            continue;
        }
        if ((pfd.revents & POLLIN) == 0) {
            // Nobody holds the line's other end: nothing can come until someone opens it.
            pause_ms(1);
            continue;
        }
        ssize_t n = line_read(b, buffer + got, static_cast<size_t>(capacity - got));
        if (n > 0) {
            got += static_cast<int32_t>(n);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) {
            break;
        } else if (n < 0 && errno == EIO) {
            pause_ms(1);
        }
    }
    return got;
}

// The interfaces of a plug.
enum class interface_part { node, data, plain_hid };

// Adds interface number of the board's USB device to group, as the kernel
// makes it; its path below /sys.
std::string interface_add(board_sim* b, int32_t number, device_group group) {
    std::string usb_path = b->location;
    std::string path = usb_path + "/" + base_name_of(usb_path) + ":1." + std::to_string(number);
    char text[8];
    snprintf(text, sizeof text, "%02x", static_cast<unsigned>(number));
    return add_device(b, usb_interface_record(path, text), group) ? path : std::string();
}

// The node's interface and the devices below it, then its bind; a HID node
// is hidraw number.
int32_t node_interface_add(board_sim* b, int32_t number) {
    std::string path = interface_add(b, b->interface_number, device_group::node);
    if (path.empty()) {
        return 0;
    }
    int32_t ok = 1;
    if (b->kind == board_kind_tty) {
        ok = tty_devices_add(b, path);
    } else if (b->kind == board_kind_hid_serial || b->kind == board_kind_loader) {
        ok = hid_node_devices_add(b, path, number);
    }
    if (ok != 0) {
        send_event("/sys" + path, "bind");
    }
    return ok;
}

// A serial board's data interface, after the node's: no node of its own.
int32_t data_interface_add(board_sim* b) {
    std::string path = interface_add(b, b->interface_number + 1, device_group::sibling);
    if (path.empty()) {
        return 0;
    }
    send_event("/sys" + path, "bind");
    return 1;
}

// A plain HID interface 0 beside the HID-serial one, with a hidraw node
// (hidraw number) that carries no stream and that nobody opens.
int32_t plain_hid_interface_add(board_sim* b, int32_t number) {
    std::string path = interface_add(b, 0, device_group::sibling);
    if (path.empty() ||
        !hid_devices_add(b, path, hex_of(plain_descriptor), "hidraw" + std::to_string(number),
                         device_group::sibling)) {
        return 0;
    }
    send_event("/sys" + path, "bind");
    return 1;
}

int32_t bring_loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    ifreq request{};
    copy_bounded(request.ifr_name, "lo", sizeof request.ifr_name);
    int32_t ok = 0;
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0 ? 1 : 0;
    }
    close(fd);
    return ok;
}

}  // namespace

int32_t board_sim_private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        return 0;
    }
    if (!bring_loopback_up()) {
        return 0;
    }
    return write_text_file("/proc/sys/net/unix/max_dgram_qlen", "4096\n");
}

int32_t board_sim_start() {
    if (testbed != nullptr) {
        return 1;
    }
    testbed = umockdev_testbed_new();
    if (testbed == nullptr) {
        return 0;
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    copy_bounded(testbed_root, root, sizeof testbed_root);
    g_free(root);
    std::string dev = std::string(testbed_root) + "/dev";
    mkdir(dev.c_str(), 0755);
    return 1;
}

void board_sim_stop() {
    if (testbed == nullptr) {
        return;
    }
    g_object_unref(testbed);
    testbed = nullptr;
    testbed_root[0] = '\0';
    for (board_hid* hid : hid_states) {
        if (hid->slave >= 0) {
            close(hid->slave);
        }
        g_object_unref(hid->handler);
        pthread_cond_destroy(&hid->released);
        pthread_mutex_destroy(&hid->lock);
        delete hid;
    }
    hid_states.clear();
}

const char* board_sim_root() {
    return testbed_root;
}

void board_sim_init(board_sim* b, const char* location, int32_t kind, uint32_t vid, uint32_t pid,
                    uint32_t bcd) {
    *b = board_sim{};
    const char* bare = strncmp(location, "/sys/", 5) == 0 ? location + 4 : location;
    copy_bounded(b->location, bare, sizeof b->location);
    b->kind = kind;
    b->vid = vid;
    b->pid = pid;
    b->bcd = bcd;
    b->model = 0x24;
    b->pty_master = -1;
}

int32_t board_sim_plug(board_sim* b) {
    if (testbed == nullptr || b->plugged) {
        return 0;
    }
    b->child_count = 0;
    b->sibling_count = 0;
    b->hid = nullptr;
    b->node[0] = '\0';
    b->node_target[0] = '\0';
    b->plugged = 1;
    std::string usb_path = b->location;
    char attributes[160];
    snprintf(attributes, sizeof attributes,
             "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\n"
             "E: DEVNAME=bus/usb/001/%03d\n",
             b->vid & 0xFFFF, b->pid & 0xFFFF, b->bcd & 0xFFFF, 2 + node_counter % 100);
    // The serial goes in hexadecimal, so that it may hold any byte but zero.
    std::string serial;
    if (b->serial[0] != '\0') {
        serial = "H: serial=";
        for (const char* c = b->serial; *c != '\0'; ++c) {
            char hex[3];
            snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<uint8_t>(*c)));
            serial += hex;
        }
        serial += "\n";
    }
    if (!b->beside && !add_device(nullptr, usb_device_record(usb_path, attributes + serial))) {
        return 0;
    }
    // The interfaces in the order of their numbers, the hidraw numbers too;
    // a real kernel may announce them last first.
    int32_t is_hid = b->kind == board_kind_hid_serial || b->kind == board_kind_loader ? 1 : 0;
    int32_t plain_hid = b->kind == board_kind_hid_serial && b->interface_number > 0 ? 1 : 0;
    int32_t plain_number = plain_hid != 0 ? hidraw_counter++ : -1;
    int32_t node_number = is_hid != 0 ? hidraw_counter++ : -1;
    interface_part parts[2] = {interface_part::node, interface_part::node};
    int32_t count = 1;
    if (b->kind == board_kind_tty) {
        parts[1] = interface_part::data;
        count = 2;
    } else if (plain_hid != 0) {
        parts[0] = interface_part::plain_hid;
        parts[1] = interface_part::node;
        count = 2;
    }
    if (b->siblings_reversed != 0) {
        std::swap(parts[0], parts[1 % count]);
    }
    int32_t ok = 1;
    for (int32_t i = 0; i < count && ok != 0; ++i) {
        if (parts[i] == interface_part::node) {
            ok = node_interface_add(b, node_number);
        } else if (parts[i] == interface_part::data) {
            ok = data_interface_add(b);
        } else {
            ok = plain_hid_interface_add(b, plain_number);
        }
    }
    if (ok != 0 && !b->beside) {
        send_event(sys_path_of(b->location), "bind");
    }
    return ok;
}

int32_t board_sim_unplug(board_sim* b) {
    if (testbed == nullptr || !b->plugged) {
        return 0;
    }
    if (b->pty_master >= 0) {
        node_hang_up(b);
    }
    // The kernel takes the interfaces from the highest number down: a serial
    // board's data interface before the node's, the node's before a plain HID
    // interface 0.
    int32_t node_first = b->kind == board_kind_tty ? 0 : 1;
    for (int32_t pass = 0; pass < 2; ++pass) {
        if ((pass == 0) == (node_first != 0)) {
            group_remove(b->children, b->child_count);
        } else {
            group_remove(b->siblings, b->sibling_count);
        }
    }
    if (!b->beside) {
        send_event(sys_path_of(b->location), "unbind");
        remove_device(sys_path_of(b->location));
    }
    b->child_count = 0;
    b->sibling_count = 0;
    b->plugged = 0;
    return 1;
}

int32_t board_sim_replug_as(board_sim* b, int32_t kind, uint32_t vid, uint32_t pid, uint32_t bcd) {
    if (b->plugged && !board_sim_unplug(b)) {
        return 0;
    }
    b->kind = kind;
    b->vid = vid;
    b->pid = pid;
    b->bcd = bcd;
    return board_sim_plug(b);
}

int32_t board_sim_replace_node(board_sim* b, int32_t announce_removal) {
    if (testbed == nullptr || !b->plugged || b->child_count < 1) {
        return 0;
    }
    if (b->pty_master >= 0) {
        node_hang_up(b);
    }
    // Everything below the interface goes, from the bottom up.
    for (int32_t i = b->child_count - 1; i >= 1; --i) {
        if (announce_removal != 0) {
            send_event(b->children[i], "remove");
        }
        umockdev_testbed_remove_device(testbed, b->children[i]);
    }
    b->child_count = 1;
    b->hid = nullptr;
    std::string interface_path = std::string(b->children[0]).substr(strlen("/sys"));
    if (b->kind == board_kind_tty) {
        return tty_devices_add(b, interface_path);
    }
    if (b->kind == board_kind_hid_serial || b->kind == board_kind_loader) {
        return hid_node_devices_add(b, interface_path, hidraw_counter++);
    }
    return 1;
}

void board_sim_release_features(board_sim* b) {
    b->features_held = 0;
    if (b->hid == nullptr) {
        return;
    }
    pthread_mutex_lock(&b->hid->lock);
    b->hid->held = 0;
    pthread_cond_broadcast(&b->hid->released);
    pthread_mutex_unlock(&b->hid->lock);
}

void board_sim_announce(const board_sim* b, const char* action) {
    if (testbed == nullptr || !b->plugged) {
        return;
    }
    send_event(sys_path_of(b->location), action);
    for (int32_t i = 0; i < b->child_count; ++i) {
        send_event(b->children[i], action);
    }
    for (int32_t i = 0; i < b->sibling_count; ++i) {
        send_event(b->siblings[i], action);
    }
}

int32_t board_sim_send(board_sim* b, const char* data, int32_t length) {
    if (!b->plugged || b->pty_master < 0 || length <= 0) {
        return 0;
    }
    if (b->hid == nullptr) {
        return write_fully(b->pty_master, data, length);
    }
    int32_t done = 0;
    for (; done < length; done += board_input_report_size) {
        char report[board_input_report_size] = {};
        int32_t chunk =
            length - done < board_input_report_size ? length - done : board_input_report_size;
        memcpy(report, data + done, static_cast<size_t>(chunk));
        if (write_fully(b->pty_master, report, board_input_report_size) !=
            board_input_report_size) {
            break;
        }
    }
    return done < length ? done : length;
}

int32_t board_sim_receive(board_sim* b, char* buffer, int32_t capacity, int32_t timeout_ms) {
    if (capacity <= 0) {
        return 0;
    }
    return line_receive(b, buffer, capacity, timeout_ms);
}

int32_t board_sim_feature_reports(const board_sim* b, uint8_t last[board_feature_report_size]) {
    if (b->hid == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&b->hid->lock);
    int32_t count = b->hid->feature_count;
    if (count > 0) {
        memcpy(last, b->hid->feature, board_feature_report_size);
    }
    pthread_mutex_unlock(&b->hid->lock);
    return count;
}

int32_t board_sim_opened(board_sim* b) {
    if (b->hid != nullptr) {
        pthread_mutex_lock(&b->hid->lock);
        int32_t opens = b->hid->opens;
        pthread_mutex_unlock(&b->hid->lock);
        return opens;
    }
    if (b->pty_master >= 0 && !b->tty_opened && b->flush_watched != 0) {
        // A status waiting shows as urgent; a read then takes it alone.
        pollfd status{b->pty_master, POLLPRI, 0};
        unsigned char byte = 0;
        while (poll(&status, 1, 0) == 1 && (status.revents & POLLPRI) != 0 &&
               read(b->pty_master, &byte, 1) == 1) {
            line_status(b, byte);
        }
    }
    if (b->pty_master >= 0 && !b->tty_opened) {
        // The master reads the line's settings: the kernel's default is cooked, with echo.
        termios tio{};
        if (tcgetattr(b->pty_master, &tio) == 0 && (tio.c_lflag & (ICANON | ECHO)) == 0 &&
            (b->flush_watched == 0 || b->tty_flushed != 0)) {
            b->tty_opened = 1;
        }
    }
    return b->tty_opened;
}

int32_t board_sim_held_by(const board_sim* b, pid_t pid) {
    if (b->node_target[0] == '\0') {
        return 0;
    }
    // Once the board has hung up, its pty's name is gone: the links of the
    // descriptors still open on it say so, and a new pty may take the name.
    std::string wanted = b->node_target;
    if (b->pty_master < 0) {
        wanted += " (deleted)";
    }
    int32_t count = 0;
    each_descriptor(pid,
                    [&](int, const std::string& target) { count += target == wanted ? 1 : 0; });
    return count;
}
