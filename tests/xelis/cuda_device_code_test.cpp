// The device code embedded in brindle, read back from the executable: machine
// code for exactly compute capabilities 7.5, 8.0, 8.6, 8.7 and 8.9, no
// intermediate code, all three kernels for each, and a stage-3 stack frame
// (as ptxas recorded it in the machine code) under the 64 KiB per thread that
// start-up sets. Skipped in builds without nvcc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Copies sizeof(T) bytes at `at` in host byte order; a read that would run past the end yields a
// zero-initialised value instead.
template <typename T> T get(const bytes &b, size_t at)
{
    T v{};
    if (at + sizeof v <= b.size())
        memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// `name` first holds the sh_name offset as decimal text until the names are read; type, link,
// offset and size are sh_type, sh_link, sh_offset and sh_size.
struct section {
    std::string name;
    uint32_t type;
    uint32_t link;
    uint64_t offset, size;
};

// The section table of a 64-bit little-endian ELF image.
std::vector<section> sections(const bytes &elf)
{
    std::vector<section> out;
    // Needs the full 64-byte ELF64 header, and the ELF magic followed by class 2 (64-bit) and data
    // 1 (little-endian).
    if (elf.size() < 64 || memcmp(elf.data(), "\x7f" "ELF\x02\x01", 6) != 0)
        return out;
    // e_shoff, e_shentsize, e_shnum and e_shstrndx, at their ELF64 header offsets.
    uint64_t shoff = get<uint64_t>(elf, 0x28);
    uint16_t shentsize = get<uint16_t>(elf, 0x3a), shnum = get<uint16_t>(elf, 0x3c), shstrndx = get<uint16_t>(elf, 0x3e);
    for (uint16_t i = 0; i < shnum; i++) {
        size_t at = shoff + size_t(i) * shentsize;
        // From each section header it reads sh_name at 0, sh_type at 4, sh_link at 0x28, sh_offset
        // at 0x18 and sh_size at 0x20.
        out.push_back(section{std::to_string(get<uint32_t>(elf, at)), get<uint32_t>(elf, at + 4),
                              get<uint32_t>(elf, at + 0x28), get<uint64_t>(elf, at + 0x18),
                              get<uint64_t>(elf, at + 0x20)});
    }
    // Second pass: the section named by e_shstrndx holds the names, and each stored offset becomes
    // the zero-terminated string at names + offset, or "" when it lies outside the image.
    if (shstrndx < out.size()) {
        uint64_t names = out[shstrndx].offset;
        for (section &s : out) {
            size_t at = names + std::stoul(s.name);
            s.name = at < elf.size() ? std::string(reinterpret_cast<const char *>(elf.data() + at)) : "";
        }
    }
    return out;
}

struct cubin {
    unsigned arch;
    std::map<std::string, uint32_t> frame_size; // kernel (mangled) -> bytes
};

// Kernels of one machine-code image with their stack frames: the frame-size
// attributes of the .nv.info sections name the kernel by symbol index.
cubin read_cubin(unsigned arch, const bytes &elf)
{
    cubin c{arch, {}};
    std::vector<section> secs = sections(elf);
    const section *symtab = nullptr;
    for (const section &s : secs)
        if (s.type == 2)
            symtab = &s;
    if (!symtab || symtab->link >= secs.size())
        return c;
    const section &strtab = secs[symtab->link];
    auto symbol = [&](uint32_t index) {
        // Each ELF64 symbol entry is 24 bytes long, and st_name, the offset of its name, is in the
        // first four.
        size_t at = symtab->offset + size_t(index) * 24;
        size_t name = strtab.offset + get<uint32_t>(elf, at);
        return name < elf.size() ? std::string(reinterpret_cast<const char *>(elf.data() + name)) : "";
    };
    for (const section &s : secs) {
        if (s.name.rfind(".nv.info", 0) != 0)
            continue;
        // Walks the attribute records. Each starts with a format byte and an attribute byte:
        // format 4 has a 16-bit size and that many value bytes, formats 1 to 3 take only the 4
        // header bytes, and an unknown format ends the walk of this section.
        for (size_t at = s.offset; at + 4 <= s.offset + s.size;) {
            uint8_t format = elf[at], attribute = elf[at + 1];
            if (format == 0x04) {
                uint16_t size = get<uint16_t>(elf, at + 2);
                // 0x11: the kernel's own frame; 0x12: the stack it needs with its callees.
                if ((attribute == 0x11 || attribute == 0x12) && size == 8) {
                    // The 8-byte value is the kernel's symbol index followed by the byte count;
                    // for example, value words 5 and 1024 give symbol 5 a frame of 1024.
                    uint32_t &frame = c.frame_size[symbol(get<uint32_t>(elf, at + 4))];
                    // Both attributes may name the same kernel, so the larger value is kept;
                    // operator[] starts a kernel not yet seen at 0.
                    frame = std::max(frame, get<uint32_t>(elf, at + 8));
                }
                at += 4 + size;
            } else if (format == 0x01 || format == 0x02 || format == 0x03) {
                at += 4;
            } else {
                break;
            }
        }
    }
    return c;
}

TEST(DeviceCode, FiveArchitecturesOfMachineCodeAndTheStackFrame)
{
    if (!BRINDLE_HAVE_CUDA)
        GTEST_SKIP() << "built without nvcc: no device code";
    std::ifstream file(BRINDLE_BINARY, std::ios::binary);
    ASSERT_TRUE(file.good()) << BRINDLE_BINARY;
    bytes exe((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const section *fatbin = nullptr;
    std::vector<section> secs = sections(exe);
    for (const section &s : secs)
        if (s.name == ".nv_fatbin")
            fatbin = &s;
    ASSERT_NE(fatbin, nullptr) << "no .nv_fatbin section";

    // Containers (magic 0xba55ed50, header, entries) follow each other, padded.
    std::vector<cubin> images;
    std::set<unsigned> archs;
    int intermediate = 0;
    // The scan moves 8 bytes at a time over anything that is not a container magic, until it meets
    // one or reaches the end of the section.
    for (size_t at = fatbin->offset; at + 16 <= fatbin->offset + fatbin->size;) {
        if (get<uint32_t>(exe, at) != 0xba55ed50) {
            at += 8;
            continue;
        }
        // The header size sits at offset 6 and the body size at 8; the entries run from at +
        // header to at + header + body.
        uint16_t header = get<uint16_t>(exe, at + 6);
        uint64_t body = get<uint64_t>(exe, at + 8);
        for (size_t e = at + header; e < at + header + body;) {
            uint16_t kind = get<uint16_t>(exe, e);
            uint32_t entry_header = get<uint32_t>(exe, e + 4);
            uint64_t payload = get<uint64_t>(exe, e + 8);
            // Each entry holds its kind at offset 0, its header size at 4, its payload size at 8
            // and its architecture number at 28, for example 86 for sm_86.
            unsigned arch = get<uint32_t>(exe, e + 28);
            // With a zero header size the payload would start at the entry's own header, so the
            // test stops here.
            ASSERT_GT(entry_header, 0u);
            if (kind == 1) {
                intermediate++;
            } else {
                EXPECT_EQ(kind, 2) << "entry kind";
                const uint8_t *p = exe.data() + e + entry_header;
                // read_cubin parses ELF directly, so a payload that does not start with the ELF
                // magic fails the test.
                ASSERT_EQ(memcmp(p, "\x7f" "ELF", 4), 0) << "sm_" << arch << " machine code is compressed";
                archs.insert(arch);
                images.push_back(read_cubin(arch, bytes(p, p + payload)));
            }
            e += entry_header + payload;
        }
        // The next container is searched for right after this one's body.
        at += header + body;
    }
    EXPECT_EQ(intermediate, 0) << "intermediate (PTX) code embedded";
    EXPECT_EQ(archs, (std::set<unsigned>{75, 80, 86, 87, 89}));

    const std::string stage3 = "_Z23xel_stage_3_cuda_hybridPhS_S_i";
    // Maps each kernel to the architectures whose image lists a frame for it; the final comparison
    // with `archs` requires each checked kernel in every architecture.
    std::map<std::string, std::set<unsigned>> kernels;
    for (const cubin &c : images)
        for (auto &[name, frame] : c.frame_size) {
            kernels[name].insert(c.arch);
            if (name == stage3) {
                // Checked for each architecture's image, and printed so the sizes appear in the
                // test log.
                EXPECT_LT(frame, 65536u) << "sm_" << c.arch;
                printf("sm_%u %s: %u bytes stack frame\n", c.arch, name.c_str(), frame);
            }
        }
    // These are mangled C++ names, so a kernel matches only while its parameter types are
    // unchanged as well as its name.
    for (const char *k : {"_Z24blake3_cuda_batch_kernelPKhmPhm", "_Z16xel_stage_1_cudaPKhPhm", stage3.c_str()})
        EXPECT_EQ(kernels[k], archs) << k;
}

} // namespace
