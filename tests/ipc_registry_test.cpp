// The service registry's rules: instance names to files, refused
// directories, private sockets, one live registration per name, stale
// sockets replaced, waitForService and getService, and the transaction trace.

#include "support/ipc_process.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using ipc_process::Child;
using ipc_process::TempDir;

// The tests that run a separate service process register under this name; those that register a
// binder in this process use short names such as "local" instead.
const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";

// What the class's create callback returns becomes the binder's user data. The tests create their
// binders with a null argument, so the data stays null and forget has nothing to free.
void* keep(void* a) { return a; }
void forget(void*) {}
// The tests that use this class look at a binder's identity, its reference count and the result of
// registering it, so no transaction code needs handling here.
binder_status_t refuse(AIBinder*, transaction_code_t, const AParcel*, AParcel*) {
    return STATUS_UNKNOWN_TRANSACTION;
}
AIBinder_Class* plainClass() {
    // The function-local static defines the class once, on the first call, and every later binder
    // in this process shares it.
    static AIBinder_Class* clazz = AIBinder_Class_define("zelnfc.test.IPlain", keep, forget, refuse);
    return clazz;
}

// The children's stderr logs can lie in the same directory as the sockets, so any name containing
// ".err" is left out. What remains is what registration left there. A directory that cannot be
// opened gives an empty set.
std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name.find(".err") == std::string::npos) {
                names.insert(name);
            }
        }
        closedir(d);
    }
    return names;
}

// Each test has its own temporary directory, named to the library through the environment. The
// started services are not told the directory on their command line, so the variable must be set
// before a child starts. Children are locals of the test bodies and are therefore destroyed before
// dir_.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { useDirectory(dir_.path()); }
    // The variable belongs to the whole process, so it is cleared before the next test sets its
    // own.
    void TearDown() override { unsetenv("ZELNFC_REGISTRY_DIR"); }
    static void useDirectory(const std::string& dir) {
        setenv("ZELNFC_REGISTRY_DIR", dir.c_str(), 1);
    }
    // Reading "ready" blocks until the service says it has registered, so a caller may look it up
    // straight afterwards. The log goes under dir_ even when the test has pointed the registry
    // elsewhere. A failing ASSERT returns from this helper, not from the test that called it.
    void startService(Child& child, const std::string& instance, const std::string& log) {
        ASSERT_TRUE(child.start({ZELNFC_IPC_SERVICE_PATH, "serve", instance}, dir_.path() + "/" + log));
        ASSERT_EQ(child.readLine(), "ready") << child.stderrText();
    }
    TempDir dir_;
};

TEST_F(RegistryTest, InstanceNamesMapToDistinctFilesInsideTheDirectory) {
    // The names are chosen to collide under careless mappings: "a/b" and "a%2Fb" would meet if the
    // slash were escaped but the percent sign were not, and "a.b" and "a_b" if dots became
    // underscores. The dots, the slash and "../escape" would leave the directory if used as they
    // stand.
    const char* names[] = {"a/b", "a%2Fb", "a.b", "a_b", ".", "..", "../escape", "x y",
                           "\xc3\xbcml", "/", "A-Z_09"};
    std::set<std::string> seen;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        char path[256];
        const int length = AHost_getServiceSocketPath(name, path, sizeof path);
        ASSERT_GT(length, 0);
        // The returned length does not count the terminating null, so it is exactly the number of
        // characters to copy.
        const std::string p(path, static_cast<size_t>(length));
        const std::string prefix = dir_.path() + "/";
        ASSERT_EQ(p.compare(0, prefix.size(), prefix), 0);
        const std::string file = p.substr(prefix.size());
        // With the directory prefix cut off, a remaining slash would mean a subdirectory, or a way
        // out of the directory.
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.substr(file.size() - 5), ".sock");
        // A bare ".sock" would mean that the instance name had vanished from the file name, as it
        // might for "." or "/".
        EXPECT_NE(file, ".sock");
        // insert reports false in second when the file name is already in the set, which means
        // that two instance names share one socket.
        EXPECT_TRUE(seen.insert(file).second) << "shared with another name: " << file;
    }
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath("A-Z_09", path, sizeof path), 0);
    // Letters, digits, '-' and '_' pass into the file name unchanged.
    EXPECT_EQ(std::string(path), dir_.path() + "/A-Z_09.sock");
}

TEST_F(RegistryTest, RefusedDirectoriesFailRegistrationAndLookups) {
    const std::string good = dir_.path() + "/good";
    ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
    // The link leads to a directory that is acceptable in itself, so being a link is the one
    // reason left to refuse it.
    const std::string link = dir_.path() + "/link";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    const std::string groupWritable = dir_.path() + "/group";
    ASSERT_EQ(mkdir(groupWritable.c_str(), 0700), 0);
    // mkdir's mode is reduced by the umask: under 022, asking for 0770 would give 0750, which the
    // group cannot write. chmod sets the bits exactly.
    ASSERT_EQ(chmod(groupWritable.c_str(), 0770), 0);
    const std::string otherWritable = dir_.path() + "/other";
    ASSERT_EQ(mkdir(otherWritable.c_str(), 0700), 0);
    ASSERT_EQ(chmod(otherWritable.c_str(), 0703), 0);
    const std::string foreign = dir_.path() + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    // Giving a directory to another user needs the privilege to change owners, so the test stops
    // here when run without it.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    const std::string file = dir_.path() + "/file";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    struct Case {
        const char* name;
        std::string dir;
        // A piece of the message that must appear on stderr, so that each directory is refused for
        // its own fault and not for some other one.
        const char* why;
    };
    const Case cases[] = {
        {"symbolic link", link, "symbolic link"},
        {"writable by group", groupWritable, "writable by group or others"},
        {"writable by others", otherWritable, "writable by group or others"},
        {"another owner", foreign, "not owned by this user"},
        {"not a directory", file, "not a directory"},
    };
    // One binder serves all the cases, so a reference kept by any failed registration would still
    // show in the count at the end.
    AIBinder* binder = AIBinder_new(plainClass(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useDirectory(c.dir);
        testing::internal::CaptureStderr();
        const binder_exception_t added = AServiceManager_addService(binder, "refused");
        AIBinder* found = AServiceManager_checkService("refused");
        AIBinder* waited = AServiceManager_waitForService("refused");
        AIBinder* got = AServiceManager_getService("refused");
        // Refused at once, not after the minute it may wait.
        AIBinder* bounded = AHost_waitForServiceFor("refused", 60000);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(added, EX_NONE);
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(waited, nullptr);
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(bounded, nullptr);
        // A line of the library's, which begins as the tools' lines do.
        EXPECT_EQ(err.rfind("zelnfc: refused the registry directory " + c.dir, 0), 0u) << err;
        // The captured text covers all five calls above; the reason may stand anywhere in it,
        // while the refusal itself must open it.
        EXPECT_NE(err.find(c.why), std::string::npos) << err;
        // The state and the listing say so without a message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(AHost_getServiceState("refused"), AHOST_SERVICE_DIRECTORY_REFUSED);
        // A refused directory gives -1, which a caller can tell from the 0 of a directory with no
        // services.
        EXPECT_EQ(AHost_listServices([](const char*, const char*, bool, void*) {}, nullptr), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Only the reference from AIBinder_new is left: the five failed registrations kept none.
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 1);
    AIBinder_decStrong(binder);
    // Nothing was created through the symbolic link either.
    EXPECT_TRUE(filesIn(good).empty());
}

TEST_F(RegistryTest, MissingDirectoryIsCreatedPrivateAndSocketsArePrivate) {
    const std::string fresh = dir_.path() + "/fresh";
    // The directory does not exist yet, and this test never makes it: the service has to, when it
    // registers.
    useDirectory(fresh);
    Child service;
    startService(service, kInstance, "service.err");
    struct stat st;
    // lstat does not follow links, so a link put in place of the directory or the socket would
    // fail the type checks.
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing half-made is left behind.
    for (const std::string& name : filesIn(fresh)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(RegistryTest, SocketPathTooLongIsAnErrorNotACutPath) {
    // A Unix socket address on Linux holds 108 bytes of path, so 120 characters overflow it before
    // the directory and ".sock" are even added.
    const std::string instance(120, 'n');
    AIBinder* binder = AIBinder_new(plainClass(), nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(AServiceManager_addService(binder, instance.c_str()), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AServiceManager_checkService(instance.c_str()), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
    // No buffer is passed here, so the -1 speaks of the path itself and not of a buffer that is
    // too small.
    EXPECT_EQ(AHost_getServiceSocketPath(instance.c_str(), nullptr, 0), -1);
    // The refusal comes without leaving any file behind under the long name.
    EXPECT_TRUE(filesIn(dir_.path()).empty());
    AIBinder_decStrong(binder);
}

TEST_F(RegistryTest, SecondLiveRegistrationFailsAndAStaleSocketIsReplaced) {
    Child first;
    startService(first, kInstance, "first.err");
    Child second;
    // This one is started directly, not through startService, because it is expected to exit with
    // status 2 and never to say "ready".
    ASSERT_TRUE(second.start({ZELNFC_IPC_SERVICE_PATH, "serve", kInstance}, dir_.path() + "/second.err"));
    EXPECT_EQ(second.wait(), 2);
    EXPECT_NE(second.stderrText().find("already registered by a live service"), std::string::npos)
            << second.stderrText();

    // Killing the service leaves it no chance to remove its socket file, which is how a stale
    // socket comes about.
    first.kill();
    // Its socket is left behind, and nobody answers there.
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath(kInstance.c_str(), path, sizeof path), 0);
    struct stat st;
    // The file is still there, so the null from the lookup below means that nobody answers, not
    // that the name is unknown.
    EXPECT_EQ(lstat(path, &st), 0);
    EXPECT_EQ(AServiceManager_checkService(kInstance.c_str()), nullptr);

    // Without ZELNFC_TRACE, nothing is traced.
    EXPECT_EQ(first.stderrText().find("zelnfc-trace"), std::string::npos) << first.stderrText();

    Child third;
    startService(third, kInstance, "third.err");
    // The lookup hands over a reference, which SpAIBinder takes and releases at the end of the
    // test.
    ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
}

TEST_F(RegistryTest, InThisProcessALookupGivesTheLocalBinderAndANameIsTakenOnce) {
    // The registration lasts as long as the process, as on a device.
    AIBinder* binder = AIBinder_new(plainClass(), nullptr);
    ASSERT_EQ(AServiceManager_addService(binder, "local"), EX_NONE);
    EXPECT_EQ(AIBinder_debugGetRefCount(binder), 3);  // ours, the registry's, the listener's
    testing::internal::CaptureStderr();
    // Even the same binder under the same name is turned down; registering again is not treated as
    // a repeat that succeeds.
    EXPECT_EQ(AServiceManager_addService(binder, "local"), EX_ILLEGAL_STATE);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("already registered"), std::string::npos) << err;
    AIBinder* found = AServiceManager_checkService("local");
    // The very same pointer comes back, not a proxy that would go through the socket. The lookup
    // still adds a reference, which the next line gives back.
    EXPECT_EQ(found, binder);
    AIBinder_decStrong(found);
    AIBinder* waited = AServiceManager_waitForService("local");
    EXPECT_EQ(waited, binder);
    AIBinder_decStrong(waited);
    // Another process reaches it through the socket, served by this
    // process's thread pool.
    ABinderProcess_startThreadPool();
    char path[256];
    ASSERT_GT(AHost_getServiceSocketPath("local", path, sizeof path), 0);
    Child peer;
    // The peer is given the socket's path, not the instance name, so it connects without looking
    // the name up.
    ASSERT_TRUE(peer.start({ZELNFC_IPC_SERVICE_PATH, "connect", path}, dir_.path() + "/peer.err"));
    EXPECT_EQ(peer.wait(), 0) << peer.stderrText();
    // This drops the test's own reference. The registry's and the listener's remain, so the binder
    // outlives the test.
    AIBinder_decStrong(binder);
}

TEST_F(RegistryTest, WaitForServiceReturnsOnceTheServiceIsRegistered) {
    AIBinder* found = nullptr;
    std::chrono::steady_clock::time_point returned;
    // The waiter may begin before or after the service registers, and the test holds either way.
    // found and returned are written in that thread and read here only after join, which orders
    // the accesses.
    std::thread waiter([&] {
        found = AServiceManager_waitForService(kInstance.c_str());
        returned = std::chrono::steady_clock::now();
    });
    Child service;
    startService(service, kInstance, "service.err");
    const auto ready = std::chrono::steady_clock::now();
    waiter.join();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(AIBinder_ping(found), STATUS_OK);
    AIBinder_decStrong(found);
    // A figure for the record, not a check: how long after the service said
    // it was ready the waiting client had its binder.
    const auto lag = std::chrono::duration_cast<std::chrono::microseconds>(returned - ready);
    // The lag can be negative: the waiter may have its binder before this thread has read the
    // "ready" line.
    RecordProperty("waitForServiceLagMicroseconds", std::to_string(lag.count()));
}

// The threads of this process, from /proc.
size_t threadCount() {
    // Each numeric entry is one thread; the comparison adds 1 for it and 0 for "." and "..". The
    // result is 0 when /proc cannot be read, which the caller checks for.
    size_t count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

TEST_F(RegistryTest, BoundedWaitGivesTheServiceOrNullAndLeavesNoThread) {
    // The count is compared with this starting value, not with 1, because an earlier test in the
    // same process may have started pool threads that stay.
    const size_t threads = threadCount();
    ASSERT_GT(threads, 0u);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AHost_waitForServiceFor("zelnfc.test.absent/default", 300), nullptr);
    // Only the lower bound is checked, so a slow machine cannot fail the test. The clock was read
    // before the call and so covers the whole wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // A zero or negative time and a null name are accepted and give null, without a crash or an
    // endless wait.
    EXPECT_EQ(AHost_waitForServiceFor("zelnfc.test.absent/default", 0), nullptr);
    EXPECT_EQ(AHost_waitForServiceFor("zelnfc.test.absent/default", -5), nullptr);
    EXPECT_EQ(AHost_waitForServiceFor(nullptr, 10), nullptr);
    EXPECT_EQ(threadCount(), threads);

    // A service that registers during the wait ends it with its binder.
    AIBinder* found = nullptr;
    std::thread waiter([&] { found = AHost_waitForServiceFor(kInstance.c_str(), 60000); });
    Child service;
    startService(service, kInstance, "service.err");
    waiter.join();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(AIBinder_ping(found), STATUS_OK);
    AIBinder_decStrong(found);
}

TEST_F(RegistryTest, ListAndStateTellLiveFromStaleByConnectingNotByTheLock) {
    // The strings are copied out of the callback, so the later checks do not depend on how long
    // its pointers last.
    struct Listed {
        std::string instance;
        std::string path;
        bool live;
    };
    // A lambda without captures converts to the C callback type, so the vector travels through the
    // cookie. The returned count must match the number of callbacks made.
    auto list = [] {
        std::vector<Listed> listed;
        const int count = AHost_listServices(
                [](const char* instance, const char* path, bool live, void* cookie) {
                    static_cast<std::vector<Listed>*>(cookie)->push_back({instance, path, live});
                },
                &listed);
        EXPECT_EQ(count, static_cast<int>(listed.size()));
        return listed;
    };
    EXPECT_TRUE(list().empty());
    // The service started first has the name that sorts last, so a listing in order of
    // registration would fail the order check. The slash and the space also have to come back from
    // the file names intact.
    const std::string names[] = {"b/live service", "a/killed"};
    std::string paths[2];
    for (int i = 0; i < 2; ++i) {
        char path[256];
        ASSERT_GT(AHost_getServiceSocketPath(names[i].c_str(), path, sizeof path), 0);
        paths[i] = path;
    }
    Child live;
    startService(live, names[0], "live.err");
    {
        Child killed;
        startService(killed, names[1], "killed.err");
        killed.kill();
    }
    // Something holds the killed service's lock, as a service registering
    // under that name right now would: the socket is stale all the same.
    const std::string lockPath = paths[1].substr(0, paths[1].size() - 5) + ".lock";
    // There is no O_CREAT: the lock file must have been left by the killed service. Its path is
    // the socket's with the five characters of ".sock" replaced by ".lock".
    const int lock = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    // The kernel released the dead service's lock, so this succeeds at once; LOCK_NB turns an
    // unexpected holder into a failure instead of a hang.
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(AHost_getServiceState(names[0].c_str()), AHOST_SERVICE_LIVE);
    EXPECT_EQ(AHost_getServiceState(names[1].c_str()), AHOST_SERVICE_STALE);
    EXPECT_EQ(AHost_getServiceState("c/never"), AHOST_SERVICE_ABSENT);
    EXPECT_EQ(AHost_getServiceState(""), AHOST_SERVICE_ABSENT);
    // The test service registers an echo binder beside each: two of each.
    const std::vector<Listed> listed = list();
    ASSERT_EQ(listed.size(), 4u);
    for (size_t i = 1; i < listed.size(); ++i) {
        // The strict comparison also rules out the same name being listed twice.
        EXPECT_LT(listed[i - 1].instance, listed[i].instance) << "in the order of the names";
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        auto entry = std::find_if(listed.begin(), listed.end(),
                                  [&](const Listed& l) { return l.instance == names[i]; });
        ASSERT_NE(entry, listed.end());
        EXPECT_EQ(entry->path, paths[i]);
        EXPECT_EQ(entry->live, i == 0);
    }

    // The same with the serving process: a live service's pid, uid and name
    // from its socket's credentials, nothing for a stale socket.
    struct Entry {
        std::string instance;
        bool live;
        // The signed types leave room for -1, meaning no process. A uid is an unsigned 32-bit
        // number on Linux, so 64 bits hold every uid as well as -1.
        int32_t pid;
        int64_t uid;
        std::string processName;
    };
    std::vector<Entry> entries;
    const int entryCount = AHost_listServiceEntries(
            [](const AHostServiceEntry* e, void* cookie) {
                static_cast<std::vector<Entry>*>(cookie)->push_back(
                        {e->instance, e->live, e->pid, e->uid, e->processName});
            },
            &entries);
    ASSERT_EQ(entryCount, 4);
    ASSERT_EQ(entries.size(), 4u);
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.instance);
        // This matches by prefix, because the echo binder registered beside the service is
        // expected to carry the service's name at the start of its own.
        const bool ofTheLive = e.instance.rfind(names[0], 0) == 0;
        EXPECT_EQ(e.live, ofTheLive);
        if (ofTheLive) {
            EXPECT_EQ(e.pid, static_cast<int32_t>(live.pid()));
            EXPECT_EQ(e.uid, static_cast<int64_t>(getuid()));
            // Its name as the kernel keeps it (an emulator's under qemu).
            std::ifstream comm("/proc/" + std::to_string(live.pid()) + "/comm");
            std::string name;
            std::getline(comm, name);
            // If the comm file could not be read, name would be empty too, and two empty strings
            // would pass the comparison below.
            EXPECT_FALSE(e.processName.empty());
            EXPECT_EQ(e.processName, name);
        } else {
            EXPECT_EQ(e.pid, -1);
            EXPECT_EQ(e.uid, -1);
            EXPECT_EQ(e.processName, "");
        }
    }
    EXPECT_EQ(AHost_listServiceEntries(nullptr, nullptr), -1);
    // Closing the descriptor releases the lock, which had to be held through all the state and
    // listing checks above.
    close(lock);

    // Testing liveness disturbed nothing: the live service still answers.
    ndk::SpAIBinder binder(AServiceManager_checkService(names[0].c_str()));
    ASSERT_NE(binder.get(), nullptr);
    EXPECT_EQ(AIBinder_ping(binder.get()), STATUS_OK);
    // The connections made to test liveness must not have caused the service to log a line of its
    // own.
    EXPECT_EQ(live.stderrText().find("zelnfc:"), std::string::npos) << live.stderrText();

    // The directory and the setting that chose it.
    AHostRegistrySource source = AHOST_REGISTRY_FROM_UID;
    char dir[256];
    // source starts at a different value from the one expected, so a call that left it unset would
    // be noticed. The returned length leaves out the terminating null.
    ASSERT_EQ(AHost_getRegistryDirectory(dir, sizeof dir, &source),
              static_cast<int>(dir_.path().size()));
    EXPECT_EQ(dir, dir_.path());
    EXPECT_EQ(source, AHOST_REGISTRY_FROM_ZELNFC_REGISTRY_DIR);
}

TEST_F(RegistryTest, RegistryDirectoryFallsBackToXdgRuntimeDirThenTheUid) {
    struct Case {
        const char* name;
        // Null here means that the variable is unset, and "" that it is set but empty; the cases
        // expect both to fall through to the next source.
        const char* registry;
        const char* runtime;
        std::string expected;
        AHostRegistrySource source;
    };
    const Case cases[] = {
            {"ZELNFC_REGISTRY_DIR", "/r/zel", "/run/x", "/r/zel", AHOST_REGISTRY_FROM_ZELNFC_REGISTRY_DIR},
            {"empty: XDG_RUNTIME_DIR", "", "/run/x", "/run/x/zelnfc", AHOST_REGISTRY_FROM_XDG_RUNTIME_DIR},
            {"unset: XDG_RUNTIME_DIR", nullptr, "/run/x", "/run/x/zelnfc",
             AHOST_REGISTRY_FROM_XDG_RUNTIME_DIR},
            {"neither", nullptr, nullptr, "/tmp/zelnfc-" + std::to_string(geteuid()),
             AHOST_REGISTRY_FROM_UID},
    };
    const char* saved = getenv("XDG_RUNTIME_DIR");
    // The text is copied because changing the environment may invalidate the pointer from getenv;
    // after the loop, saved is only compared with null.
    const std::string savedRuntime = saved != nullptr ? saved : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.registry != nullptr) {
            setenv("ZELNFC_REGISTRY_DIR", c.registry, 1);
        } else {
            unsetenv("ZELNFC_REGISTRY_DIR");
        }
        if (c.runtime != nullptr) {
            setenv("XDG_RUNTIME_DIR", c.runtime, 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        AHostRegistrySource source = AHOST_REGISTRY_FROM_UID;
        // The first call passes no buffer and learns the length: 13 for "/run/x/zelnfc". The
        // second offers 14 bytes, and the null it writes falls on the string's own terminator.
        const int length = AHost_getRegistryDirectory(nullptr, 0, &source);
        std::string dir(static_cast<size_t>(length), '\0');
        ASSERT_EQ(AHost_getRegistryDirectory(dir.data(), dir.size() + 1, nullptr), length);
        EXPECT_EQ(dir, c.expected);
        EXPECT_EQ(source, c.source);
    }
    // A variable that was unset is unset again, not left empty, so later tests and their children
    // see the environment as it was.
    if (saved != nullptr) {
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(RegistryTest, GetServiceWaitsForARegistrationButNotForever) {
    AIBinder* found = nullptr;
    std::thread waiter([&] { found = AServiceManager_getService(kInstance.c_str()); });
    Child service;
    startService(service, kInstance, "service.err");
    waiter.join();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(AIBinder_ping(found), STATUS_OK);
    AIBinder_decStrong(found);

    // Nobody registers this one: null after the few seconds it waits.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AServiceManager_getService("zelnfc.test.absent/default"), nullptr);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited before giving up; the upper one is loose,
    // to allow for slow runs.
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(60));
}

TEST_F(RegistryTest, TraceShowsEachTransactionOnBothSides) {
    // Both children take the setting from the environment when they start, so it must be set
    // before the first start and may be removed after the second.
    setenv("ZELNFC_TRACE", "1", 1);
    Child service;
    startService(service, kInstance, "service.err");
    Child holder;
    ASSERT_TRUE(holder.start({ZELNFC_IPC_SERVICE_PATH, "hold", kInstance}, dir_.path() + "/hold.err"));
    unsetenv("ZELNFC_TRACE");
    // The holder says "holding" once it has its binder, so the transaction is over before either
    // log is read.
    ASSERT_EQ(holder.readLine(), "holding") << holder.stderrText();
    // The client's log must show the call going out, and the service's the same call coming in,
    // each under its own pid.
    const std::string out = holder.stderrText();
    const std::string in = service.stderrText();
    // kMake is code 4 of the echo class.
    EXPECT_NE(out.find("zelnfc-trace: pid " + std::to_string(holder.pid()) +
                       " out zelnfc.test.IEcho code 4 flags 0x0 request "),
              std::string::npos)
            << out;
    EXPECT_NE(out.find("status 0 (STATUS_OK)"), std::string::npos) << out;
    EXPECT_NE(in.find("zelnfc-trace: pid " + std::to_string(service.pid()) +
                      " in zelnfc.test.IEcho code 4 "),
              std::string::npos)
            << in;
}

}  // namespace
