// A FUSE file system of the test's own that stops answering once its one
// file is open: a descriptor of that file blocks whoever reads it, stats it
// (its attributes never stay valid) or closes it (the flush goes
// unanswered, and the kernel waits for it uninterruptibly, at exec and at
// exit too), as an attacker's would. No privilege is needed: the server
// mounts it in a user and mount namespace of its own, speaking the raw
// /dev/fuse protocol.
//
// Two processes (tests/support/blocking_fuse_server.cpp) in a process
// group of their own: the mounter, which opens the file and keeps the only
// descriptor of it, and the server, which answers INIT, LOOKUP, GETATTR and
// OPEN until the file is open and then nothing. The test never holds the descriptor (its own close, or a spawn's
// exec, would wait on the server): it hands the mounter a socket and a
// frame, and the mounter sends the frame with the descriptor. Killed at
// tear-down (the server first, which aborts the connection and so ends every
// wait on it).
#pragma once

#include "support/send_with_descriptor.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace blocking_fuse {


class Server {
public:
    // `program`: the command line that runs blocking_fuse_server here (the
    // mount point is added to it).
    explicit Server(std::vector<std::string> program) : program_(std::move(program)) {}
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() { stop(); }

    // Mounts the file system and opens its file: true when it is open, else
    // false with *whyNot saying why (for a skip).
    bool start(std::string* whyNot) {
        char dir[] = "/tmp/zelnfc-fuse-XXXXXX";
        if (mkdtemp(dir) == nullptr) return fail(whyNot, "cannot make a mount point", errno);
        mountPoint_ = dir;
        if (access("/dev/fuse", F_OK) != 0) return fail(whyNot, "/dev/fuse is missing", errno);
        int link[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, link) != 0) {
            return fail(whyNot, "socketpair", errno);
        }
        // The server starts fresh, in a process group of its own.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, link[1], 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<std::string> command = program_;
        command.push_back(mountPoint_);
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (spawned != 0) {
            pid_ = -1;
            close(link[0]);
            close(link[1]);
            return fail(whyNot, "cannot start the FUSE server", spawned);
        }
        close(link[1]);
        link_ = link[0];
        return started(whyNot);
    }

    // Sends `frame` on `socket` (the caller's, which keeps it) with the
    // file's descriptor attached: whether it went whole.
    bool sendWithFile(int socket, const std::vector<uint8_t>& frame) {
        if (link_ < 0) return false;
        if (descriptor_passing::sendWithDescriptor(link_, frame.data(), frame.size(), socket) !=
            static_cast<ssize_t>(frame.size())) {
            return false;
        }
        pollfd p{link_, POLLIN, 0};
        uint8_t sent = 0;
        return poll(&p, 1, 10000) == 1 && recv(link_, &sent, 1, 0) == 1 && sent == 1;
    }

    // The file's descriptor in this process, as a peer's arrives: -1 when
    // it did not come. Its close would wait on the server: a test hands it
    // to what closes it off its own thread (a ReceivedFd), or keeps it.
    int receiveFile() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        int fd = -1;
        if (sendWithFile(pair[0], {0})) {
            uint8_t byte;
            iovec iov{&byte, 1};
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &iov;
            message.msg_iovlen = 1;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            cmsghdr* c = recvmsg(pair[1], &message, MSG_CMSG_CLOEXEC) == 1 ? CMSG_FIRSTHDR(&message)
                                                                           : nullptr;
            if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        }
        close(pair[0]);
        close(pair[1]);
        return fd;
    }

    // What stop() undoes, for a signal handler, which cannot call it: the
    // process group of the server and the mounter (killing it ends every
    // wait on the file system) and the mount point left behind.
    pid_t processGroup() const { return pid_; }
    const std::string& mountPoint() const { return mountPoint_; }

    // Kills the server, which ends every wait on the file system, and the
    // mounter.
    void stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (link_ >= 0) {
            close(link_);
            link_ = -1;
        }
        if (!mountPoint_.empty()) {
            (void)rmdir(mountPoint_.c_str());
            mountPoint_.clear();
        }
    }

private:
    static bool fail(std::string* whyNot, const char* what, int error) {
        *whyNot = std::string(what) + ": " + std::strerror(error);
        return false;
    }

    bool started(std::string* whyNot) {
        pollfd p{link_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return fail(whyNot, "the FUSE server did not answer", ETIMEDOUT);
        uint8_t bytes[2] = {};
        if (recv(link_, bytes, sizeof bytes, 0) != 2) {
            return fail(whyNot, "the FUSE server went away", EPIPE);
        }
        if (bytes[0] == 0) return true;
        static const char* const kSteps[] = {"",
                                             "no user namespace (unshare)",
                                             "cannot map the user namespace's ids",
                                             "cannot make the mounts private",
                                             "cannot open /dev/fuse",
                                             "cannot mount a FUSE file system",
                                             "cannot open the FUSE file"};
        const char* step = bytes[0] < sizeof kSteps / sizeof *kSteps ? kSteps[bytes[0]] : "?";
        return fail(whyNot, step, bytes[1]);
    }

    const std::vector<std::string> program_;
    pid_t pid_ = -1;
    int link_ = -1;  // to the mounter
    std::string mountPoint_;
};

}  // namespace blocking_fuse
