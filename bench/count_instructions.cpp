// Instructions per IZelNfc call over the in-process connection, counted by
// callgrind: run it under bench/count_instructions.sh, which prints the
// figures. Outside valgrind it only makes the calls.
//
//   count_instructions [CALLS]
//
// Two phases, each a loop of CALLS calls after a warm-up of its own:
// isJcopUpdateRequired, then getVendorParam with a 32-character key that the
// service answers with the same 32 characters. Collection is switched on just
// before a loop and off just after it, and each loop's counts are dumped on
// their own, so that a phase's total divided by CALLS is the inclusive cost of
// one call from the proxy method's entry: parcels, status, transaction, the
// stub's dispatch and the service method's body. The loop itself adds a
// compare and a branch per call.
#include "answering_service.h"

#include <aidl/vendor/tavik/hardware/zelnfc/IZelNfc.h>

#include <android/binder_auto_utils.h>
#include <android/binder_ibinder.h>

#include <binder_host/binder_host.h>

#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using aidl::vendor::tavik::hardware::zelnfc::IZelNfc;

namespace {

constexpr int kWarmUpCalls = 100;
constexpr int kDefaultCalls = 10000;

// Answers getVendorParam with its key, isJcopUpdateRequired with true.
class EchoService : public zelnfc_bench::AnsweringService {
public:
    ndk::ScopedAStatus getVendorParam(const std::string& key, std::string* value) override {
        *value = key;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus ioctl(int64_t, const std::vector<uint8_t>& data,
                             std::vector<uint8_t>* response) override {
        *response = data;
        return ndk::ScopedAStatus::ok();
    }
    ndk::ScopedAStatus isJcopUpdateRequired(bool* required) override {
        *required = true;
        return ndk::ScopedAStatus::ok();
    }
};

// Calls isJcopUpdateRequired `calls` times; false at the first failure.
bool callJcop(IZelNfc& nfc, int calls) {
    bool required = false;
    for (int i = 0; i < calls; ++i) {
        if (!nfc.isJcopUpdateRequired(&required).isOk() || !required) return false;
    }
    return true;
}

// Calls getVendorParam(key) `calls` times; false at the first failure. The
// answer is checked after the loop, not in it.
bool callVendorParam(IZelNfc& nfc, const std::string& key, std::string* value, int calls) {
    for (int i = 0; i < calls; ++i) {
        if (!nfc.getVendorParam(key, value).isOk()) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : kDefaultCalls;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: %s [CALLS]\n", argv[0]);
        return 2;
    }

    auto service = ndk::SharedRefBase::make<EchoService>();
    AHostConnection* connection = AHostConnection_newInProcess();
    std::shared_ptr<IZelNfc> nfc;
    {
        ndk::SpAIBinder local = service->asBinder();
        nfc = IZelNfc::fromBinder(
                ndk::SpAIBinder(AHostConnection_getRemote(connection, local.get())));
    }
    if (!nfc) {
        std::fprintf(stderr, "no proxy over the in-process connection\n");
        return 1;
    }

    bool ok = callJcop(*nfc, kWarmUpCalls);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    ok = ok && callJcop(*nfc, calls);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("isJcopUpdateRequired");

    const std::string key(32, 'k');
    std::string value;
    ok = ok && callVendorParam(*nfc, key, &value, kWarmUpCalls);
    CALLGRIND_ZERO_STATS;
    CALLGRIND_TOGGLE_COLLECT;
    ok = ok && callVendorParam(*nfc, key, &value, calls);
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT("getVendorParam");
    ok = ok && value == key;

    nfc.reset();
    AHostConnection_delete(connection);
    if (!ok) {
        std::fprintf(stderr, "a call failed or answered wrongly\n");
        return 1;
    }
    std::printf("calls %d\n", calls);
    return 0;
}
