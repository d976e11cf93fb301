// A dump's relay, through the platform's own headers: how it writes each
// kind of descriptor a caller may send is learnt without asking a file
// system anything (a FUSE file whose server never answers is told apart at
// once), and the text reaches every kind it can be written to.

#include "support/blocking_fuse.h"
#include "support/emulator.h"

#include "base/limits.h"
#include "socket/dump_relay.h"
#include "socket/received_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace {

using binder_host::DumpRelay;
using binder_host::DumpSink;
using binder_host::ReceivedFd;
using binder_host::UniqueFd;
using std::chrono::milliseconds;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr milliseconds kPromptly{5000};
#else
constexpr milliseconds kPromptly{1000};
#endif

// A directory of the test's own, removed with what is in it.
class TempDir {
public:
    TempDir() {
        char path[] = "/tmp/zelnfc-relay-XXXXXX";
        if (mkdtemp(path) != nullptr) path_ = path;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A copy of `fd` as a peer's descriptor would come: the relay owns it.
ReceivedFd received(int fd) { return ReceivedFd(UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0))); }

// A pseudo-terminal: its controlling side, and the terminal itself.
bool openTerminal(UniqueFd* master, UniqueFd* terminal) {
    master->reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master->valid() || grantpt(master->get()) != 0 || unlockpt(master->get()) != 0) {
        return false;
    }
    const char* name = ptsname(master->get());
    if (name == nullptr) return false;
    terminal->reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    return terminal->valid();
}

TEST(DumpRelay, EachKindOfDescriptorIsWrittenTheWayItCanBe) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd unixEnd(pair[0]);
    const UniqueFd otherEnd(pair[1]);
    const UniqueFd tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const UniqueFd memory(memfd_create("relay", MFD_CLOEXEC));
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const UniqueFd pipeRead(pipeFds[0]);
    const UniqueFd pipeWrite(pipeFds[1]);
    const std::string fifoPath = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    // Read and write, so that the open waits for no reader.
    const UniqueFd fifo(open(fifoPath.c_str(), O_RDWR | O_CLOEXEC));
    const std::string filePath = dir.path() + "/dump.txt";
    const UniqueFd file(open(filePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const UniqueFd readOnlyFile(open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
    const UniqueFd directory(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
    UniqueFd master;
    UniqueFd terminal;
    const bool hasTerminal = openTerminal(&master, &terminal);
    struct Case {
        const char* name;
        int fd;
        DumpSink sink;
    };
    const Case cases[] = {
            {"none", -1, DumpSink::Unusable},
            {"a Unix socket", unixEnd.get(), DumpSink::Socket},
            {"a TCP socket", tcp.get(), DumpSink::Socket},
            {"a memfd", memory.get(), DumpSink::Plain},
            {"an anonymous pipe", pipeWrite.get(), DumpSink::Reopened},
            {"a named pipe, whose reopening would go through its file system", fifo.get(),
             DumpSink::NamedPipe},
            {"a regular file", file.get(), DumpSink::Plain},
            {"a regular file open only for reading", readOnlyFile.get(), DumpSink::Unusable},
            {"a directory", directory.get(), DumpSink::Unusable},
            {"a device", devNull.get(), DumpSink::Reopened},
            {"a terminal", hasTerminal ? terminal.get() : -1,
             hasTerminal ? DumpSink::Reopened : DumpSink::Unusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(binder_host::dumpSinkKind(c.fd < 0 ? ReceivedFd() : received(c.fd)), c.sink);
    }
}

// Reads what the relay wrote to `fd` until `size` bytes have come.
std::string readSome(int fd, size_t size) {
    std::string text;
    char chunk[256];
    while (text.size() < size) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

TEST(DumpRelay, TheTextReachesAPipeANamedPipeATerminalAndAFile) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string text = "dump of the relay";
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    const UniqueFd pipeRead(pipeFds[0]);
    const UniqueFd pipeWrite(pipeFds[1]);
    const std::string fifoPath = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifoPath.c_str(), 0600), 0);
    const UniqueFd fifo(open(fifoPath.c_str(), O_RDWR | O_CLOEXEC));
    const std::string filePath = dir.path() + "/dump.txt";
    const UniqueFd file(open(filePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    UniqueFd master;
    UniqueFd terminal;
    const bool hasTerminal = openTerminal(&master, &terminal);
    struct Case {
        const char* name;
        int sink;
        int reader;
    };
    const Case cases[] = {
            {"an anonymous pipe", pipeWrite.get(), pipeRead.get()},
            {"a named pipe", fifo.get(), fifo.get()},
            {"a terminal", terminal.get(), master.get()},
            {"a regular file", file.get(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sink < 0) {
            ASSERT_FALSE(hasTerminal);
            continue;
        }
        DumpRelay relay(received(c.sink));
        ASSERT_TRUE(relay.started());
        ASSERT_EQ(write(relay.input(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        EXPECT_TRUE(relay.finish());
        if (c.reader >= 0) {
            EXPECT_EQ(readSome(c.reader, text.size()), text);
        } else {
            const UniqueFd written(open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(readSome(written.get(), text.size()), text);
        }
    }
}

// A FUSE file whose server answers nothing once it is open: the relay tells
// it apart without a query that would wait on the server (a regular file,
// written directly), and lets go of it through the closer.
TEST(DumpRelay, AFileOfAFileSystemThatNeverAnswersIsToldApartAtOnce) {
    blocking_fuse::Server fuse{emulator::command({ZELNFC_FUSE_SERVER_PATH})};
    std::string whyNot;
    if (!fuse.start(&whyNot)) {
        GTEST_SKIP() << "no FUSE file system of the test's own on this machine: " << whyNot;
    }
    const int fd = fuse.receiveFile();
    ASSERT_GE(fd, 0);
    auto sink = std::async(std::launch::async, [fd] {
        // Its close goes to the closer, as the relay's would.
        return binder_host::dumpSinkKind(ReceivedFd(UniqueFd(fd)));
    });
    const bool prompt = sink.wait_for(kPromptly) == std::future_status::ready;
    // Should it wait, the server's end ends the wait, and the test with it.
    if (!prompt) fuse.stop();
    ASSERT_TRUE(prompt) << "the kind of a FUSE file was asked of its file system";
    EXPECT_EQ(sink.get(), DumpSink::Plain);
}

// A dump into that file: the write that never returns is given up on once
// the reader's stall bound has passed, the dump fails, and its thread goes
// on; the writer left behind ends with the server.
TEST(DumpRelay, AWriteThatItsFileSystemNeverAnswersEndsTheDump) {
    blocking_fuse::Server fuse{emulator::command({ZELNFC_FUSE_SERVER_PATH})};
    std::string whyNot;
    if (!fuse.start(&whyNot)) {
        GTEST_SKIP() << "no FUSE file system of the test's own on this machine: " << whyNot;
    }
    const int fd = fuse.receiveFile();
    ASSERT_GE(fd, 0);
    auto dump = std::async(std::launch::async, [fd] {
        DumpRelay relay{ReceivedFd(UniqueFd(fd))};
        if (!relay.started()) return -1;
        const std::string text(64 * 1024, 'd');
        // The service's callback: its writes go into the relay's pipe, which
        // the relay keeps draining whatever the file does.
        if (write(relay.input(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return -2;
        }
        return relay.finish() ? 1 : 0;
    });
    const milliseconds bound = milliseconds(binder_host::kDumpStallMs) + 4 * kPromptly;
    const bool ended = dump.wait_for(bound) == std::future_status::ready;
    // Should it wait, the server's end ends the wait, and the test with it.
    if (!ended) fuse.stop();
    ASSERT_TRUE(ended) << "a dump waited on a file system that does not answer";
    EXPECT_EQ(dump.get(), 0) << "the dump did not fail";
}

}  // namespace
