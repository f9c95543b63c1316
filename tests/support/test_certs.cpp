// Runs the certificate script for the TLS tests.
#include "support/test_certs.h"

#include <cstdlib>
#include <sys/stat.h>

test_certs::test_certs()
{
    if (dir.path.empty())
        return;
    // Only the script's exit status counts, since its output is discarded. The paths are
    // single-quoted for the shell, so spaces in them are kept.
    std::string command = std::string("sh '") + BRINDLE_SOURCE_DIR + "/tests/fixtures/make_certs.sh' '" + dir.path +
                          "/certs' >/dev/null 2>&1";
    // `empty` is a directory holding no certificates, used by trust_env as the place that trusts
    // nothing; `ready` needs both the script and this directory.
    ready = std::system(command.c_str()) == 0 && mkdir(dir.file("empty").c_str(), 0700) == 0;
}

void test_certs::trust_test_ca() const { trust(cert("ca"), ""); }

std::vector<std::string> test_certs::trust_env(const std::string &file, const std::string &directory) const
{
    // An empty argument is replaced by a file inside `empty` that is never created, or by `empty`
    // itself, so OpenSSL finds no certificate rather than the system defaults.
    return {"SSL_CERT_FILE=" + (file.empty() ? dir.file("empty/none.pem") : file),
            "SSL_CERT_DIR=" + (directory.empty() ? dir.file("empty") : directory)};
}

void test_certs::trust(const std::string &file, const std::string &directory) const
{
    for (const std::string &setting : trust_env(file, directory)) {
        // Each setting is "NAME=value" and is split at the first '=', so a value that contains '='
        // stays whole.
        const std::size_t eq = setting.find('=');
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
    }
}

// A variable that is absent stays nullopt, so the destructor unsets it rather than setting it to
// an empty string.
saved_trust_settings::saved_trust_settings()
{
    if (const char *value = getenv("SSL_CERT_FILE"))
        file = value;
    if (const char *value = getenv("SSL_CERT_DIR"))
        directory = value;
}

saved_trust_settings::~saved_trust_settings()
{
    if (file)
        setenv("SSL_CERT_FILE", file->c_str(), 1);
    else
        unsetenv("SSL_CERT_FILE");
    if (directory)
        setenv("SSL_CERT_DIR", directory->c_str(), 1);
    else
        unsetenv("SSL_CERT_DIR");
}
