// The resolver pointed at a fake DNS server for one test.
#include "support/local_resolver.h"

bool local_resolver::start()
{
    std::string resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    if (resolv_conf.empty() || !dns.start())
        return false;
    // The settings are saved only on the first start, so a repeated start() still restores the
    // ones from before the test.
    if (!active)
        saved = dns_get_settings();
    active = true;
    dns_settings s;
    s.resolv_conf_path = resolv_conf;
    s.fallback_server = "127.0.0.1";
    s.port = dns.port();
    s.timeout_ms = 500;
    dns_set_settings(s);
    return true;
}

void local_resolver::restore()
{
    if (active)
        dns_set_settings(saved);
    active = false;
}
