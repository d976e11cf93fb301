// The platform's settings: every ZELNFC_ variable of the environment that
// it reads, with its values and its default.
//
// Each is read once, when the process first uses it (a process may set one
// before that, as tests and tools do): a value that is not one of the
// variable's draws one line on standard error naming the variable, the value
// and what is used instead; an unset or empty variable takes its default
// without a word. The registry directory is the exception: it is read on
// every lookup (registryDirectorySetting), since a client names it in its
// own environment for the lookup it is about to make.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace binder_host {

// ZELNFC_TRANSPORT: auto (the default), socket.
enum class TransportSetting {
    Auto,    // shared memory where both sides offer it
    Socket,  // the socket path only
};

// ZELNFC_SPIN: adaptive (the default), off, always.
enum class SpinSetting {
    Adaptive,  // spins while spinning pays, within the limit
    Off,       // never spins
    Always,    // spins to the limit whatever the CPUs
};

// ZELNFC_TRACE: unset, empty or 0 for none; 1 or stderr for a line per
// transaction on standard error; anything else names the trace files.
struct TraceSetting {
    enum class Kind { None, Stderr, Files } kind = Kind::None;
    std::string prefix;  // for Files
};

// What a value of each variable gives (null: unset), any warning added to
// *warnings as a line.
TransportSetting transportFrom(const char* value, std::string* warnings);
SpinSetting spinFrom(const char* value, std::string* warnings);
// ZELNFC_TRANSACTION_LIMIT: a positive decimal count of bytes; the default
// transaction limit when unset.
size_t transactionLimitFrom(const char* value, std::string* warnings);
TraceSetting traceFrom(const char* value);

// The process's own, each read from the environment on its first use.
TransportSetting transportSetting();
SpinSetting spinSetting();
size_t transactionLimitSetting();
const TraceSetting& traceSetting();

// ZELNFC_REGISTRY_DIR, read now: null when unset or empty.
const char* registryDirectorySetting();

}  // namespace binder_host
