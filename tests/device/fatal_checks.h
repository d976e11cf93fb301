// Each fatal check of the object layer, set off by code built the way a
// device builds it (fatal_checks.cpp, with the library's own sources; see
// CMakeLists.txt here). Declared without the object layer's headers, so
// that the host-built test that calls these sees none of the device build's
// inline functions.
#pragma once

namespace device_fatal_checks {

// An SpAIBinder written while it drops its binder ("Race detected.").
void handleRewrittenWhileDropping();
// An interface object that dies never owned: a BnZelNfc service deleted
// without make() ("no ref created during lifetime").
void serviceDeletedWithoutAnOwner();
// An interface object deleted while an owner still holds it ("double-owned").
void serviceDeletedWhileOwned();

// What the device-path build's __assert and __assert2 print on standard
// error before they end the process with kRecordedExitCode:
//   __assert(<file>, <line>, <message>)
//   __assert2(<file>, <line>, <function>, <message>)
inline constexpr int kRecordedExitCode = 86;

}  // namespace device_fatal_checks
