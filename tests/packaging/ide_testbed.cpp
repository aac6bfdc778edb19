// ide_testbed: the example board package's two boards plugged into a umockdev
// testbed, and one command run inside it, as the desktop IDE would run with
// them on the desk. Both are serial boards of the same USB configuration
// (16c0:0483): a Murlen F1 at usb1/1-1 and a Murlen G1 at usb1/1-2, told apart
// by their release numbers only.
//
//     umockdev-wrapper ide_testbed COMMAND [ARG...]
//
// Exits with the command's status; 2 when the testbed cannot be made.

#include <errno.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cstdio>

#include "sim/board_sim.h"

int main(int argc, char** argv) {
    if (argc < 2 || !board_sim_start() || !umockdev_in_mock_environment()) {
        fprintf(stderr, "usage: umockdev-wrapper %s COMMAND [ARG...]\n", argv[0]);
        board_sim_stop();
        return 2;
    }
    static board_sim boards[2];
    board_sim_init(&boards[0], "/devices/pci0000:00/0000:00:14.0/usb1/1-1", board_kind_tty, 0x16c0,
                   0x0483, 0x0279);  // release 0x79: a Murlen F1
    board_sim_init(&boards[1], "/devices/pci0000:00/0000:00:14.0/usb1/1-2", board_kind_tty, 0x16c0,
                   0x0483, 0x0280);  // release 0x80: a Murlen G1
    for (board_sim& board : boards) {
        if (!board_sim_plug(&board)) {
            fprintf(stderr, "ide_testbed: cannot plug the simulated boards\n");
            board_sim_stop();
            return 2;
        }
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (board_sim& board : boards) {
        (void)board_sim_unplug(&board);
    }
    board_sim_stop();
    return child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
