// The storage of large parcels: its bytes whole through every way a parcel
// grows, and its memory back to the system once the parcels go, however
// many threads made them and whatever else they allocated in between.

#include "parcel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using binder_host::Parcel;

bool toVector(void* data, int32_t length, int8_t** buffer) {
    auto* v = static_cast<std::vector<int8_t>*>(data);
    if (length < 0) return false;
    v->resize(static_cast<size_t>(length));
    *buffer = v->data();
    return true;
}

std::vector<int8_t> pattern(size_t size, int seed) {
    std::vector<int8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<int8_t>(i * 31 + static_cast<size_t>(seed));
    return bytes;
}

long residentKiB() {
    long pages = 0;
    long resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    const bool read = std::fscanf(f, "%ld %ld", &pages, &resident) == 2;
    std::fclose(f);
    return read ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// Arrays written one after another make a parcel grow through each size
// class (inline, the heap, mapped storage, reused mapped storage larger
// than asked for); every byte reads back as written, over many rounds so
// that storage given back by one parcel is taken by the next.
TEST(ParcelLargeStorage, GrowthThroughEverySizeKeepsTheBytes) {
    const std::vector<size_t> sizes = {100, 5000, 70 * 1024, 200 * 1024, 1024 * 1024 + 3};
    for (int round = 0; round < 6; ++round) {
        Parcel p;
        std::vector<std::vector<int8_t>> written;
        // Odd rounds go from the largest down: the first growth then takes
        // the largest storage at once.
        for (size_t i = 0; i < sizes.size(); ++i) {
            const size_t size = sizes[round % 2 == 0 ? i : sizes.size() - 1 - i];
            written.push_back(pattern(size, round * 7 + static_cast<int>(i)));
            ASSERT_EQ(p.writeByteArray(written.back().data(), static_cast<int32_t>(size)), STATUS_OK);
        }
        ASSERT_EQ(p.setDataPosition(0), STATUS_OK);
        for (const std::vector<int8_t>& expected : written) {
            std::vector<int8_t> got;
            ASSERT_EQ(p.readByteArray(&got, toVector), STATUS_OK);
            ASSERT_TRUE(got == expected) << "round " << round << ", " << expected.size() << " bytes";
        }
    }
}

// Eight threads each hold four parcels of 900 KiB at a time, with small
// blocks of their own allocated between them and kept longer, as a service
// serving large calls on its pool does. Once the parcels are gone and the
// storage kept for the next large ones is given back (as the I/O loop does
// once calls stop), the process's resident memory is back within a few MiB
// of before, where storage left in the C library's arenas would keep tens
// of MiB of the peak.
TEST(ParcelLargeStorage, MemoryOfManyLargeParcelsGoesBackOnceTheyGo) {
#if defined(BINDER_HOST_HEAP_ONLY)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    const std::vector<int8_t> bytes = pattern(900 * 1024, 1);
    auto round = [&](int threadCount, size_t size) {
        std::vector<std::vector<std::unique_ptr<char[]>>> kept(static_cast<size_t>(threadCount));
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                std::vector<std::unique_ptr<char[]>>& mine = kept[static_cast<size_t>(t)];
                for (int r = 0; r < 20; ++r) {
                    std::vector<std::unique_ptr<Parcel>> parcels;
                    for (int i = 0; i < 4; ++i) {
                        parcels.push_back(std::make_unique<Parcel>());
                        EXPECT_EQ(parcels.back()->writeByteArray(bytes.data(),
                                                                 static_cast<int32_t>(size)),
                                  STATUS_OK);
                        // A small block between two large ones, freed later.
                        mine.push_back(std::make_unique<char[]>(64));
                        if (mine.size() > 8) mine.erase(mine.begin());
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
    };
    // First what stays whatever the large parcels do: eight threads' own
    // memory (with small parcels), the large parcels' code run once (on one
    // thread, which holds no more than four of them), and under an emulator
    // its translations of all that.
    round(8, 16 * 1024);
    round(1, bytes.size());
    Parcel::dropCachedStorage();
    const long before = residentKiB();
    ASSERT_GT(before, 0);
    round(8, bytes.size());
    Parcel::dropCachedStorage();
    const long after = residentKiB();
    EXPECT_LT(after, before + 6 * 1024) << after << " KiB resident, " << before << " KiB before";
}

}  // namespace
