// The service registry: a directory of Unix sockets, one per instance name.
//
// The directory is ZELNFC_REGISTRY_DIR when set, otherwise
// $XDG_RUNTIME_DIR/zelnfc, otherwise /tmp/zelnfc-<uid>; it is created 0700
// and refused (with a message on standard error) when it is a symbolic link,
// not a directory, not owned by this user or writable by group or others.
//
// An instance name becomes a file name by percent-encoding every byte outside
// [A-Za-z0-9_-], so two names never share a file and no name reaches outside
// the directory; "<name>.sock" is the socket, "<name>.lock" a lock file that
// a live service holds with flock, so a second live registration fails while
// a socket left by a killed service is replaced. The lock goes with the
// listening socket, when the service stops serving (IoLoop::stopServing) or
// its process ends. A service binds under
// "<name>.<pid>.tmp" and renames it into place once it listens, so a client
// never finds a half-made socket.

#include "base/limits.h"
#include "base/proc_file.h"
#include "base/settings.h"
#include "base/unique_fd.h"
#include "binder.h"
#include "handles.h"
#include "hooks/hooks.h"
#include "socket/frame_io.h"
#include "socket/hello.h"
#include "socket/io_loop.h"
#include "socket/peer.h"
#include "socket/session.h"
#include "socket/wire.h"

#include <android/binder_manager.h>
#include <binder_host/socket_transport.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace binder_host {

namespace {

struct Registration {
    Binder* binder;  // a strong reference, kept for the process's life
};

std::mutex gRegistryMutex;
// Guarded by gRegistryMutex. Leaked on purpose, like the registrations.
std::map<std::string, Registration>& registrations() {
    static auto* map = new std::map<std::string, Registration>;
    return *map;
}

// The registry directory's path and which setting chose it.
std::string defaultDirectory(AHostRegistrySource* source = nullptr) {
    AHostRegistrySource chosen = AHOST_REGISTRY_FROM_UID;
    std::string dir;
    if (const char* set = registryDirectorySetting()) {
        chosen = AHOST_REGISTRY_FROM_ZELNFC_REGISTRY_DIR;
        dir = set;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
               runtime != nullptr && *runtime != '\0') {
        chosen = AHOST_REGISTRY_FROM_XDG_RUNTIME_DIR;
        dir = std::string(runtime) + "/zelnfc";
    } else {
        dir = "/tmp/zelnfc-" + std::to_string(geteuid());
    }
    if (source != nullptr) *source = chosen;
    return dir;
}

// Why the existing directory `st` may not be used, or null when it may.
const char* refusalOf(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "it is not a directory";
    if (st.st_uid != geteuid()) return "it is not owned by this user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
    return nullptr;
}

// The registry directory, open: every path in it is named through this
// descriptor (its /proc/self/fd path), so that no swap of a parent directory
// can redirect what is looked up, bound or renamed there after the checks.
struct RegistryDir {
    UniqueFd fd;
    std::string real;  // for messages, and for callers outside this process
    std::string path;  // "/proc/self/fd/N": how the paths in it are named
};

// The registry directory, created when missing; false (after a message) when
// it may not be used. The checks are made on the open directory: opened
// without following a link, and the same directory that was looked at.
bool registryDirectory(RegistryDir* out) {
    const std::string dir = defaultDirectory();
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ||
            lstat(dir.c_str(), &st) != 0) {
            std::fprintf(stderr, "zelnfc: cannot create the registry directory %s: %s\n",
                         dir.c_str(), std::strerror(errno));
            return false;
        }
    }
    const char* refusal = refusalOf(st);
    UniqueFd fd;
    struct stat opened;
    if (refusal == nullptr) {
        fd.reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || fstat(fd.get(), &opened) != 0) {
            refusal = "it cannot be opened as a directory";
        } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            refusal = "it changed while it was checked";
        } else {
            refusal = refusalOf(opened);
        }
    }
    if (refusal != nullptr) {
        std::fprintf(stderr, "zelnfc: refused the registry directory %s: %s\n", dir.c_str(),
                     refusal);
        return false;
    }
    out->path = "/proc/self/fd/" + std::to_string(fd.get());
    out->fd = std::move(fd);
    out->real = dir;
    return true;
}

// The registry directory as it is now, without making it and without a
// message: false when it is missing or may not be used.
bool existingRegistryDirectory(std::string* out) {
    const std::string dir = defaultDirectory();
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || refusalOf(st) != nullptr) return false;
    *out = dir;
    return true;
}

std::string escape(const char* instance) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string name;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(instance); *p != 0; ++p) {
        const unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 15];
        }
    }
    return name;
}

// The instance name of an escaped file name; false when `name` is not one
// that escape() makes.
bool unescape(const std::string& name, std::string* instance) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    instance->clear();
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            instance->push_back(name[i]);
            continue;
        }
        if (name.size() - i < 3) return false;
        const int high = hexValue(name[i + 1]);
        const int low = hexValue(name[i + 2]);
        if (high < 0 || low < 0) return false;
        instance->push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    return !instance->empty() && escape(instance->c_str()) == name;
}

// dir/<escaped instance><suffix>, or false (after a message) when it does not
// fit a Unix socket address.
bool pathFor(const std::string& dir, const char* instance, const std::string& suffix,
             std::string* out) {
    std::string path = dir + "/" + escape(instance) + suffix;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        std::fprintf(stderr, "zelnfc: the socket path for \"%s\" is too long: %s\n", instance,
                     path.c_str());
        return false;
    }
    *out = std::move(path);
    return true;
}

sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool validInstance(const char* instance) { return instance != nullptr && *instance != '\0'; }

// A connected socket to `path`, or none (quietly when nobody listens there).
UniqueFd connectTo(const std::string& path) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    const sockaddr_un address = addressOf(path);
    int r;
    do {
        r = connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    if (r != 0) fd.reset();
    return fd;
}

// How this thread's last lookup went, for AHost_getLastLookupStatus.
struct LastLookup {
    binder_status_t status = STATUS_NAME_NOT_FOUND;
    std::string reason;
};
thread_local LastLookup tlLastLookup;

// Opens a session over the connected socket `fd` and returns the service's
// binder with a strong reference, or null.
Binder* openSession(UniqueFd fd, const std::string& path, Offer offer = Offer::SharedMemory) {
    PeerIdentity peer{};
    const PeerCheck check = checkPeer(fd.get(), &peer);
    if (check == PeerCheck::Unknown) return nullptr;
    // Nobody of another uid may stand in for a service of ours.
    if (check == PeerCheck::OtherUser) {
        std::fprintf(stderr,
                     "zelnfc: refused the service at %s: it runs as uid %u, this client as %u\n",
                     path.c_str(), static_cast<unsigned>(peer.uid),
                     static_cast<unsigned>(geteuid()));
        return nullptr;
    }
    (void)fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    uint32_t offered = 0;
    if (!sendHello(fd.get(), offer, &offered)) return nullptr;
    HelloAnswer answer = readHelloAnswer(fd.get());
    if (answer.kind == HelloAnswer::Kind::Refused) {
        tlLastLookup.status = STATUS_PERMISSION_DENIED;
        tlLastLookup.reason = answer.reason;
        std::fprintf(stderr, "zelnfc: the service at %s refused the session: %s\n", path.c_str(),
                     tlLastLookup.reason.c_str());
        return nullptr;
    }
    if (answer.kind == HelloAnswer::Kind::Failed) {
        const wire::Fault fault = answer.fault;
        if (fault == wire::Fault::None) {
            std::fprintf(stderr, "zelnfc: the service at %s did not complete its hello\n",
                         path.c_str());
        } else {
            std::fprintf(stderr, "zelnfc: the service at %s did not complete its hello (%s)\n",
                         path.c_str(), wire::describe(fault));
        }
        return nullptr;
    }
    std::shared_ptr<Session> session =
            Session::create(std::move(fd), peer.uid, peer.pid, answer.data.transactionLimit,
                            agreedCarriers(offered, answer.header.flags));
    Binder* root = session->importRoot(answer.meta, answer.header.objectCount);
    if (root == nullptr) return nullptr;
    IoLoop::get().addSession(session);
    tlLastLookup.status = STATUS_OK;
    return root;
}

Binder* lookUp(const char* instance) {
    tlLastLookup = LastLookup{};
    {
        std::lock_guard<std::mutex> lock(gRegistryMutex);
        auto it = registrations().find(instance);
        if (it != registrations().end()) {
            it->second.binder->incStrong();
            tlLastLookup.status = STATUS_OK;
            return it->second.binder;
        }
    }
    RegistryDir dir;
    std::string path;
    std::string shown;
    if (!registryDirectory(&dir) || !pathFor(dir.real, instance, ".sock", &shown) ||
        !pathFor(dir.path, instance, ".sock", &path)) {
        return nullptr;
    }
    UniqueFd fd = connectTo(path);
    return fd.valid() ? openSession(std::move(fd), shown) : nullptr;
}

// Reads every change `watch` has queued, and returns at once.
void drainChanges(int watch) {
    alignas(inotify_event) char events[4096];
    while (read(watch, events, sizeof events) > 0) {
    }
}

// The binder of `instance` once it is registered, or null when `waitMs`
// (-1: no limit) passes first or the registry directory is refused. Waits on
// the directory's changes, not by polling, and looks at most once every
// kWaitLookIntervalMs however many changes come.
Binder* waitFor(const char* instance, int waitMs) {
    using Clock = std::chrono::steady_clock;
    RegistryDir dir;
    if (!registryDirectory(&dir)) return nullptr;
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // Rounded up, so that the wait never ends before its deadline.
    const auto msUntil = [](Clock::time_point when) {
        return std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    };
    // Watch first, then look, so that a registration in between is not missed.
    const UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.valid()) {
        (void)inotify_add_watch(watch.get(), dir.path.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_ATTRIB);
    }
    Binder* found = nullptr;
    for (;;) {
        const auto looked = Clock::now();
        found = lookUp(instance);
        // A refusal is the service's answer: no use waiting for another.
        if (found != nullptr || tlLastLookup.status == STATUS_PERMISSION_DENIED ||
            !registryDirectory(&dir)) {
            break;
        }
        int sleepMs = kWaitRecheckMs;
        if (waitMs >= 0) {
            const int64_t left = msUntil(deadline);
            if (left <= 0) break;
            sleepMs = static_cast<int>(std::min<int64_t>(left, sleepMs));
        }
        if (!watch.valid()) {
            usleep(static_cast<useconds_t>(sleepMs) * 1000);
            continue;
        }
        pollfd p{watch.get(), POLLIN, 0};
        if (poll(&p, 1, sleepMs) <= 0) continue;
        // A change: look again once the interval since the last look has
        // passed (or the deadline comes), with what changed meanwhile
        // drained, not once per change.
        auto next = looked + std::chrono::milliseconds(kWaitLookIntervalMs);
        if (waitMs >= 0) next = std::min(next, deadline);
        const int64_t restMs = msUntil(next);
        if (restMs > 0) usleep(static_cast<useconds_t>(restMs) * 1000);
        drainChanges(watch.get());
    }
    return found;
}

// Whether a service listens at `path`: a connection that is accepted, closed
// again before it says anything (the service drops it quietly). Never the
// registration's lock, which a service that is registering right now holds.
AHostServiceState stateOf(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return AHOST_SERVICE_ABSENT;
    return connectTo(path).valid() ? AHOST_SERVICE_LIVE : AHOST_SERVICE_STALE;
}

AHostServiceState serviceState(const char* instance) {
    std::string dir;
    std::string path;
    if (!existingRegistryDirectory(&dir)) {
        // A missing directory has no services; any other one is refused.
        struct stat st;
        return lstat(defaultDirectory().c_str(), &st) != 0 && errno == ENOENT
                       ? AHOST_SERVICE_ABSENT
                       : AHOST_SERVICE_DIRECTORY_REFUSED;
    }
    if (!pathFor(dir, instance, ".sock", &path)) return AHOST_SERVICE_ABSENT;
    return stateOf(path);
}

// The process that listens at `path`, from the credentials of a connection
// to it; false when nobody listens there.
bool listenerOf(const std::string& path, ucred* credentials, std::string* name) {
    const UniqueFd fd = connectTo(path);
    if (!fd.valid()) return false;
    socklen_t length = sizeof *credentials;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, credentials, &length) != 0) {
        credentials->pid = -1;
        credentials->uid = static_cast<uid_t>(-1);
        return true;
    }
    *name = readProcLine("/proc/" + std::to_string(credentials->pid) + "/comm");
    return true;
}

int listServices(AHost_onService onService, AHost_onServiceEntry onEntry, void* cookie) {
    std::string dir;
    if (!existingRegistryDirectory(&dir)) {
        struct stat st;
        return lstat(defaultDirectory().c_str(), &st) != 0 && errno == ENOENT ? 0 : -1;
    }
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) return -1;
    const std::string kSuffix = ".sock";
    std::vector<std::pair<std::string, std::string>> found;  // instance, path
    while (const dirent* entry = readdir(stream)) {
        const std::string name = entry->d_name;
        if (name.size() <= kSuffix.size() ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
            continue;
        }
        std::string instance;
        if (!unescape(name.substr(0, name.size() - kSuffix.size()), &instance)) continue;
        found.emplace_back(std::move(instance), dir + "/" + name);
    }
    closedir(stream);
    std::sort(found.begin(), found.end());
    for (const auto& [instance, path] : found) {
        if (onService != nullptr) {
            onService(instance.c_str(), path.c_str(), stateOf(path) == AHOST_SERVICE_LIVE, cookie);
            continue;
        }
        ucred credentials{};
        std::string name;
        const bool live = listenerOf(path, &credentials, &name);
        AHostServiceEntry entry{};
        entry.instance = instance.c_str();
        entry.socketPath = path.c_str();
        entry.live = live;
        entry.pid = live ? static_cast<int32_t>(credentials.pid) : -1;
        entry.uid = live && credentials.uid != static_cast<uid_t>(-1)
                            ? static_cast<int64_t>(credentials.uid)
                            : -1;
        entry.processName = name.c_str();
        onEntry(&entry, cookie);
    }
    return static_cast<int>(found.size());
}

binder_exception_t addService(Binder* binder, const char* instance) {
    RegistryDir dir;
    std::string socketPath;
    std::string lockPath;
    std::string tempPath;
    std::string shownSocket;
    std::string shownLock;
    if (!registryDirectory(&dir)) return EX_ILLEGAL_STATE;
    // Named in messages as they are; reached through the open directory.
    if (!pathFor(dir.real, instance, ".sock", &shownSocket) ||
        !pathFor(dir.real, instance, ".lock", &shownLock) ||
        !pathFor(dir.path, instance, ".sock", &socketPath) ||
        !pathFor(dir.path, instance, ".lock", &lockPath) ||
        !pathFor(dir.path, instance, "." + std::to_string(getpid()) + ".tmp", &tempPath)) {
        return EX_ILLEGAL_ARGUMENT;
    }
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    if (registrations().count(instance) != 0) {
        std::fprintf(stderr, "zelnfc: \"%s\" is already registered by this process\n", instance);
        return EX_ILLEGAL_STATE;
    }
    UniqueFd lockFd(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd.valid()) {
        std::fprintf(stderr, "zelnfc: cannot open %s: %s\n", shownLock.c_str(),
                     std::strerror(errno));
        return EX_ILLEGAL_STATE;
    }
    if (flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "zelnfc: \"%s\" is already registered by a live service\n", instance);
        return EX_ILLEGAL_STATE;
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const sockaddr_un address = addressOf(tempPath);
    (void)unlink(tempPath.c_str());
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        chmod(tempPath.c_str(), 0600) != 0 || listen(fd.get(), kListenBacklog) != 0 ||
        rename(tempPath.c_str(), socketPath.c_str()) != 0) {
        std::fprintf(stderr, "zelnfc: cannot listen on %s: %s\n", shownSocket.c_str(),
                     std::strerror(errno));
        (void)unlink(tempPath.c_str());
        return EX_ILLEGAL_STATE;
    }
    binder->incStrong();
    registrations()[instance] = Registration{binder};
    binder->incStrong();
    IoLoop::get().addListener(std::move(fd), std::move(lockFd), binder);
    return EX_NONE;
}

}  // namespace

}  // namespace binder_host

using binder_host::fromHandle;
using binder_host::toHandle;

extern "C" {

binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance) {
    if (binder_host::enterCall(__func__, binder)) return EX_TRANSACTION_FAILED;
    if (binder == nullptr || !binder_host::validInstance(instance)) return EX_ILLEGAL_ARGUMENT;
    return binder_host::addService(fromHandle(binder), instance);
}

AIBinder* AServiceManager_checkService(const char* instance) {
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    if (!binder_host::validInstance(instance)) return nullptr;
    return toHandle(binder_host::lookUp(instance));
}

AIBinder* AServiceManager_waitForService(const char* instance) {
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    if (!binder_host::validInstance(instance)) return nullptr;
    return toHandle(binder_host::waitFor(instance, -1));
}

AIBinder* AServiceManager_getService(const char* instance) {
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    if (!binder_host::validInstance(instance)) return nullptr;
    return toHandle(binder_host::waitFor(instance, binder_host::kGetServiceWaitMs));
}

AIBinder* AHost_checkServiceAt(const char* socketPath) {
    binder_host::tlLastLookup = binder_host::LastLookup{};
    if (socketPath == nullptr || std::strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path)) {
        return nullptr;
    }
    binder_host::UniqueFd fd = binder_host::connectTo(socketPath);
    return fd.valid() ? toHandle(binder_host::openSession(std::move(fd), socketPath)) : nullptr;
}

AIBinder* AHost_checkServiceOverSocketAt(const char* socketPath) {
    binder_host::tlLastLookup = binder_host::LastLookup{};
    if (socketPath == nullptr || std::strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path)) {
        return nullptr;
    }
    binder_host::UniqueFd fd = binder_host::connectTo(socketPath);
    return fd.valid() ? toHandle(binder_host::openSession(std::move(fd), socketPath,
                                                                 binder_host::Offer::SocketOnly))
                      : nullptr;
}

binder_status_t AHost_getLastLookupStatus(char* reason, size_t size) {
    const binder_host::LastLookup& last = binder_host::tlLastLookup;
    if (last.status == STATUS_PERMISSION_DENIED && reason != nullptr && size > last.reason.size()) {
        std::memcpy(reason, last.reason.c_str(), last.reason.size() + 1);
    }
    return last.status;
}

int AHost_getServiceSocketPath(const char* instance, char* buffer, size_t size) {
    binder_host::RegistryDir dir;
    std::string path;
    if (!binder_host::validInstance(instance) || !binder_host::registryDirectory(&dir) ||
        !binder_host::pathFor(dir.real, instance, ".sock", &path)) {
        return -1;
    }
    if (buffer != nullptr && size > path.size()) std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<int>(path.size());
}

AIBinder* AHost_waitForServiceFor(const char* instance, int32_t milliseconds) {
    if (binder_host::enterCall(__func__, nullptr)) return nullptr;
    if (!binder_host::validInstance(instance)) return nullptr;
    return toHandle(binder_host::waitFor(instance, milliseconds > 0 ? milliseconds : 0));
}

int AHost_getRegistryDirectory(char* buffer, size_t size, AHostRegistrySource* source) {
    const std::string dir = binder_host::defaultDirectory(source);
    if (buffer != nullptr && size > dir.size()) std::memcpy(buffer, dir.c_str(), dir.size() + 1);
    return static_cast<int>(dir.size());
}

AHostServiceState AHost_getServiceState(const char* instance) {
    if (!binder_host::validInstance(instance)) return AHOST_SERVICE_ABSENT;
    return binder_host::serviceState(instance);
}

int AHost_listServices(AHost_onService onService, void* cookie) {
    if (onService == nullptr) return -1;
    return binder_host::listServices(onService, nullptr, cookie);
}

int AHost_listServiceEntries(AHost_onServiceEntry onService, void* cookie) {
    if (onService == nullptr) return -1;
    return binder_host::listServices(nullptr, onService, cookie);
}

int AHost_connectRaw(const char* socketPath) {
    if (socketPath == nullptr || std::strlen(socketPath) >= sizeof(sockaddr_un{}.sun_path)) {
        return -1;
    }
    return binder_host::connectTo(socketPath).release();
}

}  // extern "C"
