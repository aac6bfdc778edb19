/*
 * Wraps the Linux calls the simulator needs: a monotonic millisecond clock, switching O_NONBLOCK,
 * reading a process's thread count, resident size and descriptors from /proc, starting a child on
 * pipes, and opening a pty pair. The /proc readers share each_entry, and figures_of and
 * descriptors_on both build on each_descriptor, which resolves every /proc/<pid>/fd link. Failures
 * show up as -1 fields or empty results rather than errors.
 */
#include "sim/os_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

int64_t clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds fold into milliseconds: tv_sec 2 and tv_nsec 345678901 give 2000 +
    // 345 = 2345.
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

void set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) {
        (void)fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    }
}

process_figures figures_of(pid_t pid) {
    // threads and rss_kib start at -1, so an unreadable status file shows as -1, while fds starts
    // at 0 because it is counted up.
    process_figures figures{-1, 0, -1};
    std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    FILE* status = fopen(status_path.c_str(), "re");
    if (status != nullptr) {
        char line[256];
        // Every line is tried against both patterns; sscanf stores a value only when the literal
        // prefix matches, so other lines leave the figures untouched.
        while (fgets(line, sizeof line, status) != nullptr) {
            (void)sscanf(line, "Threads: %d", &figures.threads);
            (void)sscanf(line, "VmRSS: %ld", &figures.rss_kib);
        }
        fclose(status);
    }
    // Only entries whose link could be read are counted.
    each_descriptor(pid, [&](int, const std::string&) { figures.fds += 1; });
    return figures;
}

// Calls visit with the name of each entry of a /proc directory but . and ..
static void each_entry(const std::string& dir_path, const std::function<void(const char*)>& visit) {
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            visit(entry->d_name);
        }
    }
    closedir(dir);
}

std::vector<pid_t> thread_ids_of(pid_t pid, const std::string& name) {
    std::vector<pid_t> ids;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task/";
    each_entry(task_dir, [&](const char* id) {
        char comm[32] = {};
        if (!name.empty()) {
            FILE* file = fopen((task_dir + id + "/comm").c_str(), "re");
            if (file == nullptr) {
                return;  // ended meanwhile
            }
            // The kernel ends comm with a newline, hence the comparison below with name + "\n"; an
            // unreadable comm stays empty and never matches.
            if (fgets(comm, sizeof comm, file) == nullptr) {
                comm[0] = '\0';
            }
            fclose(file);
        }
        if (name.empty() || comm == name + "\n") {
            ids.push_back(static_cast<pid_t>(atoi(id)));
        }
    });
    return ids;
}

void each_descriptor(pid_t pid, const std::function<void(int, const std::string&)>& visit) {
    std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
    each_entry(dir_path, [&](const char* name) {
        std::string link = dir_path + "/" + name;
        char target[PATH_MAX] = {};
        // readlink does not terminate its result; the zeroed buffer and the size minus one keep
        // target terminated.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            visit(atoi(name), target);
        }
    });
}

std::vector<int> descriptors_on(pid_t pid, const std::string& path) {
    std::vector<int> found;
    each_descriptor(pid, [&](int fd, const std::string& target) {
        // The kernel appends " (deleted)" to the link target once the file is unlinked.
        if (target == path || target == path + " (deleted)") {
            found.push_back(fd);
        }
    });
    return found;
}

spawned_process spawn_with_pipes(char* const argv[], char* const envp[], int reserved_fds) {
    spawned_process process{-1, -1, -1};
    int to_child[2];
    int from_child[2];
    // Close-on-exec on every end, so the child keeps only the copies that dup2 puts on 0 and 1.
    if (pipe2(to_child, O_CLOEXEC) != 0) {
        return process;
    }
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return process;
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // Resets SIGPIPE in the child even when the parent ignores it.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // dup2 onto 0 and 1 clears close-on-exec there; the other ends stay ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // With reserved_fds 2, descriptors 3 and 4 are opened on /dev/null, so the child's own opens
    // get numbers past them.
    for (int fd = 3; fd < 3 + reserved_fds; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
    }
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent drops the child's ends either way; holding from_child[1] here would keep the
    // output pipe from ever reaching end of file.
    close(to_child[0]);
    close(from_child[1]);
    if (failed != 0) {
        close(to_child[1]);
        close(from_child[0]);
        // posix_spawn returns its error number instead of setting errno.
        errno = failed;
        return process;
    }
    return spawned_process{pid, to_child[1], from_child[0]};
}

pty_ends pty_ends_open(bool raw) {
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        return pty_ends{-1, -1, ""};
    }
    (void)fcntl(master, F_SETFD, FD_CLOEXEC);
    (void)fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios tio{};
    // The line goes raw only when its attributes can be read; otherwise it silently stays cooked.
    if (raw && tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        (void)tcsetattr(slave, TCSANOW, &tio);
    }
    return pty_ends{master, slave, name};
}
