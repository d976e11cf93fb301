/*
 * Puts protocol faults into words and converts object records, hellos and dump arguments to and
 * from the bytes of a frame. The decoders check lengths before they read and answer with the first
 * Fault they meet, and encodeDumpArgs() keeps to the same count limit that decodeDumpArgs()
 * enforces. Numbers are copied with memcpy in the machine's own byte order, so buffers need no
 * alignment but both ends must agree on that order. No function here keeps state between calls.
 */
#include "socket/wire.h"

#include <algorithm>

namespace binder_host::wire {

// The texts are string literals, valid for the life of the process and not to be freed. With no
// default case, a compiler that checks switches over enums can point out a fault added without a
// text.
const char* describe(Fault fault) {
    switch (fault) {
        case Fault::None: return "no fault";
        case Fault::UnknownType: return "unknown frame type";
        case Fault::ReservedHeaderBits: return "reserved header bits set";
        case Fault::DataLongerThanFrame: return "data longer than the frame";
        case Fault::DataOverLimit: return "data over the transaction size limit";
        case Fault::RecordsTooLong: return "object records longer than a frame may carry";
        case Fault::DataMisaligned: return "data not on a 64-byte boundary";
        case Fault::TooManyObjects: return "too many objects";
        case Fault::RecordsShorterThanCount: return "fewer record bytes than the object count needs";
        case Fault::PaddingNotZero: return "padding not zero";
        case Fault::RecordTruncated: return "object record cut short";
        case Fault::UnknownObjectKind: return "unknown object kind";
        case Fault::NullWithHandle: return "null object with a handle or descriptor";
        case Fault::DescriptorTooLong: return "descriptor too long";
        case Fault::DescriptorTruncated: return "descriptor cut short";
        case Fault::ReceiverWithDescriptor: return "receiver's binder with a descriptor";
        case Fault::UnknownHandle: return "a handle that was never given out, or too many";
        case Fault::ObjectOutsideData: return "object not at a binder object of the data";
        case Fault::EndInsideFrame: return "the stream ended inside a frame";
        case Fault::NoMemoryForFrame: return "no memory for the frame's data";
        case Fault::DescriptorsDropped:
            return "the kernel dropped descriptors sent with a frame: this process is out of "
                   "descriptors";
        case Fault::TooManyDescriptors: return "more descriptors at once than a frame carries";
        case Fault::OverSessionDescriptorBudget:
            return "more descriptors than a session may hold";
        case Fault::FrameStalled: return "a frame begun and not finished within its deadline";
        case Fault::OverPeerMemoryShare:
            return "frames in progress past its process's share of memory";
        case Fault::ProcessMemorySpent:
            return "a frame in progress past the memory this process keeps for its peers";
        case Fault::NotAHello: return "not a hello";
        case Fault::HelloWithObjects: return "hello with the wrong objects";
        case Fault::HelloSize: return "hello of the wrong size";
        case Fault::UnsupportedVersion: return "unsupported protocol version";
        case Fault::ZeroTransactionLimit: return "zero transaction size limit";
        case Fault::EntriesSize: return "entry list of the wrong size";
        case Fault::ZeroCount: return "entry with a count of zero";
        case Fault::ReleaseOfUnheldHandle: return "release of references the peer does not hold";
        case Fault::AcquiredUnpinnedHandle: return "acquired a binder that was not sent";
        case Fault::ObjectsWhereNoneBelong: return "objects where none belong";
        case Fault::UnexpectedFrame: return "unexpected frame";
        case Fault::OfferWithoutSocket: return "channel offer without a socket";
        case Fault::OfferOfAnUsedSocket:
            return "channel offer of a socket that is no new connected stream socket";
        case Fault::TooManyChannels: return "too many channels";
        case Fault::DescriptorFrameWithoutDescriptor: return "descriptor frame without a descriptor";
        case Fault::TooManyPendingDumps: return "too many dumps' descriptors";
        case Fault::DuplicateDumpId: return "a second descriptor for one dump";
        case Fault::RegionFrameMalformed:
            return "a region frame without its one descriptor, or with data, a code or flags";
        case Fault::RegionNotForAChannel: return "a region that no channel offer follows";
        case Fault::ChannelWithoutItsRegion: return "a channel offer without its region";
        case Fault::RegionRefused:
            return "a region that is not a sealed memory file of the agreed size";
        case Fault::SlotCorrupt: return "a corrupt slot in the channel's region";
        case Fault::SlotFrameSize: return "a slot message that is not one whole frame";
        case Fault::SlotOutOfOrder:
            return "a slot message after socket frames it says came later";
        case Fault::UnexpectedInSlot: return "a frame that does not go by the slot";
        case Fault::DumpArgsTruncated: return "dump arguments cut short";
        case Fault::TooManyDumpArgs: return "too many dump arguments";
        case Fault::DumpArgsTooLong: return "dump arguments longer than their limit";
        case Fault::DumpArgTruncated: return "dump argument cut short";
        case Fault::DumpArgsTrailingBytes: return "bytes after the dump arguments";
    }
    // Reached by a value that matches no case, such as a number cast to Fault.
    return "unknown fault";
}

// `out` must have room for recordSize(descriptor.size()) bytes, which is not checked here. The
// result is how far the caller moves on to place the next record.
size_t encodeRecord(uint8_t* out, ObjectRecord record, std::string_view descriptor) {
    // Overwrites whatever length the caller set, so that it always agrees with the bytes that
    // follow. The record is a copy; the caller's own stays as it was.
    record.descriptorLength = static_cast<uint32_t>(descriptor.size());
    std::memcpy(out, &record, sizeof record);
    if (descriptor.empty()) return sizeof record;
    std::memcpy(out + sizeof record, descriptor.data(), descriptor.size());
    // The caller's buffer starts zeroed; the padding is already there.
    return recordSize(descriptor.size());
}

// Caps the limit instead of cutting off its high bits: with a 64-bit size_t, 5368709120 goes out
// as 4294967295, where a plain cast would give 1073741824. A limit of 0 passes through and is
// refused by decodeHello().
HelloData makeHello(size_t transactionLimit) {
    return HelloData{kProtocolVersion,
                     static_cast<uint32_t>(std::min<size_t>(transactionLimit, UINT32_MAX))};
}

// `data` must hold the dataLength bytes the header states. `*hello` is untouched by the first
// three faults but already filled when the version or the limit is refused, so use it only after
// Fault::None.
Fault decodeHello(const FrameHeader& header, const uint8_t* data, FrameType type, uint32_t objects,
                  HelloData* hello) {
    if (!isType(header, type)) return Fault::NotAHello;
    if (header.objectCount != objects) return Fault::HelloWithObjects;
    if (header.dataLength != sizeof(HelloData)) return Fault::HelloSize;
    std::memcpy(hello, data, sizeof *hello);
    // Versions must be equal; neither a newer nor an older peer is accepted.
    if (hello->version != kProtocolVersion) return Fault::UnsupportedVersion;
    if (hello->transactionLimit == 0) return Fault::ZeroTransactionLimit;
    return Fault::None;
}

// Writes a 4-byte count, then for each argument a 4-byte length, its bytes without the terminating
// zero, and padding to a multiple of 4. The single argument "-a" takes 4 + 4 + 4 = 12 bytes. On an
// error `*out` holds whatever was written so far and must not be sent.
binder_status_t encodeDumpArgs(const char** args, uint32_t count, std::vector<uint8_t>* out) {
    if (count > kMaxDumpArgs) return STATUS_BAD_VALUE;
    std::vector<uint8_t>& data = *out;
    data.assign(4, 0);
    std::memcpy(data.data(), &count, 4);
    for (uint32_t i = 0; i < count; ++i) {
        if (args[i] == nullptr) return STATUS_UNEXPECTED_NULL;
        const uint32_t length = static_cast<uint32_t>(std::strlen(args[i]));
        if (data.size() + 4 + length > kMaxDumpArgBytes) return STATUS_BAD_VALUE;
        // An offset rather than a pointer, since the resize may move the buffer.
        const size_t at = data.size();
        // Rounds up to a multiple of 4: a length of 5 takes 8 bytes, 4 takes 4 and 0 takes none.
        // The new bytes are zero, which fills the padding.
        data.resize(at + 4 + ((length + 3u) & ~3u), 0);
        std::memcpy(data.data() + at, &length, 4);
        std::memcpy(data.data() + at + 4, args[i], length);
    }
    return STATUS_OK;
}

// Appends to `*args` without clearing it, and on a fault leaves the arguments decoded so far, so a
// caller should pass an empty list and use it only after Fault::None.
Fault decodeDumpArgs(const uint8_t* data, size_t size, std::vector<std::string>* args) {
    uint32_t argc = 0;
    if (size < 4) return Fault::DumpArgsTruncated;
    // The bound a sender keeps (encodeDumpArgs), kept here too.
    if (size > kMaxDumpArgBytes) return Fault::DumpArgsTooLong;
    std::memcpy(&argc, data, 4);
    if (argc > kMaxDumpArgs) return Fault::TooManyDumpArgs;
    // `at` never passes `size`, as each step forward is checked first; that keeps the unsigned
    // `size - at` from wrapping.
    size_t at = 4;
    for (uint32_t i = 0; i < argc; ++i) {
        uint32_t length = 0;
        if (size - at < 4) return Fault::DumpArgTruncated;
        std::memcpy(&length, data + at, 4);
        at += 4;
        // The length itself is compared too: where size_t is 32 bits,
        // padding a length near 2^32 wraps to almost nothing.
        const size_t room = (size_t{length} + 3) & ~size_t{3};
        // With 4 bytes left, a length of 3 fits with its padding, while a length of 5 needs 8 and
        // is refused.
        if (size - at < length || size - at < room) return Fault::DumpArgTruncated;
        // Built from pointer and length, so the bytes need no terminator and a zero byte inside an
        // argument is kept.
        args->emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += room;
    }
    // The list must fill the data exactly: four zero bytes are a valid empty list, but anything
    // after the last argument's padding is a fault.
    return at == size ? Fault::None : Fault::DumpArgsTrailingBytes;
}

}  // namespace binder_host::wire
