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


# ---- socket_session: a program of steps [op] [n] [n argument bytes] (the
# ops and their arguments are described at the top of
# socket_session_fuzzer.cpp). Sockets are numbered as they come: each
# connection's control socket, then the channels offered either way and the
# peer's ends of the socket pairs it passed.
CONNECT, SEND, FRAME, ANSWER, HANGUP, CALL, PAUSE, REPEAT, SLOT, LIMIT = range(10)
# connect: a good hello, with shared memory, then a channel, with a region
GOOD_HELLO, SHM_HELLO, WITH_CHANNEL, WITH_REGION = 1, 2, 4, 8
# descriptor kinds, in bits 3-5 of a count (bits 0-2); bit 6 one a message
SOCKET_END, REGION_FD, REGION_WRONG_SIZE, REGION_UNSEALED, PIPE_READ, PIPE_WRITE, \
    SOCKET_AGAIN, ONE_OF_EACH = range(8)
SPREAD = 0x40
# frame shapes
FLAG1, TOKEN, PEER_BINDER, ROOT_BACK, NULL_BINDER, FLAG_0X10 = 1, 2, 4, 8, 16, 32
# answer: the status (OK, DEAD, FAILED_TRANSACTION, 1), a binder in the reply,
# refuse the channel, read only
ANSWER_DEAD, ANSWER_FAILED, ANSWER_ONE, ANSWER_BINDER, REFUSE, READ_ONLY = 1, 2, 3, 4, 8, 16
# call: what the service does with the binder a request of code 3 left it
CALL_TWO_WAY, CALL_ONE_WAY, CALL_PING, CALL_DUMP, CALL_WITH_BINDER = range(5)
# the service's codes (after its interface token)
ECHO, NESTED, PARK, BIG_REPLY, NESTED_DUMP = 1, 2, 3, 4, 5
ECHO_TOKEN = b"vendor.tavik.fuzz.IEcho"


def fds(kind, count=1):
    return kind << 3 | count


def op(code, *args, data=b""):
    body = bytes(args) + data
    assert len(body) <= 255, (code, len(body))
    return bytes([code, len(body)]) + body


def send_all(sock, spec, payload):
    """The bytes in send steps of at most 253 bytes, the descriptors on the first."""
    out = b""
    for at in range(0, max(len(payload), 1), 253):
        out += op(SEND, sock, spec if at == 0 else 0, data=payload[at:at + 253])
    return out


def legacy(mode, payload):
    """The program of the target's first format, [mode] [bytes]: the bytes in
    place of the hello (0), on the control socket after one (1), or on a
    channel offered after it (2, 3); +4 passes a socket with them."""
    stage = mode & 3
    spec = fds(SOCKET_END) if mode & 4 else 0
    if stage == 0:
        return op(CONNECT, 0) + send_all(0, spec, payload)
    if stage == 1:
        return op(CONNECT, GOOD_HELLO) + send_all(0, spec, payload)
    return op(CONNECT, GOOD_HELLO | WITH_CHANNEL) + send_all(1, spec, payload)


def step_frame(sock, type, shape=0, code=0, target=1, txn=1, data=b"", spec=0):
    return op(FRAME, sock, spec, type, shape, code, target, txn, data=data)


def program(name, *steps):
    write("socket_session", name, b"".join(steps))


# The inputs named found-* are kept as data, as the fuzzer found them (those
# of the first format converted once with legacy()).


# The malformed frames kept for the transport's tests, at their stage...
FRAMES = os.path.join(HERE, "..", "data", "frames")
STAGES = {"connect": 0, "session": 1, "channel": 2}
with open(os.path.join(FRAMES, "index.txt")) as index:
    for line in index:
        if not line.strip() or line.startswith("#"):
            continue
        name, stage = line.split()[:2]
        with open(os.path.join(FRAMES, name + ".bin"), "rb") as f:
            write("socket_session", "frames-" + name, legacy(STAGES[stage], f.read()))

# ...and well-formed ones: header, records with their descriptors, zeros up
# to 64 bytes from the frame's start, data.
HELLO, CHANNEL, RELEASE, TRANSACTION, REPLY, PING, DUMP, DESCRIPTOR = 1, 3, 4, 5, 6, 7, 8, 10
REFUSED, DOORBELL, REGION = 11, 12, 13
NULL, SENDER, RECEIVER = 0, 1, 2
ROOT = 1
BINDER_TAG = b"bndr" + b"\0" * 4
NULL_TAG = b"null" + b"\0" * 4
TOKEN_BYTES = string(ECHO_TOKEN)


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
    write("socket_session", name, legacy(mode, b"".join(frames)))


def dump_args(*args):
    return i32(len(args)) + b"".join(i32(len(a)) + pad4(a) for a in args)


T = len(TOKEN_BYTES)
session("hello", 0, frame(HELLO, struct.pack("<II", 1, 1 << 20)))
session("release-root", 1, frame(RELEASE, struct.pack("<QII", ROOT, 1, 0)))
session("offer-channel", 1 | 4, frame(CHANNEL))
session("dump-descriptor", 1 | 4, frame(DESCRIPTOR, code=3))
session("ping-root", 2, frame(PING, txn=1, target=ROOT))
session("transact-root", 2,
        frame(TRANSACTION, TOKEN_BYTES + i32(7) * 3, txn=1, target=ROOT, code=9))
session("transact-without-token", 2, frame(TRANSACTION, i32(7) * 3, txn=1, target=ROOT, code=9))
session("transact-oneway", 2, frame(TRANSACTION, b"", txn=1, target=ROOT, code=9, flags=1))
session("transact-twice", 2, frame(TRANSACTION, b"", txn=1, target=ROOT, code=9),
        frame(TRANSACTION, b"", txn=2, target=ROOT, code=9))
session("echo-sender-binder", 2,
        frame(TRANSACTION, TOKEN_BYTES + BINDER_TAG, [record(T, SENDER, 5, b"peer.IThing")],
              txn=1, target=ROOT, code=1))
session("echo-root-back", 2,
        frame(TRANSACTION, TOKEN_BYTES + BINDER_TAG, [record(T, RECEIVER, ROOT)], txn=1,
              target=ROOT, code=1))
session("echo-null", 2,
        frame(TRANSACTION, TOKEN_BYTES + NULL_TAG, [record(T, NULL, 0)], txn=1, target=ROOT,
              code=1))
session("nested-call", 2,
        frame(TRANSACTION, TOKEN_BYTES + BINDER_TAG, [record(T, SENDER, 5, b"peer.IThing")],
              txn=1, target=ROOT, code=2))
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

# Programs. Socket 0 is the first control socket, 1 its channel.
SESSION = op(CONNECT, GOOD_HELLO | WITH_CHANNEL)
# The service's root answers: binders go back in replies, it calls the peer
# inside the peer's call, and dumps the peer's binder in it.
program("call-echo-binder-back", SESSION,
        step_frame(1, TRANSACTION, TOKEN | PEER_BINDER, ECHO), op(ANSWER, 1, 0, 30))
program("call-echo-root-back", SESSION,
        step_frame(1, TRANSACTION, TOKEN | ROOT_BACK, ECHO), op(ANSWER, 1, 0, 30))
program("call-nested-answered", SESSION,
        step_frame(1, TRANSACTION, TOKEN | PEER_BINDER, NESTED), op(ANSWER, 1, ANSWER_BINDER, 30),
        op(ANSWER, 1, 0, 30))
program("call-nested-dump", SESSION,
        step_frame(1, TRANSACTION, TOKEN | PEER_BINDER, NESTED_DUMP), op(ANSWER, 0, 0, 20),
        op(ANSWER, 1, 0, 30), op(ANSWER, 1, 0, 20))
program("call-oneway-with-root", SESSION,
        step_frame(1, TRANSACTION, FLAG1 | TOKEN | ROOT_BACK, ECHO), op(ANSWER, 0, 0, 20))
# The service calls the peer from a thread of its own: it offers a channel
# (socket 2) on the control socket and calls on it; refused, it drops it.
PARKED = SESSION + step_frame(1, TRANSACTION, TOKEN | PEER_BINDER, PARK) + op(ANSWER, 1, 0, 20)
program("call-back-answered", PARKED, op(CALL, CALL_TWO_WAY), op(ANSWER, 0, 0, 30),
        op(ANSWER, 2, 0, 30), op(CALL, CALL_PING), op(ANSWER, 2, 0, 30))
program("call-back-reply-with-binder", PARKED, op(CALL, CALL_WITH_BINDER), op(ANSWER, 0, 0, 30),
        op(ANSWER, 2, ANSWER_BINDER, 30), op(ANSWER, 0, 0, 20))
program("call-back-refused", PARKED, op(CALL, CALL_TWO_WAY), op(ANSWER, 0, 0, 30),
        op(ANSWER, 2, REFUSE, 30), op(CALL, CALL_TWO_WAY), op(ANSWER, 0, 0, 30),
        op(ANSWER, 3, ANSWER_FAILED, 30))
program("call-back-two-at-once", PARKED, op(CALL, CALL_TWO_WAY), op(CALL, CALL_ONE_WAY),
        op(PAUSE, 10), op(ANSWER, 0, 0, 30), op(ANSWER, 2, ANSWER_DEAD, 20),
        op(ANSWER, 3, 0, 20))
program("call-back-dump", PARKED, op(CALL, CALL_DUMP), op(ANSWER, 0, 0, 30),
        op(ANSWER, 2, 0, 30), op(ANSWER, 0, 0, 10))
program("call-back-peer-hangs-up", PARKED, op(CALL, CALL_TWO_WAY), op(ANSWER, 0, 0, 30),
        op(HANGUP, 2, 1))
program("call-back-shared-memory", op(CONNECT, GOOD_HELLO | SHM_HELLO | WITH_CHANNEL),
        step_frame(1, TRANSACTION, TOKEN | PEER_BINDER, PARK), op(ANSWER, 1, 0, 20),
        op(CALL, CALL_PING), op(ANSWER, 0, 0, 30), op(ANSWER, 2, 0, 30))
# Dumps: their descriptor on the control socket, the dump on a channel.
for name, kind in (("pipe", PIPE_WRITE), ("socket", SOCKET_END), ("memfd", REGION_FD),
                   ("pipe-read-end", PIPE_READ)):
    program("dump-into-" + name, SESSION, step_frame(0, DESCRIPTOR, code=3, target=0, txn=0,
                                                     spec=fds(kind)),
            step_frame(1, DUMP, code=3, data=dump_args(b"-a", b"--verbose")),
            op(ANSWER, 1, 0, 30))
program("dump-args-lie", SESSION, step_frame(0, DESCRIPTOR, code=4, target=0, txn=0,
                                             spec=fds(PIPE_WRITE)),
        step_frame(1, DUMP, code=4, data=i32(3) + i32(100) + b"-a\0\0"), op(ANSWER, 1, 0, 20))
program("dump-same-code-twice", SESSION,
        step_frame(0, DESCRIPTOR, code=3, target=0, txn=0, spec=fds(PIPE_WRITE)),
        step_frame(0, DESCRIPTOR, code=3, target=0, txn=0, spec=fds(PIPE_WRITE)))
program("dump-two-channels", op(CONNECT, GOOD_HELLO | WITH_CHANNEL), op(CONNECT, 0),
        step_frame(0, CHANNEL, spec=fds(SOCKET_END), target=0, txn=0),
        step_frame(0, DESCRIPTOR, code=7, target=0, txn=0, spec=fds(PIPE_WRITE)),
        step_frame(0, DESCRIPTOR, code=8, target=0, txn=0, spec=fds(SOCKET_END)),
        step_frame(3, DUMP, code=8, data=dump_args(b"x")),
        step_frame(1, DUMP, code=7, data=dump_args()), op(ANSWER, 1, 0, 30), op(ANSWER, 3, 0, 20))
program("dump-out-of-descriptors", SESSION, op(LIMIT, 1),
        step_frame(0, DESCRIPTOR, code=3, target=0, txn=0, spec=fds(PIPE_WRITE)),
        op(PAUSE, 10), op(LIMIT, 255), step_frame(1, DUMP, code=3, data=dump_args(b"-a")),
        op(ANSWER, 1, 0, 30))
program("dump-descriptor-dropped", SESSION, op(LIMIT, 0),
        step_frame(0, DESCRIPTOR, code=3, target=0, txn=0, spec=fds(PIPE_WRITE)),
        op(PAUSE, 10), op(LIMIT, 255), step_frame(1, DUMP, code=3, data=dump_args(b"-a")),
        op(ANSWER, 1, 0, 30))
# Shared memory in a live session: a region offered with its channel, and
# each way of getting it wrong.
SHM_SESSION = op(CONNECT, GOOD_HELLO | SHM_HELLO)
program("region-channel-served", op(CONNECT, GOOD_HELLO | SHM_HELLO | WITH_CHANNEL | WITH_REGION),
        step_frame(1, TRANSACTION, TOKEN, 9), op(ANSWER, 1, 0, 20),
        op(SLOT, 1, 1, data=frame(PING, txn=2, target=ROOT)), op(ANSWER, 1, 0, 30),
        op(SLOT, 1, 0, data=frame(TRANSACTION, TOKEN_BYTES, txn=3, target=ROOT, code=9)),
        op(PAUSE, 20), op(ANSWER, 1, 0, 20))
program("region-channel-slot-garbage",
        op(CONNECT, GOOD_HELLO | SHM_HELLO | WITH_CHANNEL | WITH_REGION),
        op(SLOT, 1, 1, data=b"\5\0\0\0\xff\xff\xff\xff" + b"\0" * 32), op(ANSWER, 1, 0, 30))
for name, kind in (("wrong-size", REGION_WRONG_SIZE), ("unsealed", REGION_UNSEALED),
                   ("a-pipe", PIPE_READ), ("a-socket", SOCKET_END)):
    program("region-refused-" + name, SHM_SESSION,
            step_frame(0, REGION, target=0, txn=0, spec=fds(kind)),
            step_frame(0, CHANNEL, FLAG1, target=0, txn=0, spec=fds(SOCKET_END)))
program("region-without-shared-memory", op(CONNECT, GOOD_HELLO),
        step_frame(0, REGION, target=0, txn=0, spec=fds(REGION_FD)))
program("region-twice", SHM_SESSION, step_frame(0, REGION, target=0, txn=0, spec=fds(REGION_FD)),
        step_frame(0, REGION, target=0, txn=0, spec=fds(REGION_FD)))
program("region-then-plain-channel", SHM_SESSION,
        step_frame(0, REGION, target=0, txn=0, spec=fds(REGION_FD)),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(SOCKET_END)))
program("region-without-descriptor", SHM_SESSION, step_frame(0, REGION, target=0, txn=0))
program("channel-without-its-region", SHM_SESSION,
        step_frame(0, CHANNEL, FLAG1, target=0, txn=0, spec=fds(SOCKET_END)))
program("region-out-of-descriptors", SHM_SESSION, op(LIMIT, 2),
        step_frame(0, REGION, target=0, txn=0, spec=fds(REGION_FD)),
        step_frame(0, CHANNEL, FLAG1, target=0, txn=0, spec=fds(SOCKET_END)),
        op(PAUSE, 20), op(LIMIT, 255), op(ANSWER, 1, READ_ONLY, 20))
# Hellos: more connections in their hello than one peer may have.
program("hellos-pending-past-the-share", *[op(CONNECT, 0)] * 10,
        op(SEND, 3, 0, data=frame(HELLO, struct.pack("<II", 1, 1 << 20))[:20]),
        op(CONNECT, GOOD_HELLO))
program("hellos-said-before-the-flood",
        *[op(CONNECT, 0) + op(SEND, i, 0, data=frame(HELLO, struct.pack("<II", 1, 1 << 20)))
          for i in range(9)],
        op(CONNECT, 0), op(PAUSE, 5))
# Descriptors: many at once, each on a byte of its own, the same socket
# twice, and this process running out of them while it receives.
program("descriptors-five-at-once", op(CONNECT, GOOD_HELLO),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(SOCKET_END, 5)))
program("descriptors-one-of-each", op(CONNECT, GOOD_HELLO),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(ONE_OF_EACH, 7)))
program("descriptors-each-on-a-byte", op(CONNECT, GOOD_HELLO),
        step_frame(0, CHANNEL, target=0, txn=0, spec=SPREAD | fds(SOCKET_END, 3)),
        step_frame(0, DESCRIPTOR, code=1, target=0, txn=0, spec=fds(PIPE_WRITE)))
program("descriptors-same-socket-twice", op(CONNECT, GOOD_HELLO),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(SOCKET_END)),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(SOCKET_AGAIN)))
program("descriptors-dropped", op(CONNECT, GOOD_HELLO), op(LIMIT, 0),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(PIPE_READ, 3)), op(PAUSE, 10),
        op(LIMIT, 255))
program("descriptors-on-a-channel", SESSION,
        step_frame(1, PING, spec=fds(SOCKET_END, 2)), op(ANSWER, 1, 0, 20))
# Back-pressure: a reply larger than the socket takes while the peer reads
# nothing, and a flood of one-way calls whose Acquired frames fill the
# control socket.
program("reply-waits-for-room", SESSION,
        step_frame(1, TRANSACTION, TOKEN, BIG_REPLY, data=i32(900 * 1024)), op(PAUSE, 120),
        op(ANSWER, 1, READ_ONLY, 60), op(ANSWER, 1, READ_ONLY, 30))
program("reply-never-read", SESSION,
        step_frame(1, TRANSACTION, TOKEN, BIG_REPLY, data=i32(900 * 1024)), op(PAUSE, 30),
        op(HANGUP, 1, 1))
program("control-backlog", SESSION,
        step_frame(1, TRANSACTION, FLAG1 | TOKEN | ROOT_BACK, 9), op(REPEAT, 255),
        op(REPEAT, 255), op(PAUSE, 120), op(ANSWER, 0, READ_ONLY, 60))
program("control-backlog-then-dump", PARKED,
        step_frame(1, TRANSACTION, FLAG1 | TOKEN | ROOT_BACK, 9), op(REPEAT, 255),
        op(REPEAT, 255), op(CALL, CALL_DUMP), op(PAUSE, 50), op(ANSWER, 0, READ_ONLY, 60),
        op(ANSWER, 0, 0, 30), op(ANSWER, 2, 0, 30))
# Hanging up in the middle.
program("hangup-control-mid-call", PARKED, op(CALL, CALL_TWO_WAY), op(PAUSE, 5),
        op(HANGUP, 0, 1))
program("hangup-channel-writing-side", SESSION, op(HANGUP, 1, 0),
        step_frame(0, CHANNEL, target=0, txn=0, spec=fds(SOCKET_END)), op(ANSWER, 2, 0, 10))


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


# ---- shm_link: [mode] [delay] [socket bytes: u16 n] [n bytes] [the peer's slot
# line: 64] [payload]; mode bit 0 the caller's side, bits 1-2 the wait (none,
# a pool thread's, a caller's, the futex waiter's), bit 3 late, 4 ring, 5 hang
# up early, 6 end the region, 7 the peer serves on another CPU.
FRAME_KIND = 3
DOORBELL = 12
CALLER, POOL_WAIT, CALLER_WAIT, FUTEX_WAIT = 1, 1 << 1, 2 << 1, 3 << 1
LATE, RING, HANG_UP, END, SERVES = 8, 16, 32, 64, 128


def link_seed(name, socket=b"", line=b"", payload=b"", mode=0, delay=0):
    write("shm_link", name, bytes([mode, delay]) + struct.pack("<H", len(socket)) + socket
          + line.ljust(64, b"\0") + payload)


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


def waiting_seeds():
    """shm_link's waits: the spin, the park, the sleep, the pool's sweep."""
    reply = frame(REPLY, i32(0), txn=1)
    rung = LATE | RING
    # A pool thread whose request comes while it spins (the peer serves on
    # another CPU), and one whose request comes after it parked, rung.
    link_seed("pool-request-while-spinning", line=slot_line(1, len(call), FRAME_KIND),
              payload=call, mode=POOL_WAIT | rung | SERVES, delay=2)
    link_seed("pool-request-after-the-park-rung", line=slot_line(1, len(call), FRAME_KIND),
              payload=call, mode=POOL_WAIT | rung, delay=100)
    # Published without a ring: the pool's sweep finds it.
    link_seed("pool-request-never-rung-swept", line=slot_line(1, len(call), FRAME_KIND),
              payload=call, mode=POOL_WAIT | LATE, delay=10)
    # Doorbells and nothing else: a pool thread takes a few, then gives its
    # thread back.
    link_seed("pool-doorbells-only", socket=frame(DOORBELL) * 20, mode=POOL_WAIT)
    # A caller whose reply comes by the slot while it spins, after it fell
    # asleep (rung, and not: the slice runs out), and one by the socket.
    link_seed("caller-reply-while-spinning", line=slot_line(1, len(reply), FRAME_KIND),
              payload=reply, mode=CALLER | CALLER_WAIT | rung | SERVES, delay=1)
    link_seed("caller-reply-rung-asleep", line=slot_line(1, len(reply), FRAME_KIND),
              payload=reply, mode=CALLER | CALLER_WAIT | rung, delay=150)
    link_seed("caller-reply-never-rung", line=slot_line(1, len(reply), FRAME_KIND),
              payload=reply, mode=CALLER | CALLER_WAIT | LATE, delay=150)
    link_seed("caller-reply-by-the-socket", socket=reply, line=slot_line(0, 0, 0, beside=1),
              mode=CALLER | CALLER_WAIT | LATE | SERVES, delay=5)
    # Published, then gone: the message is still taken.
    link_seed("caller-published-then-hung-up", line=slot_line(1, len(reply), FRAME_KIND),
              payload=reply, mode=CALLER | CALLER_WAIT | HANG_UP)
    link_seed("pool-published-then-hung-up", line=slot_line(1, len(call), FRAME_KIND),
              payload=call, mode=POOL_WAIT | LATE | HANG_UP, delay=20)
    # The region ends while a caller waits, or before: with a message
    # published first, which is still taken, and without.
    link_seed("caller-region-ends", mode=CALLER | CALLER_WAIT | LATE | END, delay=50)
    link_seed("caller-region-ended-before", mode=CALLER | CALLER_WAIT | END)
    link_seed("caller-region-ended-after-a-reply", line=slot_line(1, len(reply), FRAME_KIND),
              payload=reply, mode=CALLER | CALLER_WAIT | END)
    # Two requests: the second comes while the pool thread spins for it.
    link_seed("pool-next-request-while-spinning", line=slot_line(1, len(call), FRAME_KIND),
              payload=call, mode=POOL_WAIT | SERVES)
    # The tests' futex waiter: woken, a slice running out, the region ending.
    message = slot_line(1, 16, REQUEST_KIND)
    link_seed("futex-woken", line=message, payload=PATTERN[:16], mode=FUTEX_WAIT | rung,
              delay=100)
    link_seed("futex-spin-pays", line=message, payload=PATTERN[:16],
              mode=FUTEX_WAIT | LATE | SERVES, delay=1)
    link_seed("futex-never-woken", line=message, mode=FUTEX_WAIT | LATE, delay=200)
    link_seed("futex-reply-slot-ended", line=slot_line(1, 16, REPLY_KIND),
              mode=CALLER | FUTEX_WAIT | LATE | END, delay=60)
    # A `beside` count that moves wakes the spin as a message would.
    link_seed("futex-beside-moves", line=slot_line(0, 0, 0, beside=1),
              mode=FUTEX_WAIT | LATE | SERVES, delay=1)
    # A late peer that rewrites the slot's `taken` word behind the reader.
    rewritten = slot_line(1, len(reply), FRAME_KIND, socket_frames=1)
    link_seed("caller-peer-rewrites-taken", socket=reply,
              line=rewritten[:8] + i32(5) + rewritten[12:],
              payload=reply, mode=CALLER | CALLER_WAIT | LATE | SERVES, delay=5)


waiting_seeds()



def client_session_seeds():
    """client_session: a hostile service's answers to a real client."""
    HELLO_GOOD, HELLO_REFUSED, HELLO_HUNG_UP, HELLO_RAW, HELLO_FORGED = 0, 1, 2, 3, 4
    SHM = 8
    CALL, PING, LINK, UNLINK, CALL_GIFT = 0, 1, 2, 3, 4
    ONEWAY, SEND_CALLBACK, SEND_ROOT = 1, 2, 4
    # Objects in a reply, and how it goes.
    NO_OBJECTS, SERVICE_BINDER, CLIENT_BINDER, NULL_OBJECT = 0, 1, 2, 3
    BY_SLOT, RING, BESIDE_UNMOVED = 1, 2, 4

    def reply(status=None, data=b"", objects=NO_OBJECTS, handle=0, by=BY_SLOT | RING):
        head = bytes([0, 0]) if status is None else bytes([0, 1]) + i32(status)
        return head + bytes([len(data)]) + data + bytes([objects, handle, by])

    def call_back(code=1, handle=None, wrong_token=False, oneway=False, by_slot=True):
        a = (1 if handle is not None else 0) | (2 if wrong_token else 0) | \
            (4 if oneway else 0) | (8 if by_slot else 0)
        return bytes([1, a]) + (bytes([handle]) if handle is not None else b"") + bytes([code])

    def raw(b):
        return bytes([2, len(b)]) + b

    HANG_UP, REFUSE, NOTHING = bytes([3]), bytes([4]), bytes([7])

    def control(release=True, client_binder=True, handle=0, count=1):
        return bytes([5, (1 if release else 0) | (2 if client_binder else 0), handle, count])

    def wait(units):
        return bytes([6, units])

    def call(answer=b"", flags=0, code=9, data=b"", op=CALL):
        return bytes([op, flags, code, len(data)]) + data + answer

    def ping(answer):
        return bytes([PING]) + answer

    def link(gift=False):
        return bytes([LINK, 1 if gift else 0])

    def unlink(gift=False):
        return bytes([UNLINK, 1 if gift else 0])

    def seed(name, hello, *ops):
        write("client_session", name, bytes([hello]) + b"".join(ops))

    good = frame(HELLO, struct.pack("<II", 1, 1 << 20))
    for path, hello in (("socket", HELLO_GOOD), ("slot", HELLO_GOOD | SHM)):
        seed(path + "-call-ok", hello, call(reply(data=i32(5))))
        seed(path + "-call-service-error", hello, call(reply(status=-74)))
        seed(path + "-ping", hello, ping(reply()))
        seed(path + "-hang-up-mid-call", hello, link(), call(HANG_UP), ping(reply()))
        seed(path + "-refused-channel", hello, call(REFUSE), call(reply()))
        seed(path + "-nested-callback", hello,
             call(call_back(code=1) + reply(), flags=SEND_CALLBACK, data=i32(1)))
        seed(path + "-nested-callback-calls-back", hello,
             call(call_back(code=2) + reply(), flags=SEND_CALLBACK))
        seed(path + "-callback-wrong-token", hello,
             call(call_back(wrong_token=True) + reply(), flags=SEND_CALLBACK))
        seed(path + "-callback-unknown-handle", hello,
             call(call_back(handle=77) + reply(), flags=SEND_CALLBACK))
        seed(path + "-reply-gives-a-binder", hello,
             call(reply(objects=SERVICE_BINDER, handle=3)), link(gift=True),
             call(reply(), op=CALL_GIFT), unlink(gift=True), link(gift=True))
        seed(path + "-reply-gives-the-callback-back", hello,
             call(reply(objects=CLIENT_BINDER), flags=SEND_CALLBACK), link(gift=True),
             call(op=CALL_GIFT, code=2))
        seed(path + "-reply-null-object", hello, call(reply(objects=NULL_OBJECT)))
        seed(path + "-link-unlink", hello, link(), unlink(), link(), link(), unlink())
        seed(path + "-release-callback", hello,
             call(control() + reply(), flags=SEND_CALLBACK), ping(reply()))
        seed(path + "-acquired-never-sent", hello,
             call(control(release=False, client_binder=False, handle=9) + reply()))
        seed(path + "-raw-unexpected-hello", hello, call(raw(good)))
        seed(path + "-raw-reply-to-another-call", hello,
             call(raw(frame(REPLY, b"", txn=9)[:64])))
        seed(path + "-raw-half-frame", hello, call(raw(frame(REPLY, i32(1), txn=1)[:50])))
        seed(path + "-one-way", hello, call(flags=ONEWAY | SEND_CALLBACK), ping(reply()))
        seed(path + "-send-root-back", hello, call(reply(), flags=SEND_ROOT))
    # The slot's waits: a reply after the client spun, parked and fell
    # asleep, rung or not (then it finds it once its sleep slice runs out),
    # and one on the socket the slot's `beside` count does not announce.
    shm = HELLO_GOOD | SHM
    seed("slot-reply-after-a-wait-rung", shm, call(wait(250) + reply(by=BY_SLOT | RING)))
    seed("slot-reply-never-rung", shm, call(reply(by=BY_SLOT)))
    seed("slot-reply-on-the-socket-unannounced", shm, call(reply(by=BESIDE_UNMOVED)))
    seed("slot-reply-on-the-socket-announced", shm, call(wait(5) + reply(by=0)))
    seed("slot-callback-on-the-socket", shm,
         call(call_back(by_slot=False) + reply(), flags=SEND_CALLBACK))
    # A call back the client refuses (a handle it never gave) ends the
    # session while the service is still inside its answer, as the last of
    # its actions: the call returns first.
    seed("callback-ends-the-session-last", shm,
         call(NOTHING * 3 + call_back(handle=77), flags=SEND_CALLBACK))
    seed("slot-callbacks-one-way", shm,
         call(call_back(oneway=True) + call_back(oneway=True) + reply(), flags=SEND_CALLBACK))
    # The hello.
    seed("hello-refused", HELLO_REFUSED, bytes([4]) + b"busy", ping(reply()))
    seed("hello-hung-up", HELLO_HUNG_UP, ping(reply()))
    seed("hello-raw-garbage", HELLO_RAW, bytes([8]) + b"\xff" * 8)
    hello_reply = frame(2, struct.pack("<II", 1, 1 << 20),
                        [record(0, SENDER, 1, b"vendor.tavik.fuzz.IHostile")])
    seed("hello-raw-good", HELLO_RAW, bytes([len(hello_reply)]) + hello_reply, ping(reply()))
    seed("hello-raw-half", HELLO_RAW, bytes([20]) + hello_reply[:20])
    for name, version, count, kind, handle, offset in (
            ("hello-wrong-version", 2, 1, SENDER, 1, 0),
            ("hello-without-root", 1, 0, SENDER, 1, 0),
            ("hello-two-roots", 1, 2, SENDER, 1, 0),
            ("hello-root-as-receiver", 1, 1, RECEIVER, 1, 0),
            ("hello-root-handle-zero", 1, 1, SENDER, 0, 0),
            ("hello-root-off-its-place", 1, 1, SENDER, 1, 4)):
        seed(name, HELLO_FORGED, bytes([version, count, kind, handle, offset, 0]), link(),
             ping(reply()))
    write("client_session", "empty", b"")


client_session_seeds()
