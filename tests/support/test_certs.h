// Certificates made at test time by tests/fixtures/make_certs.sh in a private
// directory, and the trust settings that point OpenSSL at the test CA.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

struct test_certs {
    test_certs(); // runs the script; `ready` tells whether it worked
    bool ready = false;
    temp_dir dir;
    // "<name>.pem" / "<name>.key" for localhost, wrongname, selfsigned, expired,
    // ip, ipcn (the address in the CN only), ip6 (::1), pool (pool.test),
    // poolcn (pool.test in the CN only), poolips (CN pool.test, the
    // addresses 127.0.0.1 and ::1 only), dns127 (the DNS name "127.1"),
    // rsa (an RSA key, for the old TLS versions), foreign (signed by a
    // second CA) and chained (under an intermediate CA, sent with it); "ca"
    // and "otherca" are the CAs, "inter" the intermediate (all in
    // tests/fixtures/make_certs.sh)
    std::string cert(const std::string &name) const { return dir.path + "/certs/" + name + ".pem"; }
    std::string key(const std::string &name) const { return dir.path + "/certs/" + name + ".key"; }
    // The test CA alone in a hashed directory, for SSL_CERT_DIR.
    std::string ca_dir() const { return dir.path + "/certs/cadir"; }
    // SSL_CERT_FILE = the test CA, SSL_CERT_DIR = a directory without certificates.
    void trust_test_ca() const;
    // SSL_CERT_FILE and SSL_CERT_DIR set to `file` and `directory`, each
    // replaced by a place that holds no certificate when empty; the machine's
    // own settings never show through. trust_env gives the same for a child.
    void trust(const std::string &file, const std::string &directory) const;
    std::vector<std::string> trust_env(const std::string &file, const std::string &directory) const;
};

// SSL_CERT_FILE and SSL_CERT_DIR as they were at construction, put back at
// the end of the scope.
struct saved_trust_settings {
    saved_trust_settings();
    ~saved_trust_settings();
    saved_trust_settings(const saved_trust_settings &) = delete;
    saved_trust_settings &operator=(const saved_trust_settings &) = delete;

private:
    std::optional<std::string> file, directory;
};
