// Our resolver pointed at a fake DNS server on loopback (resolv.conf naming
// 127.0.0.1, fallback 127.0.0.1, short timeout) for one test; the previous
// settings come back at restore() or at the end of the scope.
#pragma once

#include "pool/dns.h"
#include "support/fake_dns_server.h"
#include "support/temp_dir.h"

struct local_resolver {
    fake_dns_server dns;

    local_resolver() = default;
    ~local_resolver() { restore(); }
    local_resolver(const local_resolver &) = delete;
    local_resolver &operator=(const local_resolver &) = delete;

    // Starts the server and points the resolver at it; false on failure.
    bool start();
    void restore();

private:
    temp_dir dir;
    dns_settings saved{};
    bool active = false;
};
