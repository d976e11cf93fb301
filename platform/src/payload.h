// The contents of a parcel as they cross a transport: its bytes and the
// binder objects inside them. Move-only; a payload owns one strong reference
// on every non-null binder in `objects`, dropped when it is destroyed, so a
// binder cannot die while it is in transit.
#pragma once

#include <cstdint>
#include <vector>

namespace binder_host {

class Binder;

struct PayloadObject {
    int32_t offset;  // of the 8-byte binder object in `bytes`
    Binder* binder;  // null for a null binder object
};

class Payload {
public:
    Payload() = default;
    ~Payload();
    Payload(Payload&& other) noexcept = default;
    Payload& operator=(Payload&& other) noexcept;
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

    // Drops the references held on the objects and empties the payload.
    void clear();

    std::vector<uint8_t> bytes;
    // Ascending by offset, not overlapping.
    std::vector<PayloadObject> objects;
};

}  // namespace binder_host
