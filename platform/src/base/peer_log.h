// Lines about what peers did, on standard error ("zelnfc: ..."). A peer can
// make many happen, so they never block and are rate-limited: a line that
// finds no room in standard error at once (nobody reads it) is dropped, and
// past kMaxPeerLogLinesPerSecond lines a second the rest of that second are
// dropped; the next line that goes says how many were. Any thread.
#pragma once

namespace binder_host {

void logPeerEvent(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace binder_host
