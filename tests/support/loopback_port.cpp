// Loopback ports kept for the life of the test program.
//
// A port the kernel picked (bind to port 0) and that was then let go is
// anyone's again: the next socket of the namespace that binds port 0 or
// connects out may get it, and the suite runs many test programs side by side
// in one namespace, on busy machines where the program binds its API a second
// or more after the test chose the port. So the ports come from outside the
// range the kernel picks from (net.ipv4.ip_local_port_range, only read here),
// and each stays bound by this process, without listening, until it exits:
// another test program's probe finds it taken, while a server with
// SO_REUSEADDR may still bind and listen there. The probe binds the wildcard
// address without SO_REUSEADDR, so a port that anything holds on any loopback
// address, or that lingers in TIME_WAIT, is passed over.
#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <cstdio>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct port_span {
    int first;
    int last;
    int size() const { return last >= first ? last - first + 1 : 0; }
};

// Below this lie the fixed ports some tests name (53, 3333, 4048, ...).
constexpr int lowest_port = 10000;
// 65535 is what some tests use as a port nobody listens on.
constexpr int highest_port = 65534;

// The ports on either side of the kernel's own range.
std::vector<port_span> spans_outside_kernel_range()
{
    int low = 32768, high = 60999; // Linux's defaults
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        int a = 0, b = 0;
        if (std::fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && b >= a) {
            low = a;
            high = b;
        }
        std::fclose(f);
    }
    std::vector<port_span> spans;
    for (port_span s : {port_span{lowest_port, low - 1}, port_span{high + 1, highest_port}})
        if (s.size() > 0)
            spans.push_back(s);
    return spans;
}

// A socket bound to `port` on every address, then opened to SO_REUSEADDR
// binds for the server that will listen there; -1 when the port is taken.
int hold(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int on = 1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::mutex lock;
std::vector<int> held; // open until the process ends, on purpose
long next_index = -1;

} // namespace

int free_loopback_port()
{
    std::lock_guard<std::mutex> guard(lock);
    const std::vector<port_span> spans = spans_outside_kernel_range();
    long total = 0;
    for (const port_span &s : spans)
        total += s.size();
    if (total == 0)
        return -1;
    // Test programs running side by side start far apart, so that their
    // probes seldom meet.
    if (next_index < 0)
        next_index = (long(getpid()) * 7919) % total;
    for (long tried = 0; tried < total; tried++) {
        long index = next_index;
        next_index = (next_index + 1) % total;
        int port = 0;
        for (const port_span &s : spans) {
            if (index < s.size()) {
                port = s.first + int(index);
                break;
            }
            index -= s.size();
        }
        int fd = hold(port);
        if (fd >= 0) {
            held.push_back(fd);
            return port;
        }
    }
    return -1;
}
