// The real program started on two CPUs only (as under taskset -c): one miner
// per given CPU, each bound to its own of them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// "0-2,5" as {0, 1, 2, 5}.
std::set<int> parse_cpu_list(const std::string &text)
{
    std::set<int> cpus;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        std::string part = text.substr(at, end - at);
        std::size_t dash = part.find('-');
        int first = std::stoi(part.substr(0, dash));
        int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
        for (int cpu = first; cpu <= last; cpu++)
            cpus.insert(cpu);
        at = end + 1;
    }
    return cpus;
}

// The CPUs every thread of `pid` may run on, from /proc.
std::vector<std::set<int>> thread_cpus(pid_t pid)
{
    std::vector<std::set<int>> all;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return all;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream status(dir + "/" + e->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Cpus_allowed_list:", 0) == 0)
                all.push_back(parse_cpu_list(line.substr(line.find_first_not_of(" \t", 18))));
    }
    closedir(d);
    return all;
}

// Starts the program with this thread's affinity narrowed to `cpus`, which
// the child inherits, as taskset would give it; the thread gets its own back.
struct narrowed_start {
    cpu_set_t saved;
    bool ok = false;
    explicit narrowed_start(const std::vector<int> &cpus)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus)
            CPU_SET(cpu, &set);
        ok = sched_getaffinity(0, sizeof saved, &saved) == 0 && sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~narrowed_start()
    {
        if (ok)
            sched_setaffinity(0, sizeof saved, &saved);
    }
};

TEST(AffinityBinary, OneMinerPerGivenCpuBoundToIt)
{
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> usable;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &mine))
            usable.push_back(cpu);
    if (usable.size() < 2)
        GTEST_SKIP() << "this test runs on fewer than two CPUs";
    // The highest two: on most machines not the CPUs 0 and 1 that a count of
    // configured processors would give.
    const std::vector<int> given = {usable[usable.size() - 2], usable.back()};
    const std::string list = std::to_string(given[0]) + "," + std::to_string(given[1]);

    temp_dir home;
    std::unique_ptr<spawned_process> p;
    {
        narrowed_start narrowed(given);
        ASSERT_TRUE(narrowed.ok);
        p = std::make_unique<spawned_process>(
            std::vector<std::string>{"-u", "hoosat:x", "--benchmark", "--api-bind", "0"},
            std::vector<std::string>{"HOME=" + home.path});
    }
    ASSERT_TRUE(p->started()) << p->error();
    ASSERT_TRUE(p->wait_for("CPU miner threads started", 30s)) << p->out() << p->err();
    EXPECT_NE(p->plain_out().find("2 CPU miner threads started"), std::string::npos) << "on CPUs " << list << "\n"
                                                                                      << p->plain_out();

    // Every thread stays within the given CPUs; the two miners are bound one
    // to each (the binding may come a moment after the start line).
    std::vector<std::set<int>> threads;
    std::multiset<int> bound;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        threads = thread_cpus(p->pid);
        bound.clear();
        for (const std::set<int> &cpus : threads)
            if (cpus.size() == 1)
                bound.insert(*cpus.begin());
        if (bound.size() >= 2 || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(threads.empty());
    for (const std::set<int> &cpus : threads)
        for (int cpu : cpus)
            EXPECT_TRUE(cpu == given[0] || cpu == given[1]) << "a thread may run on CPU " << cpu << ", given " << list;
    EXPECT_EQ(bound, (std::multiset<int>{given[0], given[1]})) << "given " << list;
    EXPECT_EQ(p->err().find("pthread_setaffinity_np failed"), std::string::npos) << p->err();

    p->send(SIGINT);
    EXPECT_EQ(p->wait_exit(20s), 0) << p->out();
}

} // namespace
