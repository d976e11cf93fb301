// The guide's client code and the tests that run it against the reference
// service in a process of its own and against the guide's service in this
// process. Regions between [guide:NAME] markers appear in docs/guide.md; each
// compiles as shown after the ones before it.

// [guide:connect]
#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>
#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>
#include <android/binder_manager.h>
#include <android/binder_status.h>

#include <atomic>
#include <memory>
#include <string>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;

// Called once when the service's process dies or its connection closes, on a
// platform thread: keep it short and thread-safe.
void onServiceDied(void* cookie) {
    static_cast<std::atomic<bool>*>(cookie)->store(true);
}

// The service registered as `instance`, from whichever process serves it,
// with `recipient` linked to its binder so that `*died` turns true when that
// process goes. Waits until the service is registered (checkService instead
// looks once). Empty when the binder serves another interface. Keep the
// recipient alive as long as it is linked.
std::shared_ptr<IZelNfc> connectToService(const std::string& instance,
                                          ndk::ScopedAIBinder_DeathRecipient* recipient,
                                          std::atomic<bool>* died) {
    ndk::SpAIBinder binder(AServiceManager_waitForService(instance.c_str()));
    std::shared_ptr<IZelNfc> nfc = IZelNfc::fromBinder(binder);
    if (nfc == nullptr) return nullptr;
    recipient->reset(AIBinder_DeathRecipient_new(onServiceDied));
    if (AIBinder_linkToDeath(binder.get(), recipient->get(), died) != STATUS_OK) return nullptr;
    return nfc;
}
// [/guide:connect]

// [guide:client]
#include <optional>

// The reader's clock setting: empty when the service has none, nullopt when
// the call failed for any other reason (the status says which).
std::optional<std::string> readClock(IZelNfc& nfc, ndk::ScopedAStatus* failure) {
    std::string clock;
    ndk::ScopedAStatus status = nfc.getVendorParam("nfc.clock", &clock);
    if (status.isOk()) return clock;
    if (status.getExceptionCode() == EX_SERVICE_SPECIFIC && status.getServiceSpecificError() == 1) {
        return std::string();  // the service's kErrorNoSuchParam
    }
    *failure = std::move(status);
    return std::nullopt;
}
// [/guide:client]

// [guide:inprocess]
#include <binder_host/inprocess_connection.h>

// In a test on the host, an in-process connection stands in for the process
// boundary: the client gets a remote binder of a service in this process,
// and closing the connection is the service's death.
std::shared_ptr<IZelNfc> connectInProcess(AHostConnection* connection,
                                          const ndk::SpAIBinder& local) {
    return IZelNfc::fromBinder(ndk::SpAIBinder(AHostConnection_getRemote(connection, local.get())));
}
// [/guide:inprocess]

#include "guide_examples.h"
#include "support/emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace guide {
namespace {

// A directory of its own for the registry, removed at the end.
class RegistryDirectory {
public:
    RegistryDirectory() {
        char pattern[] = "/tmp/zelnfc-guide-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path = pattern;
        ::setenv("ZELNFC_REGISTRY_DIR", path.c_str(), 1);
    }
    ~RegistryDirectory() {
        ::unsetenv("ZELNFC_REGISTRY_DIR");
        const std::string command = "rm -rf '" + path + "'";
        (void)std::system(command.c_str());
    }
    std::string path;
};

// The first client example against the reference service, a process of its
// own: found while it registers, called, and heard dying.
TEST(GuideClientAcrossProcesses, FindsTheServiceCallsItAndHearsItDie) {
    RegistryDirectory registry;
    ASSERT_FALSE(registry.path.empty());
    const std::string instance = "guide/client";
    // Through the emulator the tests run under, if any.
    const std::vector<std::string> command =
            emulator::command({ZELNFC_SERVICE_PATH, "--instance", instance});
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t service = -1;
    const int spawned =
            posix_spawn(&service, argv[0], &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    ASSERT_EQ(spawned, 0);

    ndk::ScopedAIBinder_DeathRecipient recipient;
    std::atomic<bool> died{false};
    std::shared_ptr<IZelNfc> nfc = connectToService(instance, &recipient, &died);
    ASSERT_NE(nfc, nullptr);
    EXPECT_TRUE(nfc->isRemote());
    ndk::ScopedAStatus failure;
    EXPECT_EQ(readClock(*nfc, &failure), std::string());  // the service has no nfc.clock
    bool stored = false;
    ASSERT_TRUE(nfc->setVendorParam("nfc.clock", "13.56MHz", &stored).isOk());
    EXPECT_EQ(readClock(*nfc, &failure), std::string("13.56MHz"));

    ::kill(service, SIGKILL);
    int status = 0;
    ::waitpid(service, &status, 0);
    // Death notices arrive on a platform thread; a bound against a hang only.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!died.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(died.load());
    EXPECT_EQ(readClock(*nfc, &failure), std::nullopt);
    EXPECT_EQ(failure.getStatus(), STATUS_DEAD_OBJECT);
}

class GuideClient : public LiveCountsTest {};

TEST_F(GuideClient, ReadsValueEmptyAndFailureAndSeesTheServiceDie) {
    std::shared_ptr<aidl::vendor::tavik::hardware::zelnfc::BnZelNfc> service = makeParamService();
    ndk::SpAIBinder local = service->asBinder();
    AHostConnection* connection = AHostConnection_newInProcess();
    std::shared_ptr<IZelNfc> nfc = connectInProcess(connection, local);
    ASSERT_NE(nfc, nullptr);
    ASSERT_TRUE(nfc->isRemote());

    ndk::ScopedAIBinder_DeathRecipient recipient;
    std::atomic<bool> died{false};
    recipient.reset(AIBinder_DeathRecipient_new(onServiceDied));
    ASSERT_EQ(AIBinder_linkToDeath(nfc->asBinder().get(), recipient.get(), &died), STATUS_OK);

    ndk::ScopedAStatus failure;
    EXPECT_EQ(readClock(*nfc, &failure), std::string());
    bool stored = false;
    ASSERT_TRUE(nfc->setVendorParam("nfc.clock", "13.56MHz", &stored).isOk());
    EXPECT_EQ(readClock(*nfc, &failure), std::string("13.56MHz"));

    AHostConnection_close(connection);
    EXPECT_TRUE(died.load());
    EXPECT_EQ(readClock(*nfc, &failure), std::nullopt);
    EXPECT_EQ(failure.getExceptionCode(), EX_TRANSACTION_FAILED);
    EXPECT_EQ(failure.getStatus(), STATUS_DEAD_OBJECT);

    nfc.reset();
    recipient.reset();
    AHostConnection_delete(connection);
}

}  // namespace
}  // namespace guide
