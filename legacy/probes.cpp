// The processor probes of the legacy cores, over a replaceable CPUID/XGETBV
// pair so that tests can present any processor. Baseline code: it decides
// which instruction sets may run, so it must run everywhere.
#include <cpuid.h>
#include <cstring>

#include "legacy/legacy.h"

namespace legacy {
namespace {

void real_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    unsigned a, b, c, d;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    regs[0] = a;
    regs[1] = b;
    regs[2] = c;
    regs[3] = d;
}

uint64_t real_xgetbv(uint32_t index)
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
    return (uint64_t(hi) << 32) | lo;
}

std::atomic<const cpu_probe_ops *> probe_ops{&real_cpu_probe_ops};

bool bit(uint32_t reg, int n) { return (reg >> n) & 1u; }

struct cpu_leaves {
    uint32_t leaf0[4];
    uint32_t leaf1[4];
};

cpu_leaves read_leaves(const cpu_probe_ops &ops)
{
    cpu_leaves l{};
    ops.cpuid(0, 0, l.leaf0);
    if (l.leaf0[0] >= 1)
        ops.cpuid(1, 0, l.leaf1);
    return l;
}

bool vendor_is(const cpu_leaves &l, const char *name)
{
    char vendor[12];
    memcpy(vendor, &l.leaf0[1], 4); // EBX, EDX, ECX
    memcpy(vendor + 4, &l.leaf0[3], 4);
    memcpy(vendor + 8, &l.leaf0[2], 4);
    return memcmp(vendor, name, 12) == 0;
}

// OSXSAVE and AVX in leaf 1, then SSE and AVX state in XCR0; XGETBV only
// once OSXSAVE says the instruction exists.
bool avx_usable(const cpu_probe_ops &ops, const cpu_leaves &l)
{
    if (!bit(l.leaf1[2], 27) || !bit(l.leaf1[2], 28))
        return false;
    return (ops.xgetbv(0) & 6) == 6;
}

bool avx2_usable(const cpu_probe_ops &ops, const cpu_leaves &l)
{
    if (!bit(l.leaf1[2], 27) || !bit(l.leaf1[2], 28))
        return false;
    if (l.leaf0[0] < 7)
        return false;
    uint32_t leaf7[4] = {};
    ops.cpuid(7, 0, leaf7);
    if (!bit(leaf7[1], 5))
        return false;
    return (ops.xgetbv(0) & 6) == 6;
}

} // namespace

const cpu_probe_ops real_cpu_probe_ops = {real_cpuid, real_xgetbv};

void set_cpu_probe_ops(const cpu_probe_ops *ops) { probe_ops.store(ops ? ops : &real_cpu_probe_ops); }

int cpu_has_avx2()
{
    const cpu_probe_ops &ops = *probe_ops.load();
    return avx2_usable(ops, read_leaves(ops)) ? 1 : 0;
}

int cpu_has_aesni()
{
    const cpu_probe_ops &ops = *probe_ops.load();
    return bit(read_leaves(ops).leaf1[2], 25) ? 1 : 0;
}

vector_isa probe_vector_isa()
{
    const cpu_probe_ops &ops = *probe_ops.load();
    if (!avx_usable(ops, read_leaves(ops)))
        return vector_isa::sse2;
    uint32_t ext[4] = {};
    ops.cpuid(0x80000001, 0, ext);
    return bit(ext[2], 11) ? vector_isa::xop : vector_isa::avx;
}

bool cpu_vendor_is_intel()
{
    const cpu_probe_ops &ops = *probe_ops.load();
    return vendor_is(read_leaves(ops), "GenuineIntel");
}

int scrypt_lane_count()
{
    const cpu_probe_ops &ops = *probe_ops.load();
    cpu_leaves l = read_leaves(ops);
    if (avx2_usable(ops, l))
        return 6;
    uint32_t eax = l.leaf1[0];
    uint32_t family = (eax >> 8) & 0xf;
    uint32_t ext_family = (eax >> 20) & 0xff;
    uint32_t model = ((eax >> 12) & 0xf0) | ((eax >> 4) & 0xf);
    if (vendor_is(l, "AuthenticAMD"))
        return ext_family == 0 || ext_family == 5 ? 1 : 3;
    if (vendor_is(l, "GenuineIntel")) {
        // The in-order Atoms, where the single-lane core is fastest.
        if (family == 6 && ext_family == 0 && (model == 0x1c || model == 0x26 || model == 0x36))
            return 1;
        return 3;
    }
    return 3;
}

} // namespace legacy
