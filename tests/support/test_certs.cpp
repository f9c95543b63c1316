// Runs the certificate script for the TLS tests.
#include "support/test_certs.h"

#include <cstdlib>
#include <sys/stat.h>

test_certs::test_certs()
{
    if (dir.path.empty())
        return;
    std::string command = std::string("sh '") + BRINDLE_SOURCE_DIR + "/tests/fixtures/make_certs.sh' '" + dir.path +
                          "/certs' >/dev/null 2>&1";
    ready = std::system(command.c_str()) == 0 && mkdir(dir.file("empty").c_str(), 0700) == 0;
}

void test_certs::trust_test_ca() const
{
    setenv("SSL_CERT_FILE", (dir.path + "/certs/ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", dir.file("empty").c_str(), 1);
}
