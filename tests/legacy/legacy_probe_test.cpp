// The legacy cores' processor probes over a table of fake processors: the
// selector's pair, cpu_has_avx2, cpu_has_aesni and scrypt_lane_count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "legacy/legacy.h"

namespace {

// Holds the register values fake_cpuid and fake_xgetbv return for one imagined processor. vendor
// must be a 12-character string.
struct fake_cpu {
    const char *vendor;
    uint32_t max_leaf;
    uint32_t leaf1_eax;
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
    uint32_t ext_ecx;
    uint64_t xcr0;
};

// Points at the case under test; the probe callbacks read it because they take no context
// argument.
const fake_cpu *current;
// Set by fake_xgetbv when it is called without OSXSAVE. The loop clears it before each case.
bool xgetbv_without_osxsave;
// Set when a basic leaf above max_leaf is requested. Cleared before each case.
bool leaf_above_max;

// OSXSAVE, AVX and AESNI are leaf 1 ECX bits; AVX2 is a leaf 7 EBX bit; XOP is a bit of ECX in
// extended leaf 0x80000001.
constexpr uint32_t OSXSAVE = 1u << 27, AVX = 1u << 28, AESNI = 1u << 25;
constexpr uint32_t AVX2 = 1u << 5, XOP = 1u << 11;

void fake_cpuid(uint32_t leaf, uint32_t, uint32_t regs[4])
{
    // All four registers start at zero, so a leaf or register not filled below reports no
    // features.
    memset(regs, 0, 4 * sizeof(uint32_t));
    // Only basic leaves are bounded by max_leaf; extended leaves are answered regardless of any
    // highest extended leaf.
    if (leaf < 0x80000000 && leaf > current->max_leaf) {
        leaf_above_max = true;
        return;
    }
    switch (leaf) {
    case 0:
        regs[0] = current->max_leaf;
        // CPUID returns the vendor string in EBX, EDX, ECX order, which is why bytes 4 to 7 go to
        // regs[3] and bytes 8 to 11 to regs[2].
        memcpy(&regs[1], current->vendor, 4);
        memcpy(&regs[3], current->vendor + 4, 4);
        memcpy(&regs[2], current->vendor + 8, 4);
        break;
    case 1:
        regs[0] = current->leaf1_eax;
        regs[2] = current->leaf1_ecx;
        break;
    case 7:
        regs[1] = current->leaf7_ebx;
        break;
    case 0x80000001:
        regs[2] = current->ext_ecx;
        break;
    }
}

// XGETBV faults on a processor without OSXSAVE.
uint64_t fake_xgetbv(uint32_t)
{
    // Records the fault instead of raising it and still returns xcr0, so the probe's answer can be
    // checked as well.
    if (!(current->leaf1_ecx & OSXSAVE))
        xgetbv_without_osxsave = true;
    return current->xcr0;
}

const legacy::cpu_probe_ops fake_ops = {fake_cpuid, fake_xgetbv};

// Leaf 1 EAX from its fields.
constexpr uint32_t signature(uint32_t ext_family, uint32_t family, uint32_t ext_model, uint32_t model)
{
    // For example, signature(0, 6, 3, 0xc) gives 0x306c1. The stepping field is always 1.
    return ext_family << 20 | ext_model << 16 | family << 8 | model << 4 | 1;
}

struct probe_case {
    const char *name;
    fake_cpu cpu;
    int avx2;
    int aesni;
    legacy::vector_isa isa;
    int lanes;
};

using legacy::vector_isa;
const char intel[] = "GenuineIntel", amd[] = "AuthenticAMD", via[] = "CentaurHauls", hygon[] = "HygonGenuine";

// xcr0 values of 3 or 5 lack the AVX or SSE state bit, and those rows expect sse2 and no AVX2 or
// AES. The "leaf 7 missing" row has max_leaf 6, so its AVX2 bit cannot be read.
const probe_case cases[] = {
    {"Intel Haswell", {intel, 13, signature(0, 6, 3, 0xc), OSXSAVE | AVX | AESNI, AVX2, 0, 7}, 1, 1, vector_isa::avx, 6},
    {"Intel with AVX2, OSXSAVE clear", {intel, 13, signature(0, 6, 3, 0xc), AVX, AVX2, 0, 7}, 0, 0, vector_isa::sse2, 3},
    {"Intel with AVX, no AVX state", {intel, 13, signature(0, 6, 2, 0xa), OSXSAVE | AVX, AVX2, 0, 3}, 0, 0,
     vector_isa::sse2, 3},
    {"Intel with AVX, no SSE state", {intel, 13, signature(0, 6, 2, 0xa), OSXSAVE | AVX, 0, 0, 5}, 0, 0,
     vector_isa::sse2, 3},
    {"Intel Sandy Bridge", {intel, 13, signature(0, 6, 2, 0xa), OSXSAVE | AVX | AESNI, 0, 0, 7}, 0, 1, vector_isa::avx, 3},
    {"Intel Atom 0x1C", {intel, 10, signature(0, 6, 1, 0xc), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 1},
    {"Intel Atom 0x26", {intel, 10, signature(0, 6, 2, 0x6), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 1},
    {"Intel Atom 0x36", {intel, 10, signature(0, 6, 3, 0x6), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 1},
    {"Intel Nehalem 0x1A", {intel, 11, signature(0, 6, 1, 0xa), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 3},
    {"Intel family 15, model 0x1C", {intel, 6, signature(1, 0xf, 1, 0xc), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 3},
    {"Intel with leaf 7 missing", {intel, 6, signature(0, 6, 3, 0xc), OSXSAVE | AVX, AVX2, 0, 7}, 0, 0,
     vector_isa::avx, 3},
    {"AMD K8, extended family 0", {amd, 1, signature(0, 0xf, 0, 4), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 1},
    {"AMD Bobcat, extended family 5", {amd, 6, signature(5, 0xf, 0, 1), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 1},
    {"AMD Bulldozer with XOP", {amd, 13, signature(6, 0xf, 0, 1), OSXSAVE | AVX | AESNI, 0, XOP, 7}, 0, 1,
     vector_isa::xop, 3},
    {"AMD with XOP, no AVX state", {amd, 13, signature(6, 0xf, 0, 1), OSXSAVE | AVX, 0, XOP, 3}, 0, 0,
     vector_isa::sse2, 3},
    {"AMD K10, extended family 1", {amd, 5, signature(1, 0xf, 0, 4), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 3},
    {"AMD Zen", {amd, 13, signature(8, 0xf, 0, 1), OSXSAVE | AVX | AESNI, AVX2, 0, 7}, 1, 1, vector_isa::avx, 6},
    {"AMD extended family 5 with AVX2", {amd, 13, signature(5, 0xf, 0, 1), OSXSAVE | AVX, AVX2, 0, 7}, 1, 0,
     vector_isa::avx, 6},
    {"VIA with AVX2", {via, 13, signature(0, 6, 0, 0xf), OSXSAVE | AVX, AVX2, 0, 7}, 1, 0, vector_isa::avx, 6},
    {"Hygon without AVX", {hygon, 13, signature(9, 0xf, 0, 0), 0, 0, 0, 0}, 0, 0, vector_isa::sse2, 3},
};

class LegacyProbe : public ::testing::Test {
  protected:
    // Uninstalls the fake probe and reruns the selector so later tests get the slots chosen for
    // the real processor.
    void TearDown() override
    {
        legacy::set_cpu_probe_ops(nullptr);
        legacy::sha256x4_select();
    }
};

TEST_F(LegacyProbe, FakeProcessorTable)
{
    legacy::set_cpu_probe_ops(&fake_ops);
    for (const probe_case &c : cases) {
        SCOPED_TRACE(c.name);
        current = &c.cpu;
        xgetbv_without_osxsave = false;
        leaf_above_max = false;

        EXPECT_EQ(legacy::cpu_has_avx2(), c.avx2);
        EXPECT_EQ(legacy::cpu_has_aesni(), c.aesni);
        EXPECT_EQ(legacy::probe_vector_isa(), c.isa);
        EXPECT_EQ(legacy::scrypt_lane_count(), c.lanes);
        EXPECT_EQ(legacy::cpu_vendor_is_intel(), c.cpu.vendor == intel);

        // Both slots are cleared so the checks below see what sha256x4_select itself stored.
        legacy::sha256x4_core_slot.store(nullptr);
        legacy::sha256d_search_x4_slot.store(nullptr);
        EXPECT_EQ(legacy::sha256x4_select(), 1);
        // The expected pair defaults to SSE2 and changes only for avx and xop; this selection has
        // no AVX2 entry.
        legacy::sha256x4_core_fn core = legacy::sha256x4_core_sse2;
        legacy::sha256d_search_x4_fn search = legacy::sha256d_search_x4_sse2;
        if (c.isa == vector_isa::avx) {
            core = legacy::sha256x4_core_avx;
            search = legacy::sha256d_search_x4_avx;
        } else if (c.isa == vector_isa::xop) {
            core = legacy::sha256x4_core_xop;
            search = legacy::sha256d_search_x4_xop;
        }
        EXPECT_EQ(legacy::sha256x4_core_slot.load(), core);
        EXPECT_EQ(legacy::sha256d_search_x4_slot.load(), search);

        // Both checks cover every case, including those whose results were correct.
        EXPECT_FALSE(xgetbv_without_osxsave) << "XGETBV called without OSXSAVE";
        EXPECT_FALSE(leaf_above_max) << "a basic leaf above the highest one was read";
    }
}

TEST_F(LegacyProbe, RealProcessorAgreesWithTheCompiler)
{
    // The compiler's builtins serve as an independent reading of the real processor.
    EXPECT_EQ(legacy::cpu_has_avx2(), __builtin_cpu_supports("avx2") ? 1 : 0);
    EXPECT_EQ(legacy::cpu_has_aesni(), __builtin_cpu_supports("aes") ? 1 : 0);
    EXPECT_EQ(legacy::cpu_vendor_is_intel(), __builtin_cpu_is("intel"));
    // The lane count is checked only for AVX2 processors, where the table expects 6 for every
    // vendor.
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(legacy::scrypt_lane_count(), 6);
    }
}

} // namespace
