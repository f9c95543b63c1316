// seturl takes only a Stratum URL that names its port; anything else leaves
// the pool URL as it was.
#include <gtest/gtest.h>

#include <string>

#include "api/api_server.h"
#include "core/options.h"
#include "core/pool_url.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t loopback = 0x7f000001;

TEST(ApiSeturl, TakesOnlyAUrlWithAPort)
{
    opt_api_remote = true;
    api_build_allow_list("127.0.0.1");
    struct { const char *url; bool taken; } cases[] = {
        {"stratum+tcp://pool.test:3333", true},
        {"STRATUM+TCPS://pool.test:443", true},
        {"stratum+tcp://pool.test", false},
        {"STRATUM+TCP://pool.test", false},
        {"stratum+tcps://me:pw@pool.test", false},
        {"stratum+tcp://pool.test/path", false},
        {"stratum+tcp://pool.test:3333x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string before = "stratum+tcp://before.test:1";
        ASSERT_EQ(validate_and_set_url(before.data()), url_error::none);
        url_changed.store(false);
        log_capture quiet;
        EXPECT_EQ(api_seturl(c.url, loopback), c.taken ? "ok|" : "");
        EXPECT_EQ(url_changed.load(), c.taken);
        EXPECT_EQ(std::string(opt_url.load()) != "stratum+tcp://before.test:1", c.taken);
    }
    url_changed.store(false);
    opt_api_remote = false;
}

// The last '@' ends the credentials, as in every URL the user gives: a
// password may hold '/', '?' or '#', the host is what follows that '@', and
// the log line shows the URL without them.
TEST(ApiSeturl, TheLastAtSignEndsTheCredentials)
{
    opt_api_remote = true;
    api_build_allow_list("127.0.0.1");
    struct { const char *url, *user, *pass; } cases[] = {
        {"stratum+tcp://w:pa/ss@127.0.0.2:3333", "w", "pa/ss"},
        {"stratum+tcp://w:1234/pw@127.0.0.2:3333", "w", "1234/pw"},
        {"stratum+tcp://127.0.0.1:3333?x@127.0.0.2:3333", "127.0.0.1", "3333?x"},
        {"stratum+tcp://127.0.0.1:3333/a/b?c:d@e#f:g@127.0.0.2:3333", "127.0.0.1", "3333/a/b?c:d@e#f:g"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string before = "stratum+tcp://worker:secret@before.test:1";
        ASSERT_EQ(validate_and_set_url(before.data()), url_error::none);
        url_changed.store(false);
        log_capture log;
        EXPECT_EQ(api_seturl(c.url, loopback), "ok|");
        EXPECT_TRUE(url_changed.load());
        EXPECT_STREQ(opt_url.load(), "stratum+tcp://127.0.0.2:3333");
        EXPECT_STREQ(opt_user.load(), c.user);
        EXPECT_STREQ(opt_pass.load(), c.pass);
        EXPECT_TRUE(log.has("API: seturl from 127.0.0.1, new pool URL stratum+tcp://127.0.0.2:3333"));
        for (const std::string &line : log.messages())
            EXPECT_EQ(line.find(c.pass), std::string::npos) << line;
    }
    url_changed.store(false);
    opt_api_remote = false;
}

} // namespace
