/*
 * Lets a caller record calls, make a chosen call report a given status, and read counts of live
 * objects. The recording and fault state sits in one Hooks record under gMutex, which the AHost_
 * functions change and enterSlow and faultSlow consult. Whenever recording or the set of faults
 * changes, publishActive mirrors the result into the atomic gActive, which can be read without the
 * mutex. The live counts are separate atomics and take no lock.
 */
#include "hooks/hooks.h"

#include <binder_host/test_hooks.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace binder_host {
namespace hooks_detail {

std::atomic<uint32_t> gActive{0};
std::atomic<int64_t> gLive[kLiveKinds];

}  // namespace hooks_detail

namespace {

struct Fault {
    uint32_t remaining;  // calls until it fires, counting the one that fires
    binder_status_t status;
};

// Guards every field of Hooks. Never held while calling out.
std::mutex gMutex;

struct Hooks {
    bool recording = false;
    std::vector<AHostCall> calls;
    // An entry exists only while its fault is armed. The transparent comparator lets lookups use a
    // string_view without building a string.
    std::map<std::string, Fault, std::less<>> faults;
};

// Leaked on purpose: calls may arrive from static destructors of other
// libraries after this one's statics would be gone.
Hooks& hooks() {
    static Hooks* instance = new Hooks;
    return *instance;
}

// Requires gMutex.
void publishActive(const Hooks& h) {
    uint32_t active = 0;
    if (h.recording) active |= hooks_detail::kRecording;
    if (!h.faults.empty()) active |= hooks_detail::kFaultsArmed;
    // Relaxed is enough because the word only hints at state that is read again under gMutex.
    hooks_detail::gActive.store(active, std::memory_order_relaxed);
}

// Requires gMutex. Counts one call of `function` against its fault; the
// fault's status when this is the call it fires on.
std::optional<binder_status_t> countDown(Hooks& h, const char* function) {
    if (h.faults.empty()) return std::nullopt;
    auto it = h.faults.find(std::string_view(function));
    if (it == h.faults.end()) return std::nullopt;
    // With nth 3, two calls leave 2 and 1 and pass; the third reaches 0 and fires. AHost_failCall
    // never stores 0, so the decrement cannot wrap.
    if (--it->second.remaining > 0) return std::nullopt;
    // Copied first, since erase destroys the entry. Erasing makes a fault fire once.
    binder_status_t status = it->second.status;
    h.faults.erase(it);
    publishActive(h);
    return status;
}

}  // namespace

std::optional<binder_status_t> hooks_detail::enterSlow(const char* function, const void* object,
                                                       Entry entry) {
    std::lock_guard<std::mutex> lock(gMutex);
    Hooks& h = hooks();
    // Recorded before the countdown, so a call that is made to fail is still listed.
    if (h.recording) h.calls.push_back(AHostCall{function, object});
    if (entry == Entry::RecordOnly) return std::nullopt;
    return countDown(h, function);
}

bool hooks_detail::faultSlow(const char* name) {
    std::lock_guard<std::mutex> lock(gMutex);
    return countDown(hooks(), name).has_value();
}

}  // namespace binder_host

using binder_host::hooks_detail::gLive;

extern "C" {

// Each count is loaded separately, so the result is no single snapshot while other threads create
// or destroy objects.
AHostLiveCounts AHost_getLiveCounts(void) {
    auto load = [](binder_host::LiveKind kind) {
        return gLive[static_cast<int>(kind)].load(std::memory_order_relaxed);
    };
    AHostLiveCounts counts;
    counts.binders = load(binder_host::LiveKind::Binder);
    counts.weaks = load(binder_host::LiveKind::Weak);
    counts.parcels = load(binder_host::LiveKind::Parcel);
    counts.statuses = load(binder_host::LiveKind::Status);
    counts.connections = load(binder_host::LiveKind::Connection);
    return counts;
}

// Turning recording off keeps the calls gathered so far; turning it on again appends to them.
void AHost_setRecording(bool on) {
    std::lock_guard<std::mutex> lock(binder_host::gMutex);
    binder_host::hooks().recording = on;
    binder_host::publishActive(binder_host::hooks());
}

// Returns the full count even when fewer fit: with 5 recorded and capacity 3, it copies the oldest
// 3 and returns 5.
size_t AHost_getRecordedCalls(AHostCall* calls, size_t capacity) {
    std::lock_guard<std::mutex> lock(binder_host::gMutex);
    const std::vector<AHostCall>& recorded = binder_host::hooks().calls;
    if (calls != nullptr) {
        std::copy_n(recorded.begin(), std::min(capacity, recorded.size()), calls);
    }
    return recorded.size();
}

void AHost_clearRecordedCalls(void) {
    std::lock_guard<std::mutex> lock(binder_host::gMutex);
    binder_host::hooks().calls.clear();
}

void AHost_failCall(const char* function, uint32_t nth, binder_status_t status) {
    if (function == nullptr) return;
    std::lock_guard<std::mutex> lock(binder_host::gMutex);
    binder_host::Hooks& h = binder_host::hooks();
    // nth 0 names no call, so it disarms the function's fault.
    if (nth == 0) {
        auto it = h.faults.find(std::string_view(function));
        if (it != h.faults.end()) h.faults.erase(it);
    } else {
        // Arming again replaces the old fault and restarts its count.
        h.faults[function] = binder_host::Fault{nth, status};
    }
    binder_host::publishActive(h);
}

// Turns false once the fault has fired.
bool AHost_isFaultArmed(const char* function) {
    if (function == nullptr) return false;
    std::lock_guard<std::mutex> lock(binder_host::gMutex);
    const binder_host::Hooks& h = binder_host::hooks();
    return h.faults.find(std::string_view(function)) != h.faults.end();
}

void AHost_clearFaults(void) {
    std::lock_guard<std::mutex> lock(binder_host::gMutex);
    binder_host::hooks().faults.clear();
    binder_host::publishActive(binder_host::hooks());
}

}  // extern "C"
