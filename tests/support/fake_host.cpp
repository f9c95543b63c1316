// Fake host tree, fake processor seams and log capture for the host tests.
#include "support/fake_host.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>

#include "core/host_root.h"
#include "core/log.h"
#include "core/options.h"

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place, so tmpl becomes the created path; on failure the test is
// marked failed but construction goes on with the template as dir.
fake_host_root::fake_host_root()
{
    std::string tmpl = (fs::temp_directory_path() / "brindle-host-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        ADD_FAILURE() << "mkdtemp failed";
    dir = tmpl;
    set_host_root(dir.c_str());
}

fake_host_root::~fake_host_root()
{
    set_host_root(nullptr);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// This is plain concatenation, so abs_path must begin with '/': "/proc/cpuinfo" becomes dir +
// "/proc/cpuinfo".
std::string fake_host_root::path(const char *abs_path) const { return dir + abs_path; }

void fake_host_root::write(const char *abs_path, const std::string &content) const
{
    fs::path p = path(abs_path);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string fake_host_root::read(const char *abs_path) const
{
    // A missing file gives a stream with no buffer content, so the copy below yields "".
    std::ifstream in(path(abs_path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool fake_host_root::exists(const char *abs_path) const { return fs::exists(path(abs_path)); }

// --- seams -------------------------------------------------------------------

namespace {

// Every seam below reads this pointer, and it is set only while a fake_host_ops lives.
fake_host_state *state = nullptr;

// Only leaf 1 and leaf 7 (when has_leaf7) exist; other leaves give zeroed registers and false, and
// the sub-leaf is ignored.
bool fake_cpuid(uint32_t leaf, uint32_t, uint32_t regs[4])
{
    const uint32_t *src = nullptr;
    if (leaf == 1)
        src = state->leaf1;
    else if (leaf == 7 && state->has_leaf7)
        src = state->leaf7;
    for (int i = 0; i < 4; i++)
        regs[i] = src ? src[i] : 0;
    return src != nullptr;
}

int fake_numa_available() { return state->numa_available; }
int fake_numa_max_node() { return state->numa_max_node; }
// An out-of-range node reports -1, the same as a node without CPUs.
int fake_numa_first_cpu(int node)
{
    if (node < 0 || std::size_t(node) >= state->node_first_cpu.size())
        return -1;
    return state->node_first_cpu[std::size_t(node)];
}

void *fake_map_huge(std::size_t bytes)
{
    // Every call is counted, failed ones too.
    state->huge_maps++;
    if (!state->huge_map_works) {
        errno = ENOMEM;
        return nullptr;
    }
    // Areas are aligned to 2 MiB and kept in huge_areas, which ~fake_host_ops frees.
    void *p = aligned_alloc(2u << 20, bytes);
    if (p) {
        memset(p, 0xA5, bytes); // the allocator must zero it
        state->huge_areas.push_back(p);
    }
    return p;
}

// Records the mask and reports success; the size is ignored.
int fake_set_affinity(const cpu_set_t *set, std::size_t)
{
    state->affinity_called = true;
    state->affinity_set = *set;
    return 0;
}

int fake_current_cpu() { return state->current_cpu; }

int fake_numa_node_of_cpu(int cpu)
{
    if (cpu < 0 || std::size_t(cpu) >= state->cpu_node.size())
        return -1;
    return state->cpu_node[std::size_t(cpu)];
}

std::vector<int> fake_numa_node_cpus(int node)
{
    if (node < 0 || std::size_t(node) >= state->node_cpus.size())
        return {};
    return state->node_cpus[std::size_t(node)];
}

// Node memory is heap memory here, filled with a pattern the allocator must
// clear where it promises zeroes.
void *fake_numa_alloc_on_node(std::size_t bytes, int node)
{
    // The node is recorded before the quota check, so failed calls appear too. With
    // node_allocs_left 0 the call fails, a positive value counts down, and -1 never runs out: 1
    // means the first call succeeds and the second fails.
    state->node_allocs.push_back(node);
    if (state->node_allocs_left == 0)
        return nullptr;
    if (state->node_allocs_left > 0)
        state->node_allocs_left--;
    // The size is rounded up to whole pages (5000 becomes 8192), as aligned_alloc wants a multiple
    // of the alignment, but only the requested bytes are filled.
    void *p = aligned_alloc(4096, (bytes + 4095) / 4096 * 4096);
    if (p)
        memset(p, 0x5A, bytes);
    return p;
}

void fake_numa_free(void *area, std::size_t)
{
    state->node_frees++;
    free(area);
}

int fake_numa_bind(void *, std::size_t, int node)
{
    state->binds.push_back(node);
    if (state->bind_works)
        return 0;
    errno = EIO;
    return -1;
}

std::vector<int> fake_allowed_cpus() { return state->allowed_cpus; }

// The initializers are positional, so their order must match the members of host_ops.
const host_ops fake_ops = {fake_cpuid,          fake_numa_available,     fake_numa_max_node, fake_numa_first_cpu,
                           fake_map_huge,       fake_set_affinity,       fake_current_cpu,   fake_numa_node_of_cpu,
                           fake_numa_node_cpus, fake_numa_alloc_on_node, fake_numa_free,     fake_numa_bind,
                           fake_allowed_cpus};

} // namespace

fake_host_ops::fake_host_ops(fake_host_state &s)
{
    // Clears the mask so a test can compare it even when set_affinity never ran.
    CPU_ZERO(&s.affinity_set);
    state = &s;
    // state is set before the seams are installed, so no seam sees null.
    host_set_ops(&fake_ops);
}

fake_host_ops::~fake_host_ops()
{
    // The real seams come back before the areas are freed and state cleared.
    host_set_ops(nullptr);
    for (void *p : state->huge_areas)
        free(p);
    state->huge_areas.clear();
    state = nullptr;
}
