/*
 * Lays a frame out for sending, either as a list of pieces for a vector write or as one contiguous
 * copy, and stores the records of a received one. Both ways out follow the same order and skip
 * empty pieces, so they yield the same bytes.
 */
#include "socket/frame_codec.h"

#include <cstring>
#include <new>

namespace binder_host {

namespace {

// Padding pieces point here, so a padding may never be longer than kDataAlignment.
const uint8_t kZeros[wire::kDataAlignment] = {};

}  // namespace

EncodedFrame::EncodedFrame(const wire::FrameHeader& header, const uint8_t* meta, size_t metaLength,
                           const uint8_t* data, size_t dataLength)
    : header_(header),
      meta_(meta),
      metaLength_(metaLength),
      padding_(wire::paddingAfter(metaLength)),
      data_(data),
      dataLength_(dataLength) {
    // Only the length is filled in, on the frame's own copy of the header; the caller must have
    // set dataLength to match the data.
    header_.length = static_cast<uint32_t>(metaLength_ + padding_ + dataLength_);
}

int EncodedFrame::parts(iovec* parts) const {
    int count = 0;
    // The entry points into this object, which must therefore stay alive until the parts are
    // written.
    parts[count++] = iovec{const_cast<wire::FrameHeader*>(&header_), sizeof header_};
    if (metaLength_ > 0) parts[count++] = iovec{const_cast<uint8_t*>(meta_), metaLength_};
    if (padding_ > 0) parts[count++] = iovec{const_cast<uint8_t*>(kZeros), padding_};
    if (dataLength_ > 0) parts[count++] = iovec{const_cast<uint8_t*>(data_), dataLength_};
    return count;
}

void EncodedFrame::copyTo(uint8_t* out) const {
    // The data first: it may have been written in place already, at the
    // offset a frame without records has (kDataOffsetAlone), and records
    // then move it on (memmove, which costs what memcpy does).
    const size_t dataAt = sizeof header_ + metaLength_ + padding_;
    if (dataLength_ > 0 && data_ != out + dataAt) std::memmove(out + dataAt, data_, dataLength_);
    std::memcpy(out, &header_, sizeof header_);
    if (metaLength_ > 0) std::memcpy(out + sizeof header_, meta_, metaLength_);
    if (padding_ > 0) std::memset(out + sizeof header_ + metaLength_, 0, padding_);
}

// Needs a header that passed checkHeader, since the size copied is a difference of two of its
// fields. Failed allocation becomes a fault, not an exception.
wire::Fault FrameDecoder::keepRecords(const wire::FrameHeader& header, const uint8_t* bytes,
                                      std::vector<uint8_t>* meta) {
    try {
        meta->assign(bytes, bytes + metaLength(header));
    } catch (const std::bad_alloc&) {
        return wire::Fault::NoMemoryForFrame;
    }
    return wire::Fault::None;
}

}  // namespace binder_host
