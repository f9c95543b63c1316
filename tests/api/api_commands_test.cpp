// The replies of summary, threads and help, with a fake host for the sensors.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "api/api_server.h"
#include "core/host_root.h"
#include "core/options.h"
#include "mining/work.h"
#include "pool/share_stats.h"
#include "support/temp_dir.h"

namespace {

std::map<std::string, std::string> fields_of(const std::string &summary)
{
    std::map<std::string, std::string> fields;
    std::string body = summary.substr(0, summary.find('|'));
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find(';', start);
        std::string item = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t eq = item.find('=');
        fields[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return fields;
}

struct fake_sensors {
    temp_dir root;
    explicit fake_sensors(const std::map<std::string, std::string> &files)
    {
        for (const auto &[path, content] : files)
            root.write(path.substr(1), content);
        set_host_root(root.path.c_str());
    }
    ~fake_sensors() { set_host_root(nullptr); }
};

TEST(ApiCommands, SummaryFields)
{
    opt_threads = 4;
    selected_algo = ALGO_HOOHASHV110;
    total_hashrate.store(123456);
    blocks_solved.store(2);
    shares_accepted.store(10);
    shares_rejected.store(3);
    api_start_time = time(nullptr) - 120;

    struct summary_case {
        std::map<std::string, std::string> files;
        double network, job;
        const char *temp, *freq, *diff;
    };
    std::vector<summary_case> cases = {
        {{}, 0, 1.5, "0.0", "0", "1.500000"},
        {{{"/sys/class/hwmon/hwmon0/temp1_input", "45500\n"},
          {"/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_cur_freq", "3400000\n"}},
         2.25, 1.5, "45.5", "3400000", "2.250000"},
        {{{"/sys/devices/platform/coretemp.0/hwmon/hwmon1/temp1_input", "61234"},
          {"/sys/class/hwmon/hwmon0/temp1_input", "45500"}},
         0, 0, "61.2", "0", "0.000000"},
        // The first file that opens decides, even without a number in it.
        {{{"/sys/class/hwmon/hwmon1/temp1_input", "none"}, {"/sys/class/hwmon/hwmon0/temp1_input", "45500"}},
         0, 0, "0.0", "0", "0.000000"},
    };
    for (const summary_case &c : cases) {
        fake_sensors host(c.files);
        network_diff.store(c.network);
        current_job_diff.store(c.job);
        time_t before = time(nullptr);
        std::string reply = api_summary(nullptr, 0x7f000001);
        time_t after = time(nullptr);
        ASSERT_EQ(reply.back(), '|') << reply;
        std::map<std::string, std::string> f = fields_of(reply);
        EXPECT_EQ(reply.rfind("NAME=brindle;VER=1.0.4;API=1.1;ALGO=hoohashv110;CPUS=4;KHS=123.46;SOLV=2;ACC=10;REJ=3;", 0),
                  0u)
            << reply;
        double uptime = std::stod(f["UPTIME"]);
        EXPECT_GE(uptime, 120);
        char accmn[32];
        snprintf(accmn, sizeof accmn, "%.3f", 10 * 60 / uptime);
        EXPECT_EQ(f["ACCMN"], accmn);
        EXPECT_EQ(f["DIFF"], c.diff);
        EXPECT_EQ(f["TEMP"], c.temp);
        EXPECT_EQ(f["FAN"], "0");
        EXPECT_EQ(f["FREQ"], c.freq);
        unsigned long ts = std::stoul(f["TS"]);
        EXPECT_GE(ts, (unsigned long)before);
        EXPECT_LE(ts, (unsigned long)after);
    }
    // A huge difficulty is printed whole.
    network_diff.store(1e300);
    std::string huge = api_summary(nullptr, 0);
    EXPECT_EQ(huge.back(), '|');
    EXPECT_GT(huge.size(), 300u);
    EXPECT_NE(huge.find(";TEMP="), std::string::npos);
    network_diff.store(0);

    // A fresh start counts its uptime as at least one second.
    api_start_time = time(nullptr) + 5;
    shares_accepted.store(1);
    EXPECT_EQ(fields_of(api_summary(nullptr, 0))["ACCMN"], "60.000");
}

TEST(ApiCommands, ThreadsReplyStopsAtTheLimit)
{
    ASSERT_TRUE(alloc_thread_stats(5000));
    opt_threads = 3;
    thread_stats_array[0].rate.store(1234.0);
    thread_stats_array[2].rate.store(2500000.0);
    EXPECT_EQ(api_threads(nullptr, 0), "CPU=0;KHS=1.23|CPU=1;KHS=0.00|CPU=2;KHS=2500.00|");

    opt_threads = 5000;
    std::string reply = api_threads(nullptr, 0);
    EXPECT_LE(reply.size(), API_REPLY_LIMIT);
    std::size_t last = reply.rfind("CPU=", reply.size() - 2);
    int count = std::stoi(reply.substr(last + 4)) + 1;
    char next[64];
    snprintf(next, sizeof next, "CPU=%d;KHS=0.00|", count);
    EXPECT_GT(reply.size() + strlen(next), API_REPLY_LIMIT) << "room left for entry " << count;
    EXPECT_EQ(reply.substr(0, 16), "CPU=0;KHS=1.23|C");
    opt_threads = 0;
}

TEST(ApiCommands, HelpListsTheOthers)
{
    EXPECT_EQ(api_help(nullptr, 0), "summary\nthreads\nseturl\nquit\n|");
    EXPECT_EQ(api_help("anything", 0), "summary\nthreads\nseturl\nquit\n|");
}

} // namespace
