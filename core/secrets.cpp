// The passwords the program was given, kept in a list that only grows, so
// that a line is masked without a lock while seturl adds one.
#include "core/secrets.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/pool_url.h"

namespace {

// Longest first: a password that holds a shorter one is hidden whole, not
// around the shorter one's mask. Nodes are never freed, and each is complete
// before it is linked in.
struct secret_node {
    std::string text;
    std::atomic<secret_node *> next{nullptr};
};

std::atomic<secret_node *> first_secret{nullptr};
std::mutex adding; // writers only: readers walk the list without it

void add_one(std::string_view password)
{
    if (password.empty())
        return;
    std::lock_guard<std::mutex> guard(adding);
    std::atomic<secret_node *> *link = &first_secret;
    for (secret_node *node = link->load(); node; node = link->load()) {
        if (node->text == password)
            return;
        if (node->text.size() < password.size())
            break;
        link = &node->next;
    }
    secret_node *node = new secret_node{std::string(password)};
    node->next.store(link->load(std::memory_order_relaxed), std::memory_order_relaxed);
    link->store(node, std::memory_order_release);
}

} // namespace

void remember_password(std::string_view password)
{
    add_one(password);
    // Peer and user text reaches the log escaped: the escaped form is what
    // stands in the line then.
    std::string escaped = log_escape(password);
    if (escaped != password)
        add_one(escaped);
}

void remember_url_password(std::string_view url)
{
    url_parts parts = split_url(url);
    if (parts.credentials && parts.has_pass)
        remember_password(parts.pass);
}

void remember_proxy_environment()
{
    // libcurl 7.88 reads http_proxy in lower case only, the others in both.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char *value = getenv(name))
            remember_url_password(value);
}

std::string hide_passwords(std::string_view text)
{
    const secret_node *head = first_secret.load(std::memory_order_acquire);
    if (!head || text.find('@') == std::string_view::npos)
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        out += text[i];
        if (text[i++] != ':')
            continue;
        for (const secret_node *node = head; node; node = node->next.load(std::memory_order_acquire)) {
            const std::string &secret = node->text;
            if (text.size() - i > secret.size() && text[i + secret.size()] == '@' &&
                text.compare(i, secret.size(), secret) == 0) {
                out += 'x';
                i += secret.size();
                break;
            }
        }
    }
    return out;
}
