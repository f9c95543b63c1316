// The test's own /dev/log.
#include "support/syslog_receiver.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *DEV_LOG = "/dev/log";

} // namespace

// Set-up runs in order, and each failure stores its reason in `error` and returns early, so no
// reader thread is started; /dev/log must exist as a name before the bind mount at the end can
// cover it.
syslog_receiver::syslog_receiver()
{
    // Everything below mounts inside the private namespace, so nothing is tried when that
    // namespace could not be made.
    if (!mounts.ready()) {
        error = mounts.error;
        return;
    }
    const std::string socket_path = dir.file("log");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero as well, so a path exactly its size is refused
    // too.
    if (socket_path.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + socket_path;
        return;
    }
    memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = "unix datagram socket " + socket_path + ": " + strerror(errno);
        return;
    }
    // The program runs as an unprivileged user when the tests run as root.
    chmod(socket_path.c_str(), 0666);

    struct stat st;
    if (lstat(DEV_LOG, &st) != 0) {
        // No name to bind over: give /dev a writable layer of this
        // namespace's own and make the name there.
        const std::string scratch = dir.file("dev-layer");
        if (mkdir(scratch.c_str(), 0755) != 0 || !mounts.mount_fs("tmpfs", scratch, "mode=0755")) {
            // Either the mkdir or the tmpfs mount failed: the mount helper's message is used when
            // it set one, otherwise errno from mkdir is reported.
            error = mounts.error.empty() ? "mkdir " + scratch + ": " + strerror(errno) : mounts.error;
            return;
        }
        const std::string upper = scratch + "/upper", work = scratch + "/work";
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) {
            error = "mkdir in " + scratch + ": " + strerror(errno);
            return;
        }
        // The overlay keeps the host's /dev entries visible through the lower layer, while new
        // names go to the upper layer inside the private tmpfs.
        if (!mounts.mount_fs("overlay", "/dev", "lowerdir=/dev,upperdir=" + upper + ",workdir=" + work)) {
            error = mounts.error;
            return;
        }
        // O_EXCL makes creation fail if the name appeared meanwhile; this empty regular file only
        // serves as the target of the bind mount below.
        int placeholder = open(DEV_LOG, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (placeholder < 0) {
            error = std::string("creating ") + DEV_LOG + " in the overlay: " + strerror(errno);
            return;
        }
        close(placeholder);
    }
    if (!mounts.bind(socket_path, DEV_LOG)) {
        error = mounts.error;
        return;
    }
    // The reader starts only once the socket is bound and reachable as /dev/log; the destructor
    // joins it.
    reader = std::thread(&syslog_receiver::receive, this);
}

syslog_receiver::~syslog_receiver()
{
    // The reader checks this flag at least every 50 ms (its poll timeout), so the join waits about
    // that long at most, plus one receive.
    stopping = true;
    if (reader.joinable())
        reader.join();
    if (fd >= 0)
        close(fd);
}

// Loops until `stopping` is set or stall() pauses it. On pausing it sets reader_paused, wakes the
// waiters on `arrived` and returns for good, so nothing is read afterwards.
void syslog_receiver::receive()
{
    std::vector<char> buffer(65536);
    while (!stopping.load()) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (paused) {
                reader_paused = true;
                arrived.notify_all();
                return;
            }
        }
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll just goes back to check the stop and pause flags.
        if (poll(&p, 1, 50) <= 0)
            continue;
        // MSG_DONTWAIT keeps a wake-up without data from blocking past a stop request. A failed
        // read is skipped, and recv cuts a datagram longer than the 64 KiB buffer short.
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        {
            std::lock_guard<std::mutex> guard(lock);
            received.emplace_back(buffer.data(), size_t(n));
        }
        // Notified after the lock is released, waking both wait_for and stall waiters.
        arrived.notify_all();
    }
}

std::vector<std::string> syslog_receiver::datagrams() const
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

bool syslog_receiver::wait_for(const std::string &text, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate rescans every stored datagram on each wake, so text that arrived before the
    // call counts too; the result is false once the timeout passes without a match.
    return arrived.wait_for(guard, timeout, [&] {
        for (const std::string &d : received)
            if (d.find(text) != std::string::npos)
                return true;
        return false;
    });
}

// Stops the reader and waits up to 10 s for it to confirm, then floods the socket through /dev/log
// with non-blocking sends until the kernel refuses one.
bool syslog_receiver::stall()
{
    {
        std::unique_lock<std::mutex> guard(lock);
        if (fd < 0 || !reader.joinable())
            return false;
        paused = true;
        // Only the reader sets reader_paused, under this same lock, so once it is seen the reader
        // has returned and will never drain the queue again.
        if (!arrived.wait_for(guard, std::chrono::seconds(10), [&] { return reader_paused; }))
            return false;
    }
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, DEV_LOG, strlen(DEV_LOG) + 1);
    bool full = false;
    if (sender >= 0 && connect(sender, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        // The kernel bounds the queue (net.unix.max_dgram_qlen entries);
        // the bound on the tries only keeps a broken socket from looping.
        for (int i = 0; i < 100000; i++) {
            if (send(sender, "<15>filler", 10, MSG_DONTWAIT) == 10)
                continue;
            // Only EAGAIN or EWOULDBLOCK counts as a full queue; EINTR retries the send, and any
            // other error ends the loop with `full` false.
            full = errno == EAGAIN || errno == EWOULDBLOCK;
            if (errno != EINTR)
                break;
        }
    }
    if (sender >= 0)
        close(sender);
    return full;
}

void syslog_receiver::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    // Only the stored list is emptied; datagrams still queued in the socket are added after this.
    received.clear();
}
