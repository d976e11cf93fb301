// The one codec of a frame (wire.h has its layout), for every carrier of it:
// the socket's vector write and a shared slot are given the same encoded
// parts, and what either receives is checked by the same decoder against the
// same limit, so that the rules a peer meets are written once.
#pragma once

#include "base/limits.h"
#include "hooks/transaction_limit.h"
#include "socket/wire.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace binder_host {

// A frame ready to go: its header, with the length set, and its parts in
// order (header, records, zero padding, data). It points at the records and
// the data it was given, which must outlive it.
class EncodedFrame {
public:
    // The most parts a frame has.
    static constexpr int kMaxParts = 4;

    EncodedFrame(const wire::FrameHeader& header, const uint8_t* meta, size_t metaLength,
                 const uint8_t* data, size_t dataLength);
    EncodedFrame(const EncodedFrame&) = delete;
    EncodedFrame& operator=(const EncodedFrame&) = delete;

    const wire::FrameHeader& header() const { return header_; }
    // Bytes of the whole frame.
    size_t size() const { return sizeof header_ + header_.length; }
    // Fills `parts` (kMaxParts of room) with the frame's bytes in order, the
    // empty ones left out; returns how many.
    int parts(iovec* parts) const;
    // Writes the whole frame, size() bytes, to `out`. The data may already
    // lie within them, written in place at kDataOffsetAlone of `out`: it is
    // then left there, or moved on past the records.
    void copyTo(uint8_t* out) const;
    // Where the data of a frame without records begins.
    static constexpr size_t kDataOffsetAlone = sizeof(wire::FrameHeader) + wire::paddingAfter(0);

private:
    wire::FrameHeader header_;
    const uint8_t* meta_;
    size_t metaLength_;
    size_t padding_;
    const uint8_t* data_;
    size_t dataLength_;
};

// Whether the most parcel data a received frame may carry is fixed, or
// follows the process's transaction size limit of the moment, should it have
// been raised since the receiver was made.
enum class DataLimit { Fixed, FollowsTransactionLimit };

// Checks what a peer sent, part by part as it comes, against one limit.
class FrameDecoder {
public:
    FrameDecoder(size_t maxData, DataLimit limit) : maxData_(maxData), limit_(limit) {}

    // The most parcel data a frame may carry now.
    size_t dataLimit() const {
        if (limit_ == DataLimit::Fixed) return maxData_;
        const size_t now = std::min<size_t>(transactionLimit(), kMaxParcelSize);
        return now > maxData_ ? now : maxData_;
    }
    // The header's own rules, and its data within dataLimit().
    [[nodiscard]] wire::Fault checkHeader(const wire::FrameHeader& header) const {
        return wire::checkHeader(header, dataLimit());
    }
    // Bytes between the header and the data: records and padding.
    static size_t metaLength(const wire::FrameHeader& header) {
        return header.length - header.dataLength;
    }
    // The records and padding of a checked header, in this process's memory:
    // without objects they must be zeros, and *meta is emptied; with objects
    // they are kept in *meta for the records' parser, which checks the
    // padding after them.
    [[nodiscard]] wire::Fault takeMeta(const wire::FrameHeader& header, const uint8_t* bytes,
                                       std::vector<uint8_t>* meta) const {
        if (header.objectCount != 0) return keepRecords(header, bytes, meta);
        meta->clear();
        return wire::checkPaddingOnly(bytes, metaLength(header));
    }

private:
    static wire::Fault keepRecords(const wire::FrameHeader& header, const uint8_t* bytes,
                                   std::vector<uint8_t>* meta);

    size_t maxData_;
    DataLimit limit_;
};

}  // namespace binder_host
