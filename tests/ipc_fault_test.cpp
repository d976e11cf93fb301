// The socket transport failing at each point of a call, across processes.
//
// For every method of IZelNfc, a ping and a dump, and calls of the echo
// binder that carry binders both ways, nest a call back into the client or go
// one way, over a fresh session to ipc_test_service, the Nth socket send
// (whole or cut in half) or receive of one side fails (AHOST_FAULT_SOCKET_* in
// binder_host.h), for N = 1, 2, … until the call no longer reaches the fault.
// The service's fault is armed by its --fail option and counts from its
// start, the client's by AHost_failCall before the session is opened: both
// walks begin with the hello that opens the session and go on through the
// call and the traffic it sets off.
//
// Every run must end with the service's own answer or with
// STATUS_DEAD_OBJECT and the out-parameter untouched (a session that fails to
// open gives no binder at all), never a crash or a hang. A fault that fired
// ends the session for good: its death is told once and a second call fails
// the same way. Then the client's live counts and open descriptors, and the
// service's open descriptors and binder records, are back where they were,
// and the service answers a fresh client.
//
// Last, a frame cut off by a close, and a socket failing under many callers
// of one session at once.

#include "support/ipc_echo.h"
#include "support/ipc_process.h"
#include "support/live_counts.h"
#include "support/preset_out.h"
#include "support/watchdog.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <binder_host/binder_host.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Built twice. The socket path's walk (and every other test here) keeps this
// process and the services it starts (which inherit the setting) to the
// socket path; with ZELNFC_FAULT_WALK_SHARED_MEMORY the program walks the
// shared-memory path's faults instead, on the path both sides take by
// default.
#ifndef ZELNFC_FAULT_WALK_SHARED_MEMORY
[[maybe_unused]] const bool kOnTheSocketPath = [] {
    setenv("ZELNFC_TRANSPORT", "socket", 1);
    return true;
}();
#endif


using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;
using aidl::vendor::tavik::hardware::zelnfc::ZelNfcHalEseState;
using ipc_echo::clientClass;
using ipc_process::Child;
using ipc_process::eventually;
using ipc_process::kHangGuardMs;
using ipc_process::openDescriptors;
using ipc_process::TempDir;
using preset_out::Kind;
using preset_out::Out;
using preset_out::untouched;

const std::string kInstance = std::string(IZelNfc::descriptor) + "/default";
const std::string kEchoInstance = kInstance + "/echo";

// A walk that goes on past this many points has lost its end.
constexpr uint32_t kMaxPoints = 32;

// Open descriptors of this process (pid 0) or of another one.
// How a call ended.
enum class Answer {
    Served,      // with the service's own answer
    DeadObject,  // with STATUS_DEAD_OBJECT and nothing written for the caller
    Wrong,       // any other way
};

// ---- IZelNfc, with what ipc_test_service answers ----------------------------------

bool okWithFlag(const ndk::ScopedAStatus& status, const Out& out, uint8_t flag) {
    return status.isOk() && out.flagStorage[0] == flag;
}

struct Method {
    const char* name;
    Kind kind;
    ndk::ScopedAStatus (*call)(IZelNfc& nfc, Out* out);
    // Whether this is the service's own answer.
    bool (*served)(const ndk::ScopedAStatus& status, const Out& out);
};

const Method kMethods[] = {
        // A parameter the service was never given: its own error, with the
        // out-parameter left alone.
        {"getVendorParam", Kind::Text,
         [](IZelNfc& nfc, Out* out) { return nfc.getVendorParam("absent", &out->text); },
         [](const ndk::ScopedAStatus& s, const Out& out) {
             return s.getExceptionCode() == EX_SERVICE_SPECIFIC &&
                    s.getServiceSpecificError() == 1 && untouched(Kind::Text, out);
         }},
        {"setVendorParam", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.setVendorParam("nfc.key", "v", out->flag()); },
         [](const ndk::ScopedAStatus& s, const Out& out) { return okWithFlag(s, out, 1); }},
        {"ioctl", Kind::Bytes,
         [](IZelNfc& nfc, Out* out) { return nfc.ioctl(1, {1, 2, 3}, &out->bytes); },
         [](const ndk::ScopedAStatus& s, const Out& out) {
             return s.isOk() && out.bytes == std::vector<uint8_t>{3, 2, 1};
         }},
        {"isJcopUpdateRequired", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.isJcopUpdateRequired(out->flag()); },
         [](const ndk::ScopedAStatus& s, const Out& out) { return okWithFlag(s, out, 1); }},
        {"isLsUpdateRequired", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.isLsUpdateRequired(out->flag()); },
         [](const ndk::ScopedAStatus& s, const Out& out) { return okWithFlag(s, out, 0); }},
        {"resetEse", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.resetEse(1, out->flag()); },
         [](const ndk::ScopedAStatus& s, const Out& out) { return okWithFlag(s, out, 1); }},
        {"setEseUpdateState", Kind::Flag,
         [](IZelNfc& nfc, Out* out) {
             return nfc.setEseUpdateState(ZelNfcHalEseState::UPDATE_FAILED, out->flag());
         },
         [](const ndk::ScopedAStatus& s, const Out& out) { return okWithFlag(s, out, 0); }},
        {"setZelTransitConfig", Kind::Flag,
         [](IZelNfc& nfc, Out* out) { return nfc.setZelTransitConfig("transit=on", out->flag()); },
         [](const ndk::ScopedAStatus& s, const Out& out) { return okWithFlag(s, out, 1); }},
        {"getInterfaceVersion", Kind::Number,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceVersion(&out->number); },
         [](const ndk::ScopedAStatus& s, const Out& out) {
             return s.isOk() && out.number == IZelNfc::version;
         }},
        {"getInterfaceHash", Kind::Text,
         [](IZelNfc& nfc, Out* out) { return nfc.getInterfaceHash(&out->text); },
         [](const ndk::ScopedAStatus& s, const Out& out) {
             return s.isOk() && out.text == IZelNfc::hash;
         }},
};

Answer callMethod(const Method& method, AIBinder* binder) {
    AIBinder_incStrong(binder);
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(ndk::SpAIBinder(binder));
    if (nfc == nullptr) return Answer::Wrong;
    Out out;
    const ndk::ScopedAStatus status = method.call(*nfc, &out);
    if (method.served(status, out)) return Answer::Served;
    const bool dead = status.getExceptionCode() == EX_TRANSACTION_FAILED &&
                      status.getStatus() == STATUS_DEAD_OBJECT && untouched(method.kind, out);
    if (!dead) {
        ADD_FAILURE() << method.name << " answered " << status.getDescription()
                      << (untouched(method.kind, out) ? "" : ", out-parameter written");
    }
    return dead ? Answer::DeadObject : Answer::Wrong;
}

// ---- The echo binder: binders in flight, a call nested in the call --------------

// The client's own binders: kAddOne answers n + 1.
AIBinder_Class* callbackClass() {
    static AIBinder_Class* clazz = AIBinder_Class_define(
            ipc_echo::kCallbackDescriptor, [](void* a) { return a; }, [](void*) {},
            [](AIBinder*, transaction_code_t code, const AParcel* in,
               AParcel* out) -> binder_status_t {
                if (code != ipc_echo::kAddOne) return STATUS_UNKNOWN_TRANSACTION;
                int32_t n = 0;
                const binder_status_t status = AParcel_readInt32(in, &n);
                return status == STATUS_OK ? AParcel_writeInt32(out, n + 1) : status;
            });
    return clazz;
}

// A transaction on the echo binder with `binder` (when given) and `value`
// (when >= 0) in the request; `served` judges a reply.
Answer callEcho(AIBinder* echo, transaction_code_t code, AIBinder* binder, int32_t value,
                const std::function<bool(const AParcel*)>& served, binder_flags_t flags = 0) {
    if (!AIBinder_associateClass(echo, clientClass())) return Answer::Wrong;
    ndk::ScopedAParcel in;
    binder_status_t status = AIBinder_prepareTransaction(echo, in.outParam());
    if (status == STATUS_OK && binder != nullptr) {
        status = AParcel_writeStrongBinder(in.get(), binder);
    }
    if (status == STATUS_OK && value >= 0) status = AParcel_writeInt32(in.get(), value);
    if (status != STATUS_OK) return Answer::Wrong;
    AParcel* request = in.release();
    ndk::ScopedAParcel reply;
    status = AIBinder_transact(echo, code, &request, reply.outParam(), flags);
    if (status == STATUS_OK) return served(reply.get()) ? Answer::Served : Answer::Wrong;
    if (status == STATUS_DEAD_OBJECT && reply.get() == nullptr) return Answer::DeadObject;
    ADD_FAILURE() << "echo call " << code << " answered " << status
                  << (reply.get() == nullptr ? "" : " with a reply");
    return Answer::Wrong;
}

ndk::SpAIBinder newCallback() { return ndk::SpAIBinder(AIBinder_new(callbackClass(), nullptr)); }

// Binders a call received, kept until the run has asked about its fault: their
// release would otherwise race with the question.
using Kept = std::vector<ndk::SpAIBinder>;

struct EchoCall {
    const char* name;
    Answer (*call)(AIBinder* echo, Kept* kept);
};

const EchoCall kEchoCalls[] = {
        // The service's new binder comes back in the reply.
        {"echo kMake",
         [](AIBinder* echo, Kept* kept) {
             return callEcho(echo, ipc_echo::kMake, nullptr, -1, [&](const AParcel* reply) {
                 ndk::SpAIBinder made;
                 const bool read = AParcel_readStrongBinder(reply, made.outParam()) == STATUS_OK &&
                                   made.get() != nullptr && AIBinder_isRemote(made.get());
                 kept->push_back(std::move(made));
                 return read;
             });
         }},
        // A binder of the client's goes out and comes back as itself.
        {"echo kEcho",
         [](AIBinder* echo, Kept*) {
             const ndk::SpAIBinder mine = newCallback();
             return callEcho(echo, ipc_echo::kEcho, mine.get(), -1, [&](const AParcel* reply) {
                 ndk::SpAIBinder back;
                 return AParcel_readStrongBinder(reply, back.outParam()) == STATUS_OK &&
                        back.get() == mine.get();
             });
         }},
        // The service calls the client's binder inside the call.
        {"echo kCallBack",
         [](AIBinder* echo, Kept*) {
             const ndk::SpAIBinder mine = newCallback();
             return callEcho(echo, ipc_echo::kCallBack, mine.get(), 41, [](const AParcel* reply) {
                 int32_t answer = 0;
                 return AParcel_readInt32(reply, &answer) == STATUS_OK && answer == 42;
             });
         }},
        // One way, naming the service's own binder: the client keeps its
        // reference to it until the service says it has taken it.
        {"echo kIsOwn one way",
         [](AIBinder* echo, Kept*) {
             const int32_t references = AIBinder_debugGetRefCount(echo);
             const Answer answer = callEcho(
                     echo, ipc_echo::kIsOwn, echo, -1, [](const AParcel*) { return true; },
                     FLAG_ONEWAY);
             // Then, or once the session is over, it lets go.
             if (!eventually([&] { return AIBinder_debugGetRefCount(echo) == references; })) {
                 ADD_FAILURE() << "the service's binder is still held for the one-way call";
                 return Answer::Wrong;
             }
             return answer;
         }},
};

// The binder's own transactions.
Answer judge(binder_status_t status, bool served, const char* what) {
    if (status == STATUS_OK && served) return Answer::Served;
    if (status == STATUS_DEAD_OBJECT) return Answer::DeadObject;
    ADD_FAILURE() << what << " answered " << status;
    return Answer::Wrong;
}

Answer ping(AIBinder* binder, Kept*) { return judge(AIBinder_ping(binder), true, "ping"); }

// The descriptor travels with the request; the service writes to it and
// closes its copy before it answers.
Answer dump(AIBinder* binder, Kept*) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return Answer::Wrong;
    const char* args[] = {"-a"};
    const binder_status_t status = AIBinder_dump(binder, pipeFds[1], args, 1);
    close(pipeFds[1]);
    std::string text;
    if (status == STATUS_OK) {
        char chunk[64];
        ssize_t n;
        while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    return judge(status, text == "dump: -a\n", "dump");
}

// Any call of the walk: one on the instance's binder.
struct Call {
    std::string name;
    std::string instance;
    std::function<Answer(AIBinder*, Kept*)> make;
};

std::vector<Call> allCalls() {
    std::vector<Call> calls;
    for (const Method& m : kMethods) {
        calls.push_back(
                Call{m.name, kInstance, [&m](AIBinder* b, Kept*) { return callMethod(m, b); }});
    }
    calls.push_back(Call{"ping", kInstance, ping});
    calls.push_back(Call{"dump", kInstance, dump});
    for (const EchoCall& e : kEchoCalls) calls.push_back(Call{e.name, kEchoInstance, e.call});
    return calls;
}

// The binder records alive in the service, asked over a session of its own;
// -1 when it does not answer.
int64_t serviceLiveBinders() {
    ndk::SpAIBinder echo(AServiceManager_checkService(kEchoInstance.c_str()));
    int64_t count = -1;
    if (echo.get() == nullptr) return count;
    (void)callEcho(echo.get(), ipc_echo::kLiveBinders, nullptr, -1, [&](const AParcel* reply) {
        return AParcel_readInt64(reply, &count) == STATUS_OK;
    });
    return count;
}

// ---- Fixture --------------------------------------------------------------------

enum class Side { Service, Client };

// What the client holds, to be back at after a run.
struct Held {
    int descriptors;
    AHostLiveCounts live;
};

Held held() { return Held{openDescriptors(), AHost_getLiveCounts()}; }

bool sameCounts(const AHostLiveCounts& a, const AHostLiveCounts& b) {
    return a.binders == b.binders && a.weaks == b.weaks && a.parcels == b.parcels &&
           a.statuses == b.statuses && a.connections == b.connections;
}

// A process's open descriptors (this one's by default), one a line with what
// each names.
std::string descriptorList(const std::string& process = "self") {
    std::string list;
    const std::string fds = "/proc/" + process + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) return list;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
        const std::string path = fds + "/" + entry->d_name;
        char target[256];
        const ssize_t n = readlink(path.c_str(), target, sizeof target);
        list += std::string("\n  ") + entry->d_name + " -> " +
                (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(dir);
    return list;
}

// What differs between two looks at what the client holds, for a failure.
std::string differences(const Held& before, const Held& now) {
    std::string text;
    const auto compare = [&](const char* what, int64_t was, int64_t is) {
        if (was != is) {
            text += std::string(" ") + what + " " + std::to_string(was) + " -> " +
                    std::to_string(is) + ";";
        }
    };
    compare("descriptors", before.descriptors, now.descriptors);
    compare("binders", before.live.binders, now.live.binders);
    compare("weaks", before.live.weaks, now.live.weaks);
    compare("parcels", before.live.parcels, now.live.parcels);
    compare("statuses", before.live.statuses, now.live.statuses);
    compare("connections", before.live.connections, now.live.connections);
    if (before.descriptors != now.descriptors) text += " open now:" + descriptorList();
    return text;
}

// Whether what the client holds comes back to `before`; *now is the last look.
// A session the client let go of ends on its I/O thread a moment later.
bool comesBackTo(const Held& before, Held* now) {
    return eventually([&] {
        *now = held();
        return now->descriptors == before.descriptors && sameCounts(now->live, before.live);
    });
}

// The service program, and what it holds with no session open.
struct Service {
    Child process;
    int idleDescriptors = -1;
};

// How one run went.
struct Outcome {
    bool reached = false;  // the fault fired
    bool opened = false;   // the session opened
    Answer answer = Answer::Wrong;
};

class CrossProcessFault : public LiveCountsTest {
protected:
    void SetUp() override {
        LiveCountsTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        setenv("ZELNFC_REGISTRY_DIR", dir_.path().c_str(), 1);
        // The platform opens its event loops (two epoll sets and an eventfd)
        // once, for good, when first used: before any descriptor is counted.
        (void)ABinderProcess_setThreadPoolMaxThreadCount(
                AHost_getSocketLimits().defaultMaxPoolThreads);
        const Held rest = held();
        {
            // What the service program holds at rest, from one with no fault.
            Service probe;
            ASSERT_NO_FATAL_FAILURE(startService(probe, ""));
            idleServiceBinders_ = serviceLiveBinders();
            ASSERT_GT(idleServiceBinders_, 0);
            ASSERT_NO_FATAL_FAILURE(stopService(probe));
        }
        // The ask's session must be gone before a run counts what the client
        // holds, or that count would include what the session still had open.
        Held now{};
        ASSERT_TRUE(comesBackTo(rest, &now)) << "the probe's leftovers:" << differences(rest, now);
    }
    void TearDown() override {
        AHost_clearFaults();
        unsetenv("ZELNFC_REGISTRY_DIR");
        LiveCountsTest::TearDown();
    }

    // Starts the service, with `fault` (FAULT:N) armed in it when not empty.
    void startService(Service& service, const std::string& fault) {
        std::vector<std::string> args = {ZELNFC_IPC_SERVICE_PATH, "serve", kInstance};
        if (!fault.empty()) args.insert(args.end(), {"--fail", fault});
        ASSERT_TRUE(service.process.start(args, dir_.path() + "/service.err"));
        ASSERT_EQ(service.process.readLine(), "ready") << service.process.stderrText();
        service.idleDescriptors = openDescriptors(service.process.pid());
    }

    // SIGTERM: the service leaves its pool and exits 0 (and, in a build with
    // the leak checker, with nothing leaked).
    static void stopService(Service& service) {
        ASSERT_EQ(kill(service.process.pid(), SIGTERM), 0);
        EXPECT_EQ(service.process.wait(), 0) << service.process.stderrText();
    }

    // Whether the fault armed in the service fired; disarms it.
    static bool serviceFaultFired(Service& service) {
        EXPECT_EQ(kill(service.process.pid(), SIGUSR1), 0);
        const std::string answer = service.process.readLine();
        EXPECT_TRUE(answer == "fired" || answer == "armed") << "the service answered: " << answer;
        return answer == "fired";
    }

    // Everything the run made is gone on both sides. Sessions end on each
    // process's I/O thread a moment after the last reference or the hang-up
    // (and a connection the client gave up on may be accepted after that).
    void expectBackTo(const Held& before, const Service& service) const {
        const pid_t pid = service.process.pid();
        const auto same = [&] {
            const Held now = held();
            return now.descriptors == before.descriptors && sameCounts(now.live, before.live) &&
                   openDescriptors(pid) == service.idleDescriptors;
        };
        if (!eventually(same)) {
            const Held now = held();
            EXPECT_EQ(now.descriptors, before.descriptors)
                    << "descriptors left open in the client:" << descriptorList();
            EXPECT_EQ(openDescriptors(pid), service.idleDescriptors)
                    << "descriptors left open in the service:"
                    << descriptorList(std::to_string(pid));
            EXPECT_EQ(now.live.binders, before.live.binders) << "binder records";
            EXPECT_EQ(now.live.weaks, before.live.weaks) << "weak references";
            EXPECT_EQ(now.live.parcels, before.live.parcels) << "parcels";
            EXPECT_EQ(now.live.statuses, before.live.statuses) << "status objects";
            EXPECT_EQ(now.live.connections, before.live.connections) << "connections";
            return;
        }
        // Each ask opens a session of its own and makes no binder in the service.
        int64_t binders = -1;
        EXPECT_TRUE(eventually([&] {
            binders = serviceLiveBinders();
            return binders == idleServiceBinders_;
        })) << "binder records left in the service: " << binders << " for " << idleServiceBinders_;
        Held now{};
        EXPECT_TRUE(comesBackTo(before, &now))
                << "the asking sessions' leftovers:" << differences(before, now);
    }

    // One call over a session of its own; `fired` tells, once the call has
    // returned, whether the fault fired (and disarms it).
    Outcome callOnce(const Call& call, const Service& service,
                     const std::function<bool()>& fired) const {
        const Held before = held();
        Outcome outcome;
        {
            ndk::SpAIBinder binder(AServiceManager_checkService(call.instance.c_str()));
            outcome.opened = binder.get() != nullptr;
            gDeaths = 0;
            ndk::ScopedAIBinder_DeathRecipient recipient(
                    AIBinder_DeathRecipient_new([](void*) { gDeaths++; }));
            Kept kept;
            if (outcome.opened) {
                EXPECT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), nullptr), STATUS_OK);
                outcome.answer = call.make(binder.get(), &kept);
                // The service releases the client's binders it was sent once
                // it has answered: the call's last traffic, awaited so that
                // each run walks it (or ends before it) alike.
                EXPECT_TRUE(eventually([&] {
                    return AHost_getLiveCounts().binders ==
                           before.live.binders + 1 + static_cast<int64_t>(kept.size());
                })) << "the client's binders are still held for the service";
            }
            outcome.reached = fired();
            // Even a fault that fired after the answer was on its way.
            if (outcome.opened && (outcome.reached || outcome.answer != Answer::Served)) {
                expectSessionOver(call, binder.get());
            }
        }
        expectBackTo(before, service);
        return outcome;
    }

    // After a fault fired: the session is over for good, and its death told
    // once.
    static void expectSessionOver(const Call& call, AIBinder* binder) {
        EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(binder) && gDeaths.load() > 0; }))
                << "the session outlived the fault, or its death went untold";
        Kept kept;
        EXPECT_EQ(call.make(binder, &kept), Answer::DeadObject) << "a second call";
        EXPECT_EQ(gDeaths.load(), 1) << "death told more than once";
    }

    // The service, whatever its sessions went through, answers a new one.
    void expectAnswers(const Call& call, const Service& service) const {
        const Held before = held();
        {
            ndk::SpAIBinder binder(AServiceManager_checkService(call.instance.c_str()));
            ASSERT_NE(binder.get(), nullptr) << "the service no longer takes sessions";
            Kept kept;
            EXPECT_EQ(call.make(binder.get(), &kept), Answer::Served);
        }
        expectBackTo(before, service);
    }

    static std::atomic<int> gDeaths;
    TempDir dir_;
    int64_t idleServiceBinders_ = -1;
};

std::atomic<int> CrossProcessFault::gDeaths{0};

// ---- The walk -------------------------------------------------------------------

struct Walk {
    const char* name;
    Side side;
    const char* fault;
};

#ifndef ZELNFC_FAULT_WALK_SHARED_MEMORY
const Walk kWalks[] = {
        {"ServiceSend", Side::Service, AHOST_FAULT_SOCKET_SEND},
        {"ServiceSendPartial", Side::Service, AHOST_FAULT_SOCKET_SEND_PARTIAL},
        {"ServiceReceive", Side::Service, AHOST_FAULT_SOCKET_RECEIVE},
        {"ClientSend", Side::Client, AHOST_FAULT_SOCKET_SEND},
        {"ClientSendPartial", Side::Client, AHOST_FAULT_SOCKET_SEND_PARTIAL},
        {"ClientReceive", Side::Client, AHOST_FAULT_SOCKET_RECEIVE},
};
#else
// Every frame a side publishes in a slot, each call's request, reply and
// callbacks, published in turn under a corrupt header.
const Walk kWalks[] = {
        {"ServiceSlotCorrupt", Side::Service, AHOST_FAULT_SHM_CORRUPT_HEADER},
        {"ClientSlotCorrupt", Side::Client, AHOST_FAULT_SHM_CORRUPT_HEADER},
};
#endif

void PrintTo(const Walk& walk, std::ostream* os) { *os << walk.name; }

class CrossProcessFaultWalk : public CrossProcessFault,
                              public ::testing::WithParamInterface<Walk> {};

TEST_P(CrossProcessFaultWalk, EveryFailureOfEveryCallEndsItCleanly) {
    const Walk& walk = GetParam();
    zelnfc_test::Watchdog watchdog(std::chrono::seconds(100), walk.name);
    // The client's faults leave one service to serve every run.
    Service shared;
    if (walk.side == Side::Client) {
        ASSERT_NO_FATAL_FAILURE(startService(shared, ""));
    }
    const std::vector<Call> calls = allCalls();
    int walked = 0;
    int inCalls = 0;
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        int points = 0;
        int callPoints = 0;
        for (uint32_t n = 1;; ++n) {
            ASSERT_LE(n, kMaxPoints) << "the call never stops reaching the fault";
            SCOPED_TRACE("N = " + std::to_string(n));
            Outcome outcome;
            if (walk.side == Side::Service) {
                Service service;
                ASSERT_NO_FATAL_FAILURE(
                        startService(service, std::string(walk.fault) + ":" + std::to_string(n)));
                outcome = callOnce(call, service, [&] { return serviceFaultFired(service); });
                if (outcome.reached) expectAnswers(call, service);
                stopService(service);
                // A socket that broke is no slow reader on the client's part.
                EXPECT_EQ(service.process.stderrText().find("does not take its replies"),
                          std::string::npos)
                        << service.process.stderrText();
            } else {
                AHost_failCall(walk.fault, n, STATUS_OK);
                outcome = callOnce(call, shared, [&] {
                    const bool fired = !AHost_isFaultArmed(walk.fault);
                    AHost_clearFaults();
                    return fired;
                });
                if (outcome.reached) expectAnswers(call, shared);
            }
            if (HasFatalFailure()) return;
            EXPECT_FALSE(outcome.opened && outcome.answer == Answer::Wrong);
            if (!outcome.reached) {
                // The end of the walk: nothing failed, so the call is whole.
                EXPECT_TRUE(outcome.opened && outcome.answer == Answer::Served)
                        << "failed with no fault fired";
                break;
            }
            ++points;
            callPoints += outcome.opened;
        }
        // The walk went past the session's opening into the call itself
        // (on the shared-memory path, but for a one-way call: its frame goes
        // on the socket, and nothing of it by a slot).
#ifdef ZELNFC_FAULT_WALK_SHARED_MEMORY
        if (call.name.find("one way") == std::string::npos) {
            EXPECT_GT(callPoints, 0);
        }
#else
        EXPECT_GT(callPoints, 0);
#endif
        walked += points;
        inCalls += callPoints;
    }
    if (walk.side == Side::Client) stopService(shared);
    RecordProperty("fault_points", walked);
    std::printf("%s: %d failure points walked over %zu calls (%d in the call, %d while the "
                "session opened)\n",
                walk.name, walked, calls.size(), inCalls, walked - inCalls);
}

INSTANTIATE_TEST_SUITE_P(EachSideAndFault, CrossProcessFaultWalk, ::testing::ValuesIn(kWalks),
                         [](const ::testing::TestParamInfo<Walk>& each) {
                             return std::string(each.param.name);
                         });

// ---- A frame cut off ------------------------------------------------------------

// A peer whose socket closes after half a frame: the other side's reader sees
// the frame begin and the stream end inside it. The caller waits for its
// reply with no deadline, so only that close can end its call; a hang is
// caught by the watchdog. Sizes: within the receive buffer, and larger, so
// that the cut falls in the part read straight into the parcel.
TEST_F(CrossProcessFault, AFrameCutOffByACloseEndsTheCallWithDeadObject) {
    zelnfc_test::Watchdog watchdog(std::chrono::seconds(100), "frame cut off");
    struct Case {
        const char* name;
        Side side;
        int64_t command;  // 3: a reply of int32(data) bytes; 5: the data echoed
        std::vector<uint8_t> data;
    };
    const auto sizeOf = [](int32_t size) {
        std::vector<uint8_t> data(4);
        std::memcpy(data.data(), &size, 4);
        return data;
    };
    const Case cases[] = {
            {"the service's small reply", Side::Service, 3, sizeOf(16)},
            {"the service's large reply", Side::Service, 3, sizeOf(256 * 1024)},
            {"the client's large request", Side::Client, 5, std::vector<uint8_t>(256 * 1024, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        // The service's first send is its hello's reply, the second the
        // call's reply. The client's first call opens a channel first.
        ASSERT_NO_FATAL_FAILURE(startService(
                service, c.side == Side::Service ? AHOST_FAULT_SOCKET_SEND_PARTIAL ":2" : ""));
        const Held before = held();
        {
            std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(
                    ndk::SpAIBinder(AServiceManager_checkService(kInstance.c_str())));
            ASSERT_NE(nfc, nullptr);
            if (c.side == Side::Client) {
                AHost_failCall(AHOST_FAULT_SOCKET_SEND_PARTIAL, 2, STATUS_OK);
            }
            std::vector<uint8_t> out(2, 0xca);
            const ndk::ScopedAStatus status = nfc->ioctl(c.command, c.data, &out);
            if (c.side == Side::Service) {
                EXPECT_TRUE(serviceFaultFired(service));
            } else {
                EXPECT_FALSE(AHost_isFaultArmed(AHOST_FAULT_SOCKET_SEND_PARTIAL));
                AHost_clearFaults();
            }
            EXPECT_EQ(status.getStatus(), STATUS_DEAD_OBJECT) << status.getDescription();
            EXPECT_EQ(out, std::vector<uint8_t>(2, 0xca));
            EXPECT_FALSE(AIBinder_isAlive(nfc->asBinder().get()));
        }
        expectBackTo(before, service);
        expectAnswers(allCalls()[2], service);
        stopService(service);
    }
}

}  // namespace

// ---- Faults among concurrent calls --------------------------------------------------

class ConcurrencyCrossProcessFault : public CrossProcessFault {};

// Threads calling over one session when its socket fails under one of them:
// every call before answers right, every call after fails with
// STATUS_DEAD_OBJECT, none hangs, and nothing of the session is left.
TEST_F(ConcurrencyCrossProcessFault, ASocketFailingUnderManyCallersEndsEveryCallCleanly) {
    zelnfc_test::Watchdog watchdog(std::chrono::seconds(100), "socket failing under callers");
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    struct Case {
        Side side;
        const char* fault;
        uint32_t nth;  // well inside the calls' traffic
    };
    const Case cases[] = {
            {Side::Service, AHOST_FAULT_SOCKET_RECEIVE, 120},
            {Side::Service, AHOST_FAULT_SOCKET_SEND, 120},
            {Side::Client, AHOST_FAULT_SOCKET_RECEIVE, 120},
            {Side::Client, AHOST_FAULT_SOCKET_SEND_PARTIAL, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.side == Side::Service ? "service " : "client ") + c.fault);
        Service service;
        ASSERT_NO_FATAL_FAILURE(startService(
                service, c.side == Side::Service ? c.fault + (":" + std::to_string(c.nth)) : ""));
        const Held before = held();
        {
            ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
            std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
            ASSERT_NE(nfc, nullptr);
            gDeaths = 0;
            ndk::ScopedAIBinder_DeathRecipient recipient(
                    AIBinder_DeathRecipient_new([](void*) { gDeaths++; }));
            ASSERT_EQ(AIBinder_linkToDeath(binder.get(), recipient.get(), nullptr), STATUS_OK);
            if (c.side == Side::Client) AHost_failCall(c.fault, c.nth, STATUS_OK);
            std::atomic<int> wrong{0};
            std::atomic<int> answered{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    bool dead = false;
                    for (int i = 0; i < kRounds; ++i) {
                        const std::vector<uint8_t> data = {static_cast<uint8_t>(t),
                                                           static_cast<uint8_t>(i)};
                        std::vector<uint8_t> out(2, 0xca);
                        const ndk::ScopedAStatus status = nfc->ioctl(1, data, &out);
                        if (status.isOk() && !dead &&
                            out == std::vector<uint8_t>{data[1], data[0]}) {
                            answered++;
                        } else if (status.getStatus() == STATUS_DEAD_OBJECT &&
                                   out == std::vector<uint8_t>(2, 0xca)) {
                            dead = true;
                        } else {
                            wrong++;
                        }
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            const bool fired = c.side == Side::Service
                                       ? serviceFaultFired(service)
                                       : !AHost_isFaultArmed(c.fault);
            AHost_clearFaults();
            EXPECT_TRUE(fired);
            EXPECT_EQ(wrong.load(), 0);
            EXPECT_GT(answered.load(), 0);
            EXPECT_LT(answered.load(), kThreads * kRounds);
            EXPECT_TRUE(eventually([&] { return !AIBinder_isAlive(binder.get()) && gDeaths > 0; }));
            EXPECT_EQ(gDeaths.load(), 1);
        }
        expectBackTo(before, service);
        expectAnswers(allCalls()[2], service);
        stopService(service);
    }
}
