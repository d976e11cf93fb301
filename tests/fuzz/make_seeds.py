#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under tests/fuzz/corpus/.

The seeds are checked in; run this again only to change them. Each seed is
one meaningful input: a well-formed request for every transaction code, a
reply for every method, the reads of every kind, and a few malformed ones.
The input layouts are described at the top of each *_fuzzer.cpp.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
DESCRIPTOR = b"vendor.tavik.hardware.zelnfc.IZelNfc"
HASH = b"4d07c2f9e815ab36d0f4e927c5a18b3f60e2d7a5"


def i32(v):
    return struct.pack("<i", v)


def i64(v):
    return struct.pack("<q", v)


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def string(s):
    if s is None:
        return i32(-1)
    return i32(len(s)) + pad4(s + b"\0")


def byte_array(b):
    if b is None:
        return i32(-1)
    return i32(len(b)) + pad4(b)


def status_header(exception=0, service_specific=0, message=None):
    return i32(exception) + i32(service_specific) + string(message)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- stub_handler: [code selector] [mode] [answer] [request bytes]
SEL = {"getVendorParam": 0, "ioctl": 1, "isJcopUpdateRequired": 2,
       "isLsUpdateRequired": 3, "resetEse": 4, "setEseUpdateState": 5,
       "setZelTransitConfig": 6, "setVendorParam": 7, "getInterfaceHash": 8,
       "getInterfaceVersion": 9, "code0": 10, "firstUnknown": 11}
REQUESTS = {
    "getVendorParam": string(b"nfc.key"),
    "ioctl": i64(-0x123456789A) + byte_array(b"\x01\x02\x03"),
    "isJcopUpdateRequired": b"",
    "isLsUpdateRequired": b"",
    "resetEse": i64(5),
    "setEseUpdateState": i64(4),
    "setZelTransitConfig": string(b"transit=on"),
    "setVendorParam": string(b"nfc.key") + string(b"nfc.value"),
    "getInterfaceHash": b"",
    "getInterfaceVersion": b"",
}


def stub(name, method, request, mode=0, answer=0):
    write("stub_handler", name, bytes([SEL[method], mode, answer]) + request)


for method, request in REQUESTS.items():
    stub("ok-" + method, method, request)
stub("exception-getVendorParam", "getVendorParam", REQUESTS["getVendorParam"], answer=1)
stub("service-specific-ioctl", "ioctl", REQUESTS["ioctl"], answer=2)
stub("exception-no-message-setVendorParam", "setVendorParam",
     REQUESTS["setVendorParam"], answer=3)
stub("oneway-resetEse", "resetEse", REQUESTS["resetEse"], mode=1)
stub("direct-setZelTransitConfig", "setZelTransitConfig",
     REQUESTS["setZelTransitConfig"], mode=4)
stub("own-token-isJcopUpdateRequired", "isJcopUpdateRequired", string(DESCRIPTOR), mode=2)
stub("foreign-token-isLsUpdateRequired", "isLsUpdateRequired", string(b"other.IFace"), mode=2)
stub("null-token-getInterfaceVersion", "getInterfaceVersion", string(None), mode=2)
stub("unknown-code0", "code0", b"")
stub("unknown-first-after-last", "firstUnknown", b"")
write("stub_handler", "unknown-raw-code", bytes([12]) + i32(0x5F434D44) + bytes([0, 0]))
stub("short-getVendorParam", "getVendorParam", i32(100) + b"abcd")
stub("null-key-getVendorParam", "getVendorParam", string(None))
stub("huge-length-setVendorParam", "setVendorParam", i32(0x7FFFFFFF) + b"abcd")
stub("second-arg-missing-setVendorParam", "setVendorParam", string(b"nfc.key"))
stub("bad-utf8-setZelTransitConfig", "setZelTransitConfig", i32(2) + b"\xc3\x28\0\0")
stub("no-nul-getVendorParam", "getVendorParam", i32(3) + b"abcd")
stub("negative-count-ioctl", "ioctl", i64(1) + i32(-2))
stub("count-past-end-ioctl", "ioctl", i64(1) + i32(64) + b"\1\2\3\4")
stub("null-data-ioctl", "ioctl", i64(1) + byte_array(None))
stub("short-int64-resetEse", "resetEse", b"\1\2\3\4")
stub("unnamed-state-setEseUpdateState", "setEseUpdateState", i64(-9))
stub("trailing-bytes-isJcopUpdateRequired", "isJcopUpdateRequired", i32(7) * 3)

# ---- proxy_reply: [status selector] [fallback] [reply bytes]
OK, UNKNOWN, DEAD, FAILED = 0, 2, 3, 4


def proxy(name, reply, status=OK, fallback=0):
    write("proxy_reply", name, bytes([status, fallback]) + reply)


OK_HEADER = status_header()
proxy("ok-string", OK_HEADER + string(b"served text"))
proxy("ok-hash", OK_HEADER + string(HASH))
proxy("ok-bytes", OK_HEADER + byte_array(b"\x5e\x00\xff"))
proxy("ok-empty-bytes", OK_HEADER + byte_array(b""))
proxy("ok-true", OK_HEADER + i32(1))
proxy("ok-false", OK_HEADER + i32(0))
proxy("ok-version", OK_HEADER + i32(1))
proxy("ok-long-message-ignored", status_header(0, 0, b"ignored") + i32(1))
proxy("exception-with-message", status_header(-5, 0, b"refused by the service"))
proxy("exception-without-message", status_header(-7))
proxy("service-specific", status_header(-8, -17, b"service error"))
proxy("transaction-failed-claimed", status_header(-129, 0, None) + i32(1))
proxy("empty-reply", b"")
proxy("header-without-result", OK_HEADER)
proxy("truncated-header", i32(0))
proxy("header-message-past-end", i32(-5) + i32(0) + i32(50) + b"abcd")
proxy("ok-null-string-result", OK_HEADER + string(None))
proxy("ok-null-bytes-result", OK_HEADER + byte_array(None))
proxy("ok-string-past-end", OK_HEADER + i32(40) + b"abcdefgh")
proxy("unknown-transaction-no-fallback", b"", status=UNKNOWN)
proxy("unknown-transaction-fallback", b"", status=UNKNOWN, fallback=1)
proxy("dead-object", b"", status=DEAD)
proxy("failed-transaction", OK_HEADER + i32(1), status=FAILED)
write("proxy_reply", "raw-status-positive", bytes([7]) + i32(1) + bytes([0]))

# ---- parcel_reader: [u16 length] [data] [script]
(SET_POS, R32, R64, RBOOL, RSTR, RARR, RBINDER, RHEADER, W32, WBINDER,
 RSTDSTR, RSTDARR) = range(12)
GIVE, REFUSE, GIVE_NULL = 0, 1, 2


def parcel(name, data, script):
    write("parcel_reader", name, struct.pack("<H", len(data)) + data + bytes(script))


def pos(p):
    return [SET_POS] + list(struct.pack("<h", p))


parcel("ints", i32(-1) + i64(1 << 40) + i32(2), [R32, R64, RBOOL, R32])
parcel("string-give", string(b"hello"), [RSTR, GIVE])
parcel("string-refuse", string(b"hello"), [RSTR, REFUSE])
parcel("string-give-null", string(b"hello"), [RSTR, GIVE_NULL])
parcel("null-string", string(None), [RSTR, GIVE] + pos(0) + [RSTDSTR])
parcel("empty-string", string(b""), [RSTDSTR])
parcel("bytes-give", byte_array(b"\1\2\3\4\5"), [RARR, GIVE])
parcel("bytes-refuse", byte_array(b"\1\2\3\4\5"), [RARR, REFUSE] + pos(0) + [RSTDARR])
parcel("null-bytes", byte_array(None), [RARR, GIVE] + pos(0) + [RSTDARR])
parcel("status-header", status_header(-8, 3, b"why") + status_header(), [RHEADER, RHEADER])
parcel("status-header-transaction-failed", status_header(-129), [RHEADER])
parcel("binder-roundtrip", b"", [WBINDER, 1, WBINDER, 0] + pos(0) + [RBINDER, RBINDER])
parcel("binder-overwritten", b"", [WBINDER, 1] + pos(4) + [W32, 1, 2, 3, 4] + pos(0) + [RBINDER])
parcel("binder-tag-forged", b"bndr\0\0\0\0", [RBINDER, R32])
parcel("positions", i32(7) * 4, pos(-1) + pos(12) + [R32, R32] + pos(100) + [R64, RSTR, GIVE])
parcel("lying-string-length", i32(0x7FFFFFFF) + b"abcd", [RSTR, GIVE, RSTDSTR])
parcel("lying-array-length", i32(0x7FFFFFF0) + b"abcd", [RARR, GIVE])
parcel("negative-array-length", i32(-7) + b"abcd", [RARR, GIVE])
parcel("string-without-nul", i32(4) + b"abcd", [RSTR, GIVE])
parcel("odd-size", b"\1\2\3\4\5", [R32, R32] + pos(1) + [R32])
parcel("write-past-end", b"", pos(10) + [W32, 9, 9, 9, 9] + pos(0) + [R64, R64])


# ---- socket_session: [mode] [bytes]; mode 0 before the hello, 1 on the
# control socket, 2 on a channel; +4 passes a socket with the bytes.
# The malformed frames kept for the transport's tests, at their stage...
FRAMES = os.path.join(HERE, "..", "data", "frames")
STAGES = {"connect": 0, "session": 1, "channel": 2}
with open(os.path.join(FRAMES, "index.txt")) as index:
    for line in index:
        if not line.strip() or line.startswith("#"):
            continue
        name, stage = line.split()[:2]
        with open(os.path.join(FRAMES, name + ".bin"), "rb") as f:
            write("socket_session", "frames-" + name, bytes([STAGES[stage]]) + f.read())

# ...and well-formed ones: header, records with their descriptors, zeros up
# to 64 bytes from the frame's start, data.
HELLO, CHANNEL, RELEASE, TRANSACTION, REPLY, PING, DUMP, DESCRIPTOR = 1, 3, 4, 5, 6, 7, 8, 10
NULL, SENDER, RECEIVER = 0, 1, 2
ROOT = 1
BINDER_TAG = b"bndr" + b"\0" * 4
NULL_TAG = b"null" + b"\0" * 4


def record(offset, kind, handle, descriptor=b""):
    return (struct.pack("<IIQII", offset, kind, handle, len(descriptor), 0)
            + descriptor + b"\0" * (-len(descriptor) % 8))


def frame(kind, data=b"", records=(), txn=0, target=0, code=0, flags=0):
    meta = b"".join(records)
    meta += b"\0" * (-(40 + len(meta)) % 64)
    header = struct.pack("<HHIQQIIII", kind, 0, len(meta) + len(data), txn, target,
                         code, flags, len(records), len(data))
    return header + meta + data


def session(name, mode, *frames):
    write("socket_session", name, bytes([mode]) + b"".join(frames))


session("hello", 0, frame(HELLO, struct.pack("<II", 1, 1 << 20)))
session("release-root", 1, frame(RELEASE, struct.pack("<QII", ROOT, 1, 0)))
session("offer-channel", 1 | 4, frame(CHANNEL))
session("dump-descriptor", 1 | 4, frame(DESCRIPTOR, code=3))
session("ping-root", 2, frame(PING, txn=1, target=ROOT))
session("transact-root", 2, frame(TRANSACTION, i32(7) * 3, txn=1, target=ROOT, code=9))
session("transact-oneway", 2, frame(TRANSACTION, b"", txn=1, target=ROOT, code=9, flags=1))
session("transact-twice", 2, frame(TRANSACTION, b"", txn=1, target=ROOT, code=9),
        frame(TRANSACTION, b"", txn=2, target=ROOT, code=9))
session("echo-sender-binder", 2,
        frame(TRANSACTION, BINDER_TAG, [record(0, SENDER, 5, b"peer.IThing")], txn=1,
              target=ROOT, code=1))
session("echo-root-back", 2,
        frame(TRANSACTION, BINDER_TAG, [record(0, RECEIVER, ROOT)], txn=1, target=ROOT,
              code=1))
session("echo-null", 2,
        frame(TRANSACTION, NULL_TAG, [record(0, NULL, 0)], txn=1, target=ROOT, code=1))
session("nested-call", 2,
        frame(TRANSACTION, BINDER_TAG, [record(0, SENDER, 5, b"peer.IThing")], txn=1,
              target=ROOT, code=2))
session("two-objects", 2,
        frame(TRANSACTION, BINDER_TAG + NULL_TAG,
              [record(0, SENDER, 5, b"a"), record(8, NULL, 0)], txn=1, target=ROOT, code=1))
session("dump-root", 2 | 4,
        frame(DUMP, i32(1) + i32(2) + b"-a\0\0", txn=1, target=ROOT))
session("never-sent-handle", 2,
        frame(TRANSACTION, BINDER_TAG, [record(0, RECEIVER, 77)], txn=1, target=ROOT, code=1))
session("release-never-sent", 1, frame(RELEASE, struct.pack("<QII", 42, 1, 0)))
# An empty input: the first one to run a channel through the thread pool,
# which once bound a misaligned reference to the packed epoll_event.
write("socket_session", "empty", b"")


# ---- slot_reader: [payload bytes u8] [mode u8] [start count u32] [asked id u64]
# [region bytes]; mode bit 0 the reply slot, bit 1 read with the asked id.
REQUEST_SLOT, REPLY_SLOT = 0, 1
REQUEST_KIND, REPLY_KIND = 1, 2


def slot_line(seq, length, kind, flags=0, txn=0, socket_frames=0, beside=0):
    """A slot's control line: sequence, sleepers, taken, beside, then the header."""
    return struct.pack("<IIIIIHHQI", seq, 0, 0, beside, length, kind, flags, txn,
                       socket_frames).ljust(64, b"\0")


def slot_region(payload_bytes, slot, seq, length, kind, flags=0, txn=0, payload=b""):
    p = (payload_bytes + 63) // 64 * 64
    region = bytearray(320 + 2 * p)
    line = 192 + 64 * slot
    region[line:line + 64] = slot_line(seq, length, kind, flags, txn)
    at = 320 + p * slot
    region[at:at + len(payload)] = payload
    return bytes(region)


def slot_seed(name, payload_bytes, mode, start, asked, region):
    write("slot_reader", name, struct.pack("<BBIQ", payload_bytes, mode, start, asked) + region)


PATTERN = bytes(range(64))
slot_seed("request", 64, 0, 0, 0,
          slot_region(64, REQUEST_SLOT, 1, 16, REQUEST_KIND, txn=7, payload=PATTERN[:16]))
slot_seed("reply-asked-id-full-slot", 64, 3, 5, 9,
          slot_region(64, REPLY_SLOT, 6, 64, REPLY_KIND, txn=9, payload=PATTERN))
slot_seed("reply-to-another-request", 64, 3, 5, 9,
          slot_region(64, REPLY_SLOT, 6, 16, REPLY_KIND, txn=8))
slot_seed("length-one-past-the-slot", 64, 0, 0, 0,
          slot_region(64, REQUEST_SLOT, 1, 65, REQUEST_KIND))
slot_seed("length-minus-one", 64, 1, 0, 0,
          slot_region(64, REPLY_SLOT, 1, 0xFFFFFFFF, REPLY_KIND))
slot_seed("kind-of-the-other-slot", 64, 0, 0, 0,
          slot_region(64, REQUEST_SLOT, 1, 16, REPLY_KIND))
slot_seed("unknown-flag", 64, 1, 0, 0,
          slot_region(64, REPLY_SLOT, 1, 16, REPLY_KIND, flags=0x8000))
slot_seed("count-skips-one", 64, 0, 0, 0,
          slot_region(64, REQUEST_SLOT, 2, 16, REQUEST_KIND))
slot_seed("count-wraps", 64, 0, 0x7FFFFFFF, 0,
          slot_region(64, REQUEST_SLOT, 0, 16, REQUEST_KIND, payload=PATTERN[:16]))
slot_seed("unchanged", 64, 1, 3, 0,
          slot_region(64, REPLY_SLOT, 3, 16, REPLY_KIND))
slot_seed("ended-mark", 64, 0, 0, 0,
          slot_region(64, REQUEST_SLOT, 0x80000001, 16, REQUEST_KIND))
slot_seed("no-payload-room", 0, 0, 0, 0, slot_region(0, REQUEST_SLOT, 1, 1, REQUEST_KIND))
write("slot_reader", "empty", b"")


# ---- shm_link: [socket bytes: u16 n] [n bytes] [request slot line: 64] [payload]
FRAME_KIND = 3
DOORBELL = 12


def link_seed(name, socket=b"", line=b"", payload=b""):
    write("shm_link", name, struct.pack("<H", len(socket)) + socket + line.ljust(64, b"\0")
          + payload)


ping = frame(PING, txn=1, target=ROOT)
link_seed("ping-by-the-slot", line=slot_line(1, len(ping), FRAME_KIND), payload=ping)
call = frame(TRANSACTION, i32(7) * 3, txn=1, target=ROOT, code=9)
link_seed("call-rung", socket=frame(DOORBELL), line=slot_line(1, len(call), FRAME_KIND),
          payload=call)
oneway = frame(TRANSACTION, b"", txn=1, target=ROOT, code=9, flags=1)
after = frame(TRANSACTION, b"", txn=2, target=ROOT, code=9)
link_seed("one-way-on-the-socket-then-the-slot", socket=oneway,
          line=slot_line(1, len(after), FRAME_KIND, socket_frames=1), payload=after)
link_seed("slot-says-a-socket-frame-it-never-got", line=slot_line(1, len(ping), FRAME_KIND,
                                                                  socket_frames=1), payload=ping)
link_seed("frame-longer-than-the-slot-says", line=slot_line(1, 40, FRAME_KIND), payload=call)
link_seed("one-way-in-the-slot", line=slot_line(1, len(oneway), FRAME_KIND), payload=oneway)
# The region's end marked in the sequence word with no message: nothing to
# take, and a reader in the pool gives the channel back rather than looking
# again for ever.
link_seed("ended-bit-alone", line=slot_line(0x80000000, 0, 0))
# A writer that says a frame comes by the socket and sends none.
link_seed("beside-says-a-frame-it-never-sent", line=slot_line(0, 0, 0, beside=1))
link_seed("empty", b"")

