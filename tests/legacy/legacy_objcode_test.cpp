// The legacy cores' object code holds only the instruction sets their file
// names promise: no VEX in SSE2 and baseline objects, no ymm register in the
// AVX-128 objects, no EVEX anywhere, the XOP rotate in the XOP objects. The
// build writes the object list next to the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> legacy_objects()
{
    std::string binary = BRINDLE_BINARY;
    std::ifstream list(binary.substr(0, binary.rfind('/')) + "/legacy_objects.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(list, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

struct insn {
    std::string bytes; // raw bytes, hex separated by spaces
    std::string text;  // mnemonic and operands
};

// Every instruction of an object, from objdump's wide listing.
std::vector<insn> disassemble(const std::string &object, bool &ok)
{
    std::vector<insn> out;
    std::string cmd = "objdump -d -w '" + object + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
    ok = pipe != nullptr;
    if (!ok)
        return out;
    static const std::regex line_re(R"(^\s*[0-9a-f]+:\t([0-9a-f ]+)\t(.*)$)");
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe.get())) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        std::smatch m;
        if (std::regex_match(line, m, line_re))
            out.push_back({m[1], m[2]});
    }
    ok = pclose(pipe.release()) == 0;
    return out;
}

std::string base_name(const std::string &path)
{
    std::string name = path.substr(path.rfind('/') + 1);
    return name.substr(0, name.find('.'));
}

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// VEX-encoded instructions print with a v mnemonic (none of the non-VEX v
// mnemonics, verr/verw/vm*, appear in user code).
bool is_vex_or_evex(const insn &i) { return !i.text.empty() && i.text[0] == 'v'; }

// EVEX: the 0x62 escape in 64-bit mode, or what only EVEX can name.
bool is_evex(const insn &i)
{
    static const std::regex evex_regs(R"(%zmm|%k[0-7]|%[xy]mm(1[6-9]|2[0-9]|3[01])\b)");
    return i.bytes.rfind("62 ", 0) == 0 || std::regex_search(i.text, evex_regs);
}

TEST(LegacyObjectCode, EachObjectHoldsOnlyItsInstructionSet)
{
    std::vector<std::string> objects = legacy_objects();
    ASSERT_FALSE(objects.empty()) << "no legacy_objects.txt beside " << BRINDLE_BINARY;

    std::vector<std::string> seen;
    for (const std::string &object : objects) {
        std::string name = base_name(object);
        seen.push_back(name);
        SCOPED_TRACE(name);
        bool ok = false;
        std::vector<insn> code = disassemble(object, ok);
        ASSERT_TRUE(ok) << "objdump failed on " << object;

        bool avx2 = ends_with(name, "_avx2"), avx = ends_with(name, "_avx"), xop = ends_with(name, "_xop");
        bool vex_allowed = avx2 || avx || xop;
        std::size_t vex = 0, ymm = 0, rotates = 0, aes = 0;
        // The first offending instruction of each kind, with a count.
        std::string evex_seen, vex_seen, ymm_seen;
        std::size_t faults = 0;
        for (const insn &i : code) {
            bool has_ymm = i.text.find("%ymm") != std::string::npos;
            vex += is_vex_or_evex(i);
            ymm += has_ymm;
            rotates += i.text.rfind("vprotd", 0) == 0;
            aes += i.text.rfind("aesenc", 0) == 0;
            if (is_evex(i) && faults++ == 0)
                evex_seen = i.bytes + " " + i.text;
            if (!vex_allowed && is_vex_or_evex(i) && faults++ == 0)
                vex_seen = i.text;
            if ((avx || xop) && has_ymm && faults++ == 0)
                ymm_seen = i.text;
        }
        EXPECT_EQ(faults, 0u) << "EVEX: " << evex_seen << "; VEX in a non-AVX object: " << vex_seen
                              << "; ymm in an AVX-128 object: " << ymm_seen;
        if (vex_allowed) {
            EXPECT_GT(vex, 0u) << "no VEX code: the file's flags were not applied";
        }
        if (avx2) {
            EXPECT_GT(ymm, 0u) << "no 256-bit code in an AVX2 object";
        }
        if (xop) {
            EXPECT_GT(rotates, 0u) << "no XOP rotate in an XOP object";
        } else {
            EXPECT_EQ(rotates, 0u);
        }
        if (ends_with(name, "_aes")) {
            EXPECT_GT(aes, 0u) << "no AES round instruction";
        }
    }
    for (const char *expected : {"sha256x4_sse2", "sha256x4_avx", "sha256x4_xop", "sha256x8_avx2", "block_sse2",
                                 "romix_x1_sse2", "romix_x3_sse2", "romix_x3_avx", "romix_x3_xop", "romix_x6_avx2",
                                 "rounds_aes"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), expected), seen.end()) << expected << " not built";
}

} // namespace
