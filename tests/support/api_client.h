// A minimal API client for tests: one request per connection, from a chosen
// loopback address, with a bounded wait for the server to close.
#pragma once

#include <chrono>
#include <string>
#include <vector>

// free_loopback_port, for the port of an API under test.
#include "support/loopback_port.h"

struct api_exchange_result {
    bool connected = false;
    bool closed = false; // the server closed (or reset) the connection in time
    std::string bytes;   // everything received
};

// Connects to 127.0.0.1:`port` from `source` (port picked by the kernel),
// sends `request` (nothing when empty) and collects bytes until the server
// closes, at most `timeout`.
api_exchange_result api_exchange(int port, const std::string &request, const char *source = "127.0.0.1",
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// api_exchange from 127.0.0.1 again and again, until one connects (a program
// that has just started may not listen yet) or `within` has passed.
api_exchange_result api_first_answer(int port, const std::string &request,
                                     std::chrono::milliseconds within = std::chrono::milliseconds(20000));

// Connects and collects, like api_exchange, on an already connected socket.
api_exchange_result api_exchange_on(int fd, const std::string &request, std::chrono::milliseconds timeout);

// How a client leaves after its last piece: it waits for the answer, shuts its
// sending side and waits, or closes at once (nothing is collected then).
enum class api_leave { wait, half_close, close };

// Like api_exchange from 127.0.0.1, but sends `pieces` one after the other,
// each in a TCP segment of its own (Nagle off, `pause` between them).
api_exchange_result api_exchange_pieces(int port, const std::vector<std::string> &pieces,
                                        api_leave leave = api_leave::wait,
                                        std::chrono::milliseconds pause = std::chrono::milliseconds(150),
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// A loopback socket bound to `source`, connected to 127.0.0.1:`port`; -1 on failure.
int api_connect(int port, const char *source = "127.0.0.1");

// What headless Chromium sends, byte for byte. Its User-Agent line's value:
extern const std::string chromium_agent;

// Its request for <img src="http://HOST/quit"> on a page at
// http://127.0.0.1:8000/. To an address it does not deem trustworthy (0.0.0.0,
// an IPv4-mapped IPv6 address) it sends neither Origin nor Sec-Fetch-*;
// `accept` stands for what a no-cors fetch may set instead.
std::string chromium_image(const std::string &host,
                           const std::string &accept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");

// Its request for http://127.0.0.1:PORT/PATH after a navigation the user began
// (address bar, bookmark, a link from another program) was redirected there:
// marked exactly as an address typed by hand.
std::string chromium_navigation(const std::string &path, const std::string &port);

// Its WebSocket handshake for ws://HOST/PATH opened by a page at `origin`
// (as "http://127.0.0.2:4048"): a browser always sends the page's Origin.
std::string chromium_websocket(const std::string &path, const std::string &host, const std::string &origin,
                               const std::string &key);
