// The orderly exit puts the host settings back before it logs a single line:
// each way into it runs in a child process over changed registers of a fake
// host, with a log sink that looks at the registers at every line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "api/api_server.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/msr.h"
#include "core/options.h"
#include "support/api_client.h"
#include "support/fake_host.h"
#include "support/fake_msr.h"

namespace {

using namespace std::chrono_literals;

const std::vector<uint32_t> INTEL_REGS = {0x1A0, 0x199};
constexpr uint64_t INIT = 0x012345678BABCDEFull;
const char *INTEL_CPUINFO = "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n"
                            "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu family\t: 6\n";

// The child's registers, and whether its lines are watched yet.
const fake_msr_file *watched = nullptr;
std::atomic<bool> armed{false};

bool registers_back()
{
    for (int cpu = 0; cpu < watched->cpus; cpu++)
        for (uint32_t reg : INTEL_REGS)
            if (watched->at(cpu, reg) != INIT)
                return false;
    return true;
}

void say(const std::string &text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// A line while the registers are still changed ends the child at once with
// status 99, naming it; every other goes to standard error marked "back: ".
void watch_line(const char *text, std::size_t length)
{
    if (!armed.load())
        return;
    const std::string line(text, length);
    if (!registers_back()) {
        say("logged with the registers changed: " + line);
        _exit(99);
    }
    say("back: " + line);
}
void watch_syslog(int, const char *) {}
const log_sink watching_sink = {watch_line, watch_syslog};

// The exit's first line, as the death test's pattern finds it after the time stamp.
std::string first_line_pattern(const std::string &escaped) { return "back: \\[[^]]+\\] " + escaped + "\n"; }

// Ends the exit by a signal, as the signal watcher does.
void exit_by_signal()
{
    armed.store(true);
    on_signal(SIGINT);
}

// Asks the API, running on its own thread, to quit.
void exit_by_api_quit()
{
    opt_api_remote = true;
    opt_api_bind.store("127.0.0.1");
    opt_api_port = 0;
    std::thread(api_server_thread, nullptr).detach();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int port = 0;
    while ((port = api_listening_port()) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (port == 0) {
        say("the API did not listen\n");
        _exit(98);
    }
    armed.store(true);
    if (api_exchange(port, "quit").bytes != std::string("bye|\0", 5)) {
        say("the quit was not answered\n");
        _exit(98);
    }
    // The API thread runs the exit, which ends this process.
    std::this_thread::sleep_for(30s);
    say("the exit did not end the process\n");
    _exit(98);
}

TEST(ExitOrderDeathTest, TheHostSettingsAreBackBeforeTheExitsFirstLine)
{
    struct way_case {
        const char *name;
        std::function<void()> enter_exit;
        int status;
        std::string first_line; // a pattern
    } cases[] = {
        {"SIGINT", exit_by_signal, 0, first_line_pattern("SIGINT received, exiting")},
        {"API quit", exit_by_api_quit, 1, first_line_pattern("API: quit from 127\\.0\\.0\\.1")},
    };
    for (const way_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_host_root root;
        std::filesystem::create_directories(root.path("/tmp"));
        root.write("/proc/cpuinfo", INTEL_CPUINFO);
        fake_msr_file regs;
        regs.cpus = 2;
        for (int cpu = 0; cpu < regs.cpus; cpu++)
            root.write(("/dev/cpu/" + std::to_string(cpu) + "/msr").c_str(), "");
        regs.fill(INTEL_REGS, INIT);
        fake_msr_ops ops(regs);
        EXPECT_EXIT(
            {
                msr_reset_state();
                opt_use_msr = true;
                opt_no_color = true;
                opt_syslog = false;
                msr_apply_presets();
                watched = &regs;
                if (registers_back()) {
                    say("the presets changed nothing\n");
                    _exit(97);
                }
                log_set_sink(&watching_sink);
                c.enter_exit();
            },
            ::testing::ExitedWithCode(c.status), c.first_line);
    }
}

} // namespace
