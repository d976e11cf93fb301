// A FUSE file system of the test's own that stops answering once its one
// file is open: a descriptor of that file blocks whoever reads it, stats it
// (its attributes never stay valid) or closes it (the flush goes
// unanswered, and the kernel waits for it uninterruptibly, at exec and at
// exit too), as an attacker's would. No privilege is needed: the server
// mounts it in a user and mount namespace of its own, speaking the raw
// /dev/fuse protocol.
//
// Two processes in a process group of their own: the mounter, which opens
// the file and keeps the only descriptor of it, and the server, which
// answers INIT, LOOKUP, GETATTR and OPEN until the file is open and then
// nothing. The test never holds the descriptor (its own close, or a spawn's
// exec, would wait on the server): it hands the mounter a socket and a
// frame, and the mounter sends the frame with the descriptor. Killed at
// tear-down (the server first, which aborts the connection and so ends every
// wait on it).
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace blocking_fuse {

namespace detail {

// The child side writes only with system calls and stack buffers: it is a
// fork of a threaded process.
inline bool writeFile(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t length = std::strlen(text);
    const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
    close(fd);
    return ok;
}

inline void reply(int fuse, uint64_t unique, int error, const void* body, size_t size) {
    uint8_t out[sizeof(fuse_out_header) + 256];
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(sizeof h + size);
    h.error = error;
    h.unique = unique;
    std::memcpy(out, &h, sizeof h);
    if (size > 0) std::memcpy(out + sizeof h, body, size);
    (void)!write(fuse, out, sizeof h + size);
}

inline void fillAttr(uint64_t node, fuse_attr* attr) {
    *attr = fuse_attr{};
    attr->ino = node;
    attr->mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    attr->nlink = 1;
    attr->size = node == FUSE_ROOT_ID ? 0 : 4096;
    attr->blksize = 4096;
}

// Answers until the file is open, then reads and drops every request.
[[noreturn]] inline void serve(int fuse) {
    static uint8_t buffer[FUSE_MIN_READ_BUFFER + 128 * 1024];
    bool silent = false;
    for (;;) {
        const ssize_t n = read(fuse, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) _exit(0);
        fuse_in_header in;
        std::memcpy(&in, buffer, sizeof in);
        if (silent) continue;
        const uint8_t* arg = buffer + sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init;
                std::memcpy(&init, arg, sizeof init < in.len - sizeof in ? sizeof init
                                                                         : in.len - sizeof in);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = 31;
                out.max_readahead = init.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                if (std::strcmp(reinterpret_cast<const char*>(arg), "f") != 0) {
                    reply(fuse, in.unique, -ENOENT, nullptr, 0);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = 2;
                out.generation = 1;
                out.entry_valid = 3600;
                fillAttr(2, &out.attr);
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                fillAttr(in.nodeid, &out.attr);
                reply(fuse, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN: {
                fuse_open_out out{};
                out.fh = 1;
                reply(fuse, in.unique, 0, &out, sizeof out);
                silent = true;
                break;
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
                break;
            default:
                reply(fuse, in.unique, -ENOSYS, nullptr, 0);
                break;
        }
    }
}

// Tells the test how the start went: a step number (0: all done) and the
// errno of the step that failed.
inline void report(int link, uint8_t step, int error) {
    const uint8_t bytes[2] = {step, static_cast<uint8_t>(error)};
    (void)send(link, bytes, sizeof bytes, MSG_NOSIGNAL);
}

// Sends each frame the test hands over, on the socket that comes with it,
// with `file` attached; answers 1 when it went whole. Once the test hangs
// up, keeps the file open until killed.
[[noreturn]] inline void relay(int link, int file) {
    static uint8_t frame[64 * 1024];
    for (;;) {
        iovec iov{frame, sizeof frame};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t n = recvmsg(link, &message, MSG_CMSG_CLOEXEC);
        if (n <= 0) {
            // Closing the file would wait on the server.
            for (;;) pause();
        }
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        int target = -1;
        if (c != nullptr && c->cmsg_type == SCM_RIGHTS) std::memcpy(&target, CMSG_DATA(c), sizeof target);
        iovec out{frame, static_cast<size_t>(n)};
        alignas(cmsghdr) char passSpace[CMSG_SPACE(sizeof(int))] = {};
        msghdr pass{};
        pass.msg_iov = &out;
        pass.msg_iovlen = 1;
        pass.msg_control = passSpace;
        pass.msg_controllen = sizeof passSpace;
        cmsghdr* p = CMSG_FIRSTHDR(&pass);
        p->cmsg_level = SOL_SOCKET;
        p->cmsg_type = SCM_RIGHTS;
        p->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(p), &file, sizeof file);
        const uint8_t sent = target >= 0 && sendmsg(target, &pass, MSG_NOSIGNAL) == n ? 1 : 0;
        if (target >= 0) close(target);
        (void)send(link, &sent, 1, MSG_NOSIGNAL);
    }
}

}  // namespace detail

class Server {
public:
    Server() = default;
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
        // Made before the fork: the child only writes them.
        char uidMap[64];
        char gidMap[64];
        std::snprintf(uidMap, sizeof uidMap, "0 %u 1", static_cast<unsigned>(geteuid()));
        std::snprintf(gidMap, sizeof gidMap, "0 %u 1", static_cast<unsigned>(getegid()));
        const std::string file = mountPoint_ + "/f";
        char options[128];
        pid_ = fork();
        if (pid_ < 0) {
            close(link[0]);
            close(link[1]);
            return fail(whyNot, "fork", errno);
        }
        if (pid_ == 0) {
            close(link[0]);
            // Never outlives the test, however the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setpgid(0, 0);
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                detail::report(link[1], 1, errno);
                _exit(1);
            }
            if (!detail::writeFile("/proc/self/setgroups", "deny") ||
                !detail::writeFile("/proc/self/uid_map", uidMap) ||
                !detail::writeFile("/proc/self/gid_map", gidMap)) {
                detail::report(link[1], 2, errno);
                _exit(1);
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                detail::report(link[1], 3, errno);
                _exit(1);
            }
            const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
            if (fuse < 0) {
                detail::report(link[1], 4, errno);
                _exit(1);
            }
            std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0",
                          fuse);
            if (mount("zelnfc-blocking", dir, "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
                detail::report(link[1], 5, errno);
                _exit(1);
            }
            const pid_t server = fork();
            if (server == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(link[1]);
                detail::serve(fuse);
            }
            // Only the server holds the device: killing it aborts the
            // connection.
            close(fuse);
            const int fd = server < 0 ? -1 : open(file.c_str(), O_RDWR | O_CLOEXEC);
            detail::report(link[1], fd < 0 ? 6 : 0, fd < 0 ? errno : 0);
            if (fd < 0) _exit(1);
            detail::relay(link[1], fd);
        }
        close(link[1]);
        link_ = link[0];
        return started(whyNot);
    }

    // Sends `frame` on `socket` (the caller's, which keeps it) with the
    // file's descriptor attached: whether it went whole.
    bool sendWithFile(int socket, const std::vector<uint8_t>& frame) {
        if (link_ < 0) return false;
        iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &socket, sizeof socket);
        if (sendmsg(link_, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            return false;
        }
        pollfd p{link_, POLLIN, 0};
        uint8_t sent = 0;
        return poll(&p, 1, 10000) == 1 && recv(link_, &sent, 1, 0) == 1 && sent == 1;
    }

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

    pid_t pid_ = -1;
    int link_ = -1;  // to the mounter
    std::string mountPoint_;
};

}  // namespace blocking_fuse
