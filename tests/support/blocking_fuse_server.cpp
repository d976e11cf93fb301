// The FUSE server of tests/support/blocking_fuse.h, as a program of its own:
// a process that a test starts fresh, so that it is single-threaded when it
// enters its user namespace (which a threaded process may not; a sanitizer's
// runtime thread would make the test's own forks so). Built without the
// sanitizers for the same reason.
//
//   blocking_fuse_server MOUNT_POINT
//
// Descriptor 3 is a SOCK_SEQPACKET link to the test. The program enters a
// user and a mount namespace of its own, mounts the file system at
// MOUNT_POINT, forks the server, opens the one file, reports (two bytes: the
// step that failed or 0, and its errno), and then sends each frame the test
// hands over on the socket that comes with it, with the file attached.
#include "support/send_with_descriptor.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kLink = 3;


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
        const uint8_t sent =
                target >= 0 && descriptor_passing::sendWithDescriptor(
                                       target, frame, static_cast<size_t>(n), file) == n
                        ? 1
                        : 0;
        if (target >= 0) close(target);
        (void)send(link, &sent, 1, MSG_NOSIGNAL);
    }
}


}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // Never outlives the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    char uidMap[64];
    char gidMap[64];
    std::snprintf(uidMap, sizeof uidMap, "0 %u 1", static_cast<unsigned>(geteuid()));
    std::snprintf(gidMap, sizeof gidMap, "0 %u 1", static_cast<unsigned>(getegid()));
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        report(kLink, 1, errno);
        return 1;
    }
    if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap) ||
        !writeFile("/proc/self/gid_map", gidMap)) {
        report(kLink, 2, errno);
        return 1;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        report(kLink, 3, errno);
        return 1;
    }
    const int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        report(kLink, 4, errno);
        return 1;
    }
    char options[128];
    std::snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0", fuse);
    if (mount("zelnfc-blocking", argv[1], "fuse", MS_NOSUID | MS_NODEV, options) != 0) {
        report(kLink, 5, errno);
        return 1;
    }
    const pid_t server = fork();
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(kLink);
        serve(fuse);
    }
    // Only the server holds the device: killing it aborts the connection.
    close(fuse);
    const std::string file = std::string(argv[1]) + "/f";
    const int fd = server < 0 ? -1 : open(file.c_str(), O_RDWR | O_CLOEXEC);
    report(kLink, fd < 0 ? 6 : 0, fd < 0 ? errno : 0);
    if (fd < 0) return 1;
    relay(kLink, fd);
}
