// Picks the form of the batch path for this processor. Built for the x86-64
// baseline: it reads the processor's features before anything may use them.
#include <cpuid.h>

#include <cstdint>

#include "mining/hoohash/hoohash_fast.h"
#include "mining/hoohash/hoohash_fast_pass.h"

namespace {

// XCR0 bits the operating system sets when it saves that state on a context
// switch: SSE, AVX, then the AVX-512 opmask, upper halves of ZMM0-15 and
// ZMM16-31.
constexpr uint64_t XCR0_AVX = 0x6, XCR0_AVX512 = 0xE0;
constexpr uint32_t LEAF1_ECX_FMA = 1u << 12, LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr uint32_t LEAF7_EBX_AVX2 = 1u << 5, LEAF7_EBX_AVX512F = 1u << 16, LEAF7_EBX_AVX512DQ = 1u << 17,
                   LEAF7_EBX_AVX512VL = 1u << 31;

hoohash_fast_form probe_form()
{
    unsigned a, b, c, d;
    if (!__get_cpuid_count(1, 0, &a, &b, &c, &d))
        return HOOHASH_FAST_AVX2;
    const uint32_t leaf1_ecx = c;
    uint32_t leaf7_ebx = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
        leaf7_ebx = b;
    uint64_t xcr0 = 0;
    if (leaf1_ecx & LEAF1_ECX_OSXSAVE) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (uint64_t)hi << 32 | lo;
    }
    return hoohash_fast_pick_form(leaf1_ecx, leaf7_ebx, xcr0);
}

} // namespace

hoohash_fast_form hoohash_fast_pick_form(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0)
{
    // Start-up has refused processors without AVX2, so AVX2 is the floor.
    const uint32_t ecx_needed = LEAF1_ECX_FMA | LEAF1_ECX_OSXSAVE;
    const uint32_t ebx_needed = LEAF7_EBX_AVX2 | LEAF7_EBX_AVX512F | LEAF7_EBX_AVX512DQ | LEAF7_EBX_AVX512VL;
    if ((leaf1_ecx & ecx_needed) == ecx_needed && (leaf7_ebx & ebx_needed) == ebx_needed &&
        (xcr0 & (XCR0_AVX | XCR0_AVX512)) == (XCR0_AVX | XCR0_AVX512))
        return HOOHASH_FAST_AVX512;
    return HOOHASH_FAST_AVX2;
}

hoohash_fast_form hoohash_fast_form_in_use()
{
    static const hoohash_fast_form form = probe_form();
    return form;
}

const char *hoohash_fast_form_name(hoohash_fast_form form)
{
    return form == HOOHASH_FAST_AVX512 ? "AVX-512" : "AVX2";
}

bool hoohash_fast_form_available(hoohash_fast_form form)
{
    return form == HOOHASH_FAST_AVX2 || hoohash_fast_form_in_use() == HOOHASH_FAST_AVX512;
}

bool hoohash_fast_hash_batch_in(hoohash_fast_form form, const hoohash_job *job, const uint64_t *nonces,
                                size_t count, uint8_t (*out)[32])
{
    if (!hoohash_fast_form_available(form))
        return false;
    if (form == HOOHASH_FAST_AVX512)
        hoohash_fast_hash_batch_avx512(job, nonces, count, out);
    else
        hoohash_fast_hash_batch_avx2(job, nonces, count, out);
    return true;
}

void hoohash_fast_hash_batch(const hoohash_job *job, const uint64_t *nonces, size_t count, uint8_t (*out)[32])
{
    hoohash_fast_hash_batch_in(hoohash_fast_form_in_use(), job, nonces, count, out);
}
