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

// An '@' in the path, query or fragment names no login and no host: the
// miner stays on the host before it, under the login it had.
TEST(ApiSeturl, AnAtSignPastTheHostMovesNeitherHostNorLogin)
{
    opt_api_remote = true;
    api_build_allow_list("127.0.0.1");
    const char *urls[] = {
        "stratum+tcp://127.0.0.1:3333/x@127.0.0.2:3333",
        "stratum+tcp://127.0.0.1:3333?x@127.0.0.2:3333",
        "stratum+tcp://127.0.0.1:3333#x@127.0.0.2:3333",
        "stratum+tcp://127.0.0.1:3333/a/b?c:d@e#f:g@127.0.0.2:3333",
    };
    for (const char *url : urls) {
        SCOPED_TRACE(url);
        std::string before = "stratum+tcp://worker:secret@before.test:1";
        ASSERT_EQ(validate_and_set_url(before.data()), url_error::none);
        url_changed.store(false);
        log_capture log;
        EXPECT_EQ(api_seturl(url, loopback), "ok|");
        EXPECT_TRUE(url_changed.load());
        EXPECT_STREQ(opt_url.load(), url);
        stratum_url parts = parse_stratum_url(opt_url.load());
        EXPECT_EQ(parts.host, "127.0.0.1");
        EXPECT_EQ(parts.port, 3333);
        EXPECT_STREQ(opt_user.load(), "worker");
        EXPECT_STREQ(opt_pass.load(), "secret");
        EXPECT_TRUE(log.has(std::string("API: seturl from 127.0.0.1, new pool URL ") + url));
    }
    url_changed.store(false);
    opt_api_remote = false;
}

} // namespace
