// The colour setting before the options are read (the banner and the host
// report come first), and the banner in both settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"
#include "core/startup.h"

namespace {

struct ColourSetting : ::testing::Test {
    void TearDown() override { opt_no_color = false; }
};

// Runs the scan over "brindle" + args; the words keep their order.
bool colours_off_after(std::vector<std::string> args)
{
    args.insert(args.begin(), "brindle");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    std::vector<char *> before = argv;
    argv.push_back(nullptr);
    opt_no_color = false;
    colour_setting_from_command_line(int(args.size()), argv.data());
    EXPECT_EQ(std::vector<char *>(argv.begin(), argv.end() - 1), before) << "the command line was reordered";
    return opt_no_color;
}

TEST_F(ColourSetting, OptionsThatTurnColoursOffAreFoundInEveryForm)
{
    struct { std::vector<std::string> args; bool off; } cases[] = {
        {{"--no-color"}, true},
        {{"-B"}, true},
        {{"--background"}, true},
        {{"--syslog"}, true},
        {{"-S"}, true},
        {{"-qB"}, true},                                    // bundled short options
        {{"--no-col"}, true},                               // a unique prefix
        {{"-o", "stratum+tcp://p:1", "x", "--no-color"}, true}, // after a word that is no option
        {{"-u", "hoosat:x", "-t", "2"}, false},
        {{"-u", "--no-color"}, false},                      // the argument of -u
        {{"-t", "-B"}, false},                              // the argument of -t
        {{"--", "--no-color"}, false},                      // after the end of the options
        {{"--bogus", "-Z", "--no-colour"}, false},          // unknown words are passed over quietly
        {{}, false},
    };
    for (auto &c : cases) {
        std::string name;
        for (auto &a : c.args)
            name += a + " ";
        EXPECT_EQ(colours_off_after(c.args), c.off) << name;
    }
}

TEST_F(ColourSetting, BannerWithAndWithoutColour)
{
    opt_no_color = false;
    const std::string coloured = banner_text();
    EXPECT_NE(coloured.find("\x1b[01;36m              Built for X64 with a 1.5% DevFee\n"), std::string::npos);
    opt_no_color = true;
    const std::string plain = banner_text();
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
    EXPECT_NE(plain.find("\n** brindle "), std::string::npos) << plain;
    EXPECT_NE(plain.find(" **\n              Built for X64 with a 1.5% DevFee\n####"), std::string::npos) << plain;
}

} // namespace
