// The counting allocator and the classifier; see alloc_count.h.
//
// The replacements forward to glibc's own entry points (__libc_malloc and
// friends), which free() accepts as its own. They are defined in the program,
// so every library of the process (libstdc++'s operator new included) calls
// them. They must not allocate: the classifier guards against re-entry with a
// thread-local flag while it unwinds and looks up symbols.
#include "alloc_count.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
// The hooks below must call these names: malloc and its relatives now resolve to the hooks
// themselves, so calling them by their usual names would recurse.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace zelnfc_bench {

namespace {

// The hooks can run before main() and before the constructors of other globals, so these counters
// start from constant values and need no constructor call at run time.
std::atomic<uint64_t> gTotal{0};
std::atomic<uint64_t> gByKind[kAllocKinds];
std::atomic<bool> gClassifying{false};
std::atomic<bool> gRecordingSites{false};

// Per thread, so one thread unwinding its stack does not stop the others from classifying their
// own allocations at the same moment.
thread_local bool tInsideClassifier = false;
thread_local bool tValueScope = false;

// Frames beyond this depth are not seen, so a platform function further out cannot decide the
// category.
constexpr int kMaxFrames = 48;
constexpr int kSiteFrames = 6;
constexpr int kMaxSites = 512;

struct Site {
    void* frames[kSiteFrames];
    int frameCount;
    AllocKind kind;
    uint64_t count;
};

std::mutex gSitesMutex;
// A fixed array, because recordSite() runs inside an allocation hook and must not ask for memory
// to store a new site.
Site gSites[kMaxSites];  // guarded by gSitesMutex
int gSiteCount = 0;      // guarded by gSitesMutex

// The program's own load address: frames inside it are the benchmark's code.
const void* programBase() {
    // The lookup uses the address of a function in this program, so the base it finds is the
    // program's. It is kept after the first call; setClassifying() makes that call ahead of the
    // hooks.
    static const void* base = [] {
        Dl_info info{};
        dladdr(reinterpret_cast<void*>(&programBase), &info);
        return info.dli_fbase;
    }();
    return base;
}

bool isHookName(const char* name) {
    static const char* const kHooks[] = {"malloc",         "calloc",   "realloc", "aligned_alloc",
                                         "posix_memalign", "memalign", "valloc",  "pvalloc"};
    for (const char* hook : kHooks) {
        if (std::strcmp(name, hook) == 0) return true;
    }
    return false;
}

// Frames of the C and C++ runtimes sit between an allocation and the code
// that asked for it (operator new, std::string's growth).
bool isRuntimeLibrary(const char* path) {
    // An address that describe() could not place has no library; it counts as non-runtime code and
    // so can become the caller in classify().
    if (path == nullptr) return false;
    const char* file = std::strrchr(path, '/');
    file = file == nullptr ? path : file + 1;
    // Only the start of the file name is compared, so a version suffix does not matter:
    // libstdc++.so.6 matches, while libcrypto.so does not match "libc.so".
    return std::strncmp(file, "libc.so", 7) == 0 || std::strncmp(file, "libstdc++.so", 12) == 0 ||
           std::strncmp(file, "libgcc_s.so", 11) == 0;
}

struct Frame {
    const char* library = nullptr;
    const void* base = nullptr;
    // Null when the address is not inside a dynamic symbol (a hidden or
    // static function: dladdr would name its nearest exported neighbour).
    const char* symbol = nullptr;
};

Frame describe(void* returnAddress) {
    Frame frame;
    // The call instruction, not the one after it.
    void* pc = static_cast<char*>(returnAddress) - 1;
    Dl_info info{};
    void* entry = nullptr;
    // On failure the frame keeps its null fields, which callers must expect; a null symbol then
    // decides no category.
    if (dladdr1(pc, &info, &entry, RTLD_DL_SYMENT) == 0) return frame;
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    frame.library = info.dli_fname;
    frame.base = info.dli_fbase;
    if (info.dli_sname != nullptr && sym != nullptr && info.dli_saddr != nullptr) {
        const char* start = static_cast<const char*>(info.dli_saddr);
        // The symbol's size settles whether the address is really inside it. A symbol at 0x1000
        // with size 0x40 covers 0x1000 to 0x103f, so for 0x1040 the name stays null.
        if (pc >= start && static_cast<const char*>(pc) < start + sym->st_size) {
            frame.symbol = info.dli_sname;
        }
    }
    return frame;
}

bool contains(const char* name, const char* part) { return std::strstr(name, part) != nullptr; }
bool startsWith(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// The category a platform frame decides, or false when it decides nothing.
bool kindOfSymbol(const char* name, bool innermost, AllocKind* kind) {
    // The order of the tests matters. AParcel_readString also starts with "AParcel_", so Value
    // must be tried before the broad Parcel test below, and so must Status for names containing
    // readStatusHeader. Patterns with digits match mangled C++ names, where each part follows its
    // length, as in 11binder_host6Parcel.
    if (contains(name, "AParcel_readString") || contains(name, "AParcel_readByteArray") ||
        contains(name, "6Parcel10readString") || contains(name, "6Parcel13readByteArray")) {
        *kind = AllocKind::Value;
        return true;
    }
    if (contains(name, "readStatusHeader") || startsWith(name, "AStatus_") ||
        contains(name, "11binder_host6Status")) {
        *kind = AllocKind::Status;
        return true;
    }
    if (contains(name, "11binder_host6Parcel") || startsWith(name, "AParcel_")) {
        *kind = AllocKind::Parcel;
        return true;
    }
    // The parcel object itself, made right in these two.
    if (innermost && (std::strcmp(name, "AIBinder_transact") == 0 ||
                      std::strcmp(name, "AIBinder_prepareTransaction") == 0)) {
        *kind = AllocKind::Parcel;
        return true;
    }
    return false;
}

void recordSite(void* const* frames, int count, AllocKind kind) {
    std::lock_guard<std::mutex> lock(gSitesMutex);
    count = std::min(count, kSiteFrames);
    for (int i = 0; i < gSiteCount; ++i) {
        Site& site = gSites[i];
        // Two allocations share a site only if the category and all kept frames agree. The same
        // frames under another category, as with and without a ValueScope, make a separate entry.
        if (site.kind == kind && site.frameCount == count &&
            std::equal(frames, frames + count, site.frames)) {
            ++site.count;
            return;
        }
    }
    // When the table is full, new sites are dropped but known ones keep counting, so the sites'
    // sum can fall below the category counters.
    if (gSiteCount == kMaxSites) return;
    Site& site = gSites[gSiteCount++];
    std::copy(frames, frames + count, site.frames);
    site.frameCount = count;
    site.kind = kind;
    site.count = 1;
}

// Runs inside the hook, before the memory is handed out. The flag is set first and cleared last,
// so an allocation made by backtrace() or the symbol lookups is added to gTotal but does not enter
// here again.
__attribute__((noinline)) void classify() {
    tInsideClassifier = true;
    void* frames[kMaxFrames];
    const int n = backtrace(frames, kMaxFrames);

    // Skip this function and the hook that called it.
    int first = 0;
    for (int i = 0; i < n && i < 4; ++i) {
        Frame f = describe(frames[i]);
        // The base must match too, since libc exports the same names. The last match wins: with
        // classify() at frame 0 and the program's malloc at frame 1, first becomes 2.
        if (f.symbol != nullptr && f.base == programBase() && isHookName(f.symbol)) first = i + 1;
    }

    AllocKind kind = AllocKind::Other;
    int caller = -1;  // the first frame outside the runtimes
    for (int i = first; i < n; ++i) {
        Frame f = describe(frames[i]);
        // Runtime frames are skipped only until the caller is found. For a string growing inside
        // an AParcel_ function, the walk passes libstdc++ and lets the AParcel_ frame decide.
        if (caller < 0 && isRuntimeLibrary(f.library)) continue;
        const bool innermost = caller < 0;
        if (innermost) caller = i;
        if (f.symbol != nullptr && kindOfSymbol(f.symbol, innermost, &kind)) break;
        // When the benchmark's own code asked for the memory, the walk ends here. Going on would
        // let a platform function that merely called into that code claim the allocation.
        if (innermost && f.base == programBase()) {
            kind = tValueScope ? AllocKind::Value : AllocKind::Other;
            break;
        }
    }
    gByKind[static_cast<int>(kind)].fetch_add(1, std::memory_order_relaxed);
    // A stack made up of runtime frames alone leaves caller at -1; it is counted as Other but has
    // no site to record.
    if (gRecordingSites.load(std::memory_order_relaxed) && caller >= 0) {
        recordSite(frames + caller, n - caller, kind);
    }
    tInsideClassifier = false;
}

inline void countAllocation() {
    // The total is added before the flags are tested, so it can exceed the sum of the categories
    // even while classification is on.
    gTotal.fetch_add(1, std::memory_order_relaxed);
    if (gClassifying.load(std::memory_order_relaxed) && !tInsideClassifier) classify();
}

std::string nameOf(void* returnAddress) {
    void* pc = static_cast<char*>(returnAddress) - 1;
    Dl_info info{};
    if (dladdr(pc, &info) == 0) return "?";
    Frame f = describe(returnAddress);
    const char* file = info.dli_fname == nullptr ? "?" : std::strrchr(info.dli_fname, '/');
    file = file == nullptr ? info.dli_fname : file + 1;
    char offset[32];
    // The offset is that of the byte before the return address: 0x5010 in a library loaded at
    // 0x4000 gives "+0x100f".
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<size_t>(static_cast<char*>(pc) - static_cast<char*>(info.dli_fbase)));
    if (f.symbol == nullptr) return std::string(file) + offset;
    int status = 0;
    char* demangled = abi::__cxa_demangle(f.symbol, nullptr, nullptr, &status);
    // Plain C names such as AIBinder_transact do not demangle, so the symbol is used as it stands.
    // The demangled buffer comes from malloc and is freed once copied; freeing null is harmless.
    std::string name = status == 0 && demangled != nullptr ? demangled : f.symbol;
    std::free(demangled);
    // Parameter lists make the lines unreadable; the name is enough.
    if (size_t paren = name.find('('); paren != std::string::npos) name.resize(paren);
    return name;
}

}  // namespace

const char* allocKindName(AllocKind kind) {
    switch (kind) {
        case AllocKind::Parcel: return "parcel";
        case AllocKind::Status: return "status";
        case AllocKind::Value: return "value";
        case AllocKind::Other: return "other";
    }
    return "?";
}

// The counters are read one after another, not as one snapshot, so allocations on other threads
// may fall between the reads.
AllocCounts allocCounts() {
    AllocCounts counts;
    counts.total = gTotal.load(std::memory_order_relaxed);
    for (int i = 0; i < kAllocKinds; ++i) {
        counts.byKind[i] = gByKind[i].load(std::memory_order_relaxed);
    }
    return counts;
}

// The later reading goes first. The fields are unsigned, so a smaller value minus a larger one
// wraps round to a huge number.
AllocCounts operator-(const AllocCounts& a, const AllocCounts& b) {
    AllocCounts d;
    d.total = a.total - b.total;
    for (int i = 0; i < kAllocKinds; ++i) d.byKind[i] = a.byKind[i] - b.byKind[i];
    return d;
}

void setClassifying(bool on) {
    if (on) {
        // The first backtrace() loads the unwinder, which allocates.
        void* frames[4];
        // The flag keeps this warm-up out of the categories if classification is already on;
        // gTotal still counts it.
        tInsideClassifier = true;
        (void)backtrace(frames, 4);
        (void)programBase();
        tInsideClassifier = false;
    }
    gClassifying.store(on, std::memory_order_relaxed);
}

// The old value is kept so that scopes can nest: when an inner one ends, the outer one still
// applies. A scope must end on the thread that began it.
ValueScope::ValueScope() : previous_(tValueScope) { tValueScope = true; }
ValueScope::~ValueScope() { tValueScope = previous_; }

void setRecordingSites(bool on) { gRecordingSites.store(on, std::memory_order_relaxed); }

void clearSites() {
    std::lock_guard<std::mutex> lock(gSitesMutex);
    // Resetting the count is enough, since entries from gSiteCount on are not read and
    // recordSite() overwrites them.
    gSiteCount = 0;
}

void printSites(const char* title, uint64_t calls) {
    std::vector<Site> sites;
    {
        std::lock_guard<std::mutex> lock(gSitesMutex);
        sites.assign(gSites, gSites + gSiteCount);
    }
    std::sort(sites.begin(), sites.end(),
              [](const Site& a, const Site& b) { return a.count > b.count; });
    std::fprintf(stderr, "allocation sites, %s (per call):\n", title);
    for (const Site& site : sites) {
        std::string chain;
        for (int i = 0; i < site.frameCount; ++i) {
            if (i > 0) chain += " <- ";
            chain += nameOf(site.frames[i]);
        }
        // Zero calls are treated as one to avoid dividing by zero. A site hit 500 times over 200
        // calls prints 2.50.
        std::fprintf(stderr, "  %6.2f  %-6s  %s\n",
                     static_cast<double>(site.count) / static_cast<double>(calls ? calls : 1),
                     allocKindName(site.kind), chain.c_str());
    }
}

}  // namespace zelnfc_bench

// ---- The replacements -------------------------------------------------------

using zelnfc_bench::countAllocation;

extern "C" {

// As in the other hooks, the count comes before the attempt, so a request that glibc then fails is
// counted too.
void* malloc(size_t size) {
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    countAllocation();
    return __libc_calloc(count, size);
}

// Each call counts as one allocation, even when glibc resizes the block in place.
void* realloc(void* pointer, size_t size) {
    countAllocation();
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
    countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    // Bad alignments return before anything is counted: 4 is below a 64-bit pointer's size, and 24
    // is no power of two, as 24 & 23 gives 16.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    countAllocation();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *result = p;
    return 0;
}

void* valloc(size_t size) {
    countAllocation();
    return __libc_memalign(4096, size);
}

void* pvalloc(size_t size) {
    countAllocation();
    // Rounds the size up to a multiple of 4096: 1 becomes 4096, and 5000 becomes 9095, which the
    // mask cuts to 8192.
    return __libc_memalign(4096, (size + 4095) & ~size_t{4095});
}

}  // extern "C"
