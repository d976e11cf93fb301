/*
 * The smallest interface over the object layer, for its tests.
 *
 *   ITest          an interface with no methods of its own
 *   TestService    a local ITest (BnCInterface) that counts createBinder
 *                  calls and, when asked, its own destruction
 *   DumpService    a TestService that overrides dump and handleShellCommand:
 *                  records what it was given, writes the dump arguments to
 *                  the fd, and answers a status chosen by the test
 *   BpTest         a proxy ITest (BpCInterface)
 *   CallRecorder   the platform's call recorder, on for its own lifetime
 *
 * Counters are atomic, so services may be used from several threads.
 */
#pragma once

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_interface_utils.h>
#include <android/binder_status.h>

#include <binder_host/binder_host.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace object_layer_test {

class ITest : public ndk::ICInterface {
public:
    static constexpr const char* kDescriptor = "test.ITest";

    static binder_status_t onTransact(AIBinder* /*binder*/, transaction_code_t /*code*/,
                                      const AParcel* /*in*/, AParcel* /*out*/) {
        return STATUS_UNKNOWN_TRANSACTION;
    }

    // Defined once per process; classes are never freed.
    static AIBinder_Class* binderClass() {
        static AIBinder_Class* const clazz = ndk::ICInterface::defineClass(kDescriptor, onTransact);
        return clazz;
    }
};

class TestService : public ndk::BnCInterface<ITest> {
public:
    // `destroyed`, when given, is incremented by the destructor and must
    // outlive the object.
    explicit TestService(std::atomic<int>* destroyed = nullptr) : destroyed_(destroyed) {}
    ~TestService() override {
        if (destroyed_ != nullptr) ++*destroyed_;
    }

    ndk::SpAIBinder createBinder() override {
        ++createBinderCalls;
        return ndk::SpAIBinder(
                AIBinder_new(ITest::binderClass(), static_cast<ndk::ICInterface*>(this)));
    }

    std::atomic<int> createBinderCalls{0};

private:
    std::atomic<int>* const destroyed_;
};

class DumpService : public TestService {
public:
    explicit DumpService(binder_status_t answer) : answer_(answer) {}

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        dumpFd = fd;
        dumpArgs = args;
        dumpNumArgs = numArgs;
        std::string text;
        for (uint32_t i = 0; i < numArgs; ++i) text += std::string(i == 0 ? "" : " ") + args[i];
        if (!text.empty() && write(fd, text.data(), text.size()) < 0) return STATUS_UNKNOWN_ERROR;
        return answer_;
    }

    binder_status_t handleShellCommand(int in, int out, int err, const char** argv,
                                       uint32_t argc) override {
        shellFds[0] = in;
        shellFds[1] = out;
        shellFds[2] = err;
        shellArgv = argv;
        shellArgc = argc;
        return answer_;
    }

    int dumpFd = -1;
    const char** dumpArgs = nullptr;
    uint32_t dumpNumArgs = 0;
    int shellFds[3] = {-1, -1, -1};
    const char** shellArgv = nullptr;
    uint32_t shellArgc = 0;

private:
    const binder_status_t answer_;
};

class BpTest : public ndk::BpCInterface<ITest> {
public:
    explicit BpTest(const ndk::SpAIBinder& remote) : BpCInterface(remote) {}
};

// One recorded platform call: function name and the object it acted on.
using Call = std::pair<std::string, const void*>;
using Calls = std::vector<Call>;

class CallRecorder {
public:
    CallRecorder() {
        AHost_clearRecordedCalls();
        AHost_setRecording(true);
    }
    ~CallRecorder() {
        AHost_setRecording(false);
        AHost_clearRecordedCalls();
    }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // The calls recorded so far, in order.
    Calls calls() const {
        std::vector<AHostCall> raw(AHost_getRecordedCalls(nullptr, 0));
        raw.resize(std::min(raw.size(), AHost_getRecordedCalls(raw.data(), raw.size())));
        Calls result;
        for (const AHostCall& call : raw) result.emplace_back(call.function, call.object);
        return result;
    }

    void clear() { AHost_clearRecordedCalls(); }
};

inline size_t countOf(const Calls& calls, const std::string& function) {
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call& call) {
        return call.first == function;
    }));
}

}  // namespace object_layer_test
