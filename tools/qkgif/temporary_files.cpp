/*
 * Keeps a fixed table of temporary file names that both the owning objects and a signal handler
 * can reach. create() makes a file and puts a heap copy of its name in a free slot, and release()
 * empties the slot again. Both change the table with the handled signals blocked, so the handler
 * runs before or after a change and not in the middle.
 */
#include "temporary_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qktool {
namespace {

// More than a command ever has at once: an output, a copy of its input, a
// PNG being written.
constexpr int slotCount = 16;
std::atomic<char *> listed[slotCount];

constexpr int handledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void onSignal(int signal)
{
    const int savedErrno = errno;
    for (std::atomic<char *> &slot : listed)
        if (char *path = slot.load())
            (void)::unlink(path);
    // Dies of the signal, so that the parent sees how the process ended.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    (void)::sigaction(signal, &standard, nullptr);
    // The kernel blocks a signal while its own handler runs, so without this raise() would only
    // leave it pending.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    (void)::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    (void)::raise(signal);
    errno = savedErrno;
}

// Blocks the handled signals while it lives.
class SignalsBlocked {
public:
    SignalsBlocked()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int signal : handledSignals)
            sigaddset(&set, signal);
        (void)::sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    // Puts back the earlier mask instead of unblocking, so a signal that was blocked before stays
    // blocked.
    ~SignalsBlocked() { (void)::sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t previous_;
};

} // namespace

void removeTemporaryFilesOnSignals()
{
    for (int signal : handledSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler {};
        handler.sa_handler = onSignal;
        sigemptyset(&handler.sa_mask);
        // A SIGTERM that arrives while SIGINT is handled waits, and cannot interrupt the
        // unlinking.
        for (int other : handledSignals)
            sigaddset(&handler.sa_mask, other);
        (void)::sigaction(signal, &handler, nullptr);
    }
}

int TemporaryFile::create(const std::string &pattern)
{
    remove();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Covers everything from the search for a slot to the store, so no signal falls between
    // mkstemp and the listing. The search comes first so that a full table fails before a file
    // exists.
    const SignalsBlocked blocked;
    int slot = 0;
    while (slot < slotCount && listed[slot].load())
        ++slot;
    if (slot == slotCount) {
        errno = EMFILE;
        return -1;
    }
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return -1;
    char *copy = ::strdup(name.data());
    if (!copy) {
        const int savedErrno = errno;
        (void)::unlink(name.data());
        ::close(fd);
        errno = savedErrno;
        return -1;
    }
    listed[slot].store(copy);
    slot_ = slot;
    path_ = name.data();
    return fd;
}

void TemporaryFile::remove()
{
    if (slot_ < 0)
        return;
    (void)::unlink(path_.c_str());
    // Unlinks before unlisting: in the other order a signal in between would leave the file
    // behind.
    release();
}

void TemporaryFile::release()
{
    if (slot_ < 0)
        return;
    char *copy = nullptr;
    {
        const SignalsBlocked blocked;
        copy = listed[slot_].exchange(nullptr);
    }
    std::free(copy);
    slot_ = -1;
}

TemporaryFile::~TemporaryFile() { remove(); }

std::string temporaryFolder()
{
    const char *folder = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return folder && *folder ? folder : "/tmp";
}

} // namespace qktool
