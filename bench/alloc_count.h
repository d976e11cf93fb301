// Heap allocations counted inside the benchmark program.
//
// The program replaces malloc and its relatives (operator new reaches them
// too) with versions that count every allocation of the process, from any
// thread, and forward to glibc's allocator. That costs one relaxed atomic add
// per allocation, so it stays on in the timed runs.
//
// While classification is on, each allocation is also put in a category by the
// code on its call stack (backtrace() and the dynamic symbols of the libraries;
// slow, for the counting runs only):
//
//   Parcel  made by a parcel for itself: the AParcel object that
//           AIBinder_prepareTransaction or AIBinder_transact makes for the
//           caller's request or reply, and the storage a parcel takes when its
//           data outgrow the 128-byte inline buffer (binder_host::Parcel
//           methods and the AParcel_write* calls that grow it). That includes
//           the serving side's request and reply parcels: in process, the
//           copies the connection makes as a process boundary would; across
//           processes, the reply the service writes (its channel's receive
//           parcel keeps its storage between calls). A parcel that grew in
//           more than one step would show more than one storage allocation
//           here; --alloc-sites shows none does in these calls.
//   Status  a status object: the one a service method returns, the one the
//           caller reads from the reply's status header, the fresh status the
//           proxy returns (AStatus_* and binder_host::Status).
//   Value   storage of an argument or a result value: a std::string or
//           std::vector filled by AParcel_readString / AParcel_readByteArray
//           (the service's copy of the arguments, the caller's result), and
//           what the benchmark's service allocates under a ValueScope (its
//           result).
//   Other   everything else: transport buffers and bookkeeping (such as the
//           records a socket session makes of the binder objects in a
//           parcel it sends), and any allocation whose stack matches none of
//           the above.
//
// Parcel, Status and Value are what an interface call itself requires; Other
// is what the transport and the layers add on top.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelnfc_bench {

enum class AllocKind { Parcel, Status, Value, Other };
inline constexpr int kAllocKinds = 4;
const char* allocKindName(AllocKind kind);

struct AllocCounts {
    uint64_t total = 0;
    // Filled only while classification is on.
    uint64_t byKind[kAllocKinds] = {};

    uint64_t required() const {
        return byKind[int(AllocKind::Parcel)] + byKind[int(AllocKind::Status)] +
               byKind[int(AllocKind::Value)];
    }
    uint64_t other() const { return byKind[int(AllocKind::Other)]; }
};

// Counts since the start of the process.
AllocCounts allocCounts();
AllocCounts operator-(const AllocCounts& a, const AllocCounts& b);

// Turns classification on or off for the whole process. Turning it on loads
// the unwinder first, so that its own allocations are not counted.
void setClassifying(bool on);

// Allocations on this thread inside a scope, with no platform frame that
// decides otherwise, count as Value.
class ValueScope {
public:
    ValueScope();
    ~ValueScope();
    ValueScope(const ValueScope&) = delete;
    ValueScope& operator=(const ValueScope&) = delete;

private:
    bool previous_;
};

// Remembers where classified allocations came from, for printSites().
void setRecordingSites(bool on);
void clearSites();
// Writes each recorded site (its category, count and innermost frames,
// demangled) to standard error, the counts divided by `calls`.
void printSites(const char* title, uint64_t calls);

}  // namespace zelnfc_bench
