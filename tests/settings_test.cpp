// The platform's settings: what each value of each ZELNFC_ variable gives,
// the one line a value that is not one of the variable's draws, and what a
// process then reports as in force.

#include "base/limits.h"
#include "base/settings.h"

#include <binder_host/binder_host.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using binder_host::SpinSetting;
using binder_host::TransportSetting;

// Checks settings at two levels. The first test passes literal values to the parsing functions,
// with null standing for an unset variable, and compares both the result and the text added to a
// warnings string. The second goes through the environment: `expectInForce` starts a child
// process, sets one variable there before the limits are first asked for, and compares what
// `AHost_getSocketLimits` returns and what reached standard error. The child's verdict comes back
// as its exit code.
TEST(Settings, EachValueGivesItsSettingAndAnyOtherDrawsOneLine) {
    const std::string none;
    struct Transport {
        const char* value;
        TransportSetting setting;
        std::string warning;
    } transports[] = {
            {nullptr, TransportSetting::Auto, none},
            {"auto", TransportSetting::Auto, none},
            {"socket", TransportSetting::Socket, none},
            {"sockets", TransportSetting::Auto,
             "zelnfc: ZELNFC_TRANSPORT=sockets is not auto or socket; using auto\n"},
    };
    for (const Transport& c : transports) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // A fresh string for each case, so a line drawn by an earlier row cannot satisfy or spoil
        // this one.
        std::string warnings;
        EXPECT_EQ(binder_host::transportFrom(c.value, &warnings), c.setting);
        EXPECT_EQ(warnings, c.warning);
    }
    // Matching is exact and case matters: `off` turns spinning off, while `Off` falls back to
    // adaptive and draws the line.
    struct Spin {
        const char* value;
        SpinSetting setting;
        std::string warning;
    } spins[] = {
            {nullptr, SpinSetting::Adaptive, none},
            {"adaptive", SpinSetting::Adaptive, none},
            {"off", SpinSetting::Off, none},
            {"always", SpinSetting::Always, none},
            {"Off", SpinSetting::Adaptive,
             "zelnfc: ZELNFC_SPIN=Off is not adaptive, off or always; using adaptive\n"},
    };
    for (const Spin& c : spins) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        std::string warnings;
        EXPECT_EQ(binder_host::spinFrom(c.value, &warnings), c.setting);
        EXPECT_EQ(warnings, c.warning);
    }
    const size_t fallback = binder_host::kDefaultTransactionLimit;
    // The refused rows are ones a lenient number parser could let through: trailing text
    // (`4096k`), a leading space, a minus sign, and a number above the 64-bit maximum of about
    // 1.8e19. Zero is refused too, since the count must be positive.
    struct Limit {
        const char* value;
        size_t limit;
        bool warned;
    } limits[] = {
            {nullptr, fallback, false}, {"4096", 4096, false},    {"abc", fallback, true},
            {"0", fallback, true},      {"-5", fallback, true},   {"4096k", fallback, true},
            {" 4096", fallback, true},  {"99999999999999999999999", fallback, true},
    };
    for (const Limit& c : limits) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        std::string warnings;
        EXPECT_EQ(binder_host::transactionLimitFrom(c.value, &warnings), c.limit);
        EXPECT_EQ(warnings.empty(), !c.warned) << warnings;
        // The unset row never warns, so `c.value` is not null where it is joined to the string.
        if (c.warned) {
            EXPECT_EQ(warnings, std::string("zelnfc: ZELNFC_TRANSACTION_LIMIT=") + c.value +
                                        " is not a positive count of bytes; using " +
                                        std::to_string(fallback) + "\n");
        }
    }
    using Kind = binder_host::TraceSetting::Kind;
    EXPECT_EQ(binder_host::traceFrom(nullptr).kind, Kind::None);
    EXPECT_EQ(binder_host::traceFrom("0").kind, Kind::None);
    EXPECT_EQ(binder_host::traceFrom("1").kind, Kind::Stderr);
    EXPECT_EQ(binder_host::traceFrom("stderr").kind, Kind::Stderr);
    // Text that is not one of the values above is taken as a path prefix for trace files and kept
    // unchanged.
    EXPECT_EQ(binder_host::traceFrom("/tmp/t").kind, Kind::Files);
    EXPECT_EQ(binder_host::traceFrom("/tmp/t").prefix, "/tmp/t");
}

// In a process of its own (each variable is read once): the limits it
// reports as in force under `variable`=`value`, and its standard error,
// which must be `expected` however often the limits are asked for.
void expectInForce(const char* variable, const char* value, int maxSpinUs, size_t slotBytes,
                   const std::string& expected) {
    SCOPED_TRACE(std::string(variable) + "=" + value);
    // The child exits 0 on a match, 1 on a mismatch and 3 without a temporary file. Standard error
    // goes to an unlinked file so the whole text can be compared, up to 4096 bytes; the empty
    // pattern below matches anything. `pread` reads from offset 0 because the duplicated
    // descriptors share one file position, which the writes have moved.
    EXPECT_EXIT(
            {
                setenv(variable, value, 1);
                char path[] = "/tmp/zelnfc-settings-XXXXXX";
                const int err = mkstemp(path);
                if (err < 0) std::_Exit(3);
                unlink(path);
                const int saved = dup(STDERR_FILENO);
                dup2(err, STDERR_FILENO);
                AHostSocketLimits limits{};
                for (int i = 0; i < 3; ++i) limits = AHost_getSocketLimits();
                dup2(saved, STDERR_FILENO);
                std::string text(4096, '\0');
                const ssize_t n = pread(err, text.data(), text.size(), 0);
                text.resize(n > 0 ? static_cast<size_t>(n) : 0);
                const bool ok = static_cast<int>(limits.maxSpinUs) == maxSpinUs &&
                                (limits.maxServeSpinUs == 0) == (maxSpinUs == 0) &&
                                limits.sharedMemorySlotBytes == slotBytes && text == expected;
                if (!ok) {
                    // Standard error is restored by now, so this reaches the test's own output and
                    // not the file.
                    std::fprintf(stderr, "maxSpinUs %d, slot bytes %zu, standard error \"%s\"\n",
                                 static_cast<int>(limits.maxSpinUs),
                                 static_cast<size_t>(limits.sharedMemorySlotBytes), text.c_str());
                }
                std::_Exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
}

TEST(Settings, AProcessReportsWhatIsInForceAndWarnsOnce) {
    // The child inherits the other variables, so these expectations hold when the test runs with
    // them unset or at their defaults.
    const int spin = binder_host::kMaxSpinUs;
    const size_t slot = binder_host::kShmSlotPayload;
    expectInForce("ZELNFC_SPIN", "off", 0, slot, "");
    expectInForce("ZELNFC_SPIN", "always", spin, slot, "");
    // Adaptive and always report the same maximum spin, so the warning is what shows the fallback
    // here.
    expectInForce("ZELNFC_SPIN", "Off", spin, slot,
                  "zelnfc: ZELNFC_SPIN=Off is not adaptive, off or always; using adaptive\n");
    // With sockets only, the slot size is reported as 0 while the spin limit stays as it was.
    expectInForce("ZELNFC_TRANSPORT", "socket", spin, 0, "");
    expectInForce("ZELNFC_TRANSPORT", "sockets", spin, slot,
                  "zelnfc: ZELNFC_TRANSPORT=sockets is not auto or socket; using auto\n");
}

}  // namespace
