// Certificates made at test time by tests/fixtures/make_certs.sh in a private
// directory, and the trust settings that point OpenSSL at the test CA.
#pragma once

#include <string>

#include "support/temp_dir.h"

struct test_certs {
    test_certs(); // runs the script; `ready` tells whether it worked
    bool ready = false;
    temp_dir dir;
    // "<name>.pem" / "<name>.key" for localhost, wrongname, selfsigned, expired,
    // ip and foreign (signed by a second CA); "ca" and "otherca" are the CAs
    std::string cert(const std::string &name) const { return dir.path + "/certs/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir.path + "/certs/" + name + ".key"; }
    // SSL_CERT_FILE = the test CA, SSL_CERT_DIR = a directory without certificates.
    void trust_test_ca() const;
};
