// The WebSocket side of the API: the handshake's accept value and the single
// text frame that carries a reply. The server never reads client frames.
#include "api/api_server.h"

#include <openssl/evp.h>

namespace {

constexpr std::string_view websocket_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

} // namespace

std::string api_websocket_accept(std::string_view key)
{
    std::string input;
    input.reserve(key.size() + websocket_guid.size());
    input.append(key).append(websocket_guid);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digest_length, EVP_sha1(), nullptr) != 1)
        return std::string();

    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int length = EVP_EncodeBlock(encoded, digest, int(digest_length));
    return std::string(reinterpret_cast<char *>(encoded), std::size_t(length));
}

std::string api_websocket_frame(std::string_view payload)
{
    std::string frame;
    frame.reserve(payload.size() + 10);
    frame.push_back(char(0x81)); // final fragment, text
    uint64_t length = payload.size();
    if (length < 126) {
        frame.push_back(char(length));
    } else if (length <= 0xffff) {
        frame.push_back(char(126));
        frame.push_back(char(length >> 8));
        frame.push_back(char(length & 0xff));
    } else {
        frame.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((length >> shift) & 0xff));
    }
    frame.append(payload);
    return frame;
}

std::string api_websocket_response(std::string_view key, std::string_view reply, bool text_protocol)
{
    std::string accept = api_websocket_accept(key);
    std::string response;
    response.append("HTTP/1.1 101 Switching Protocol\r\n"
                    "Upgrade: WebSocket\r\n"
                    "Connection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: ");
    response.append(accept);
    response.append("\r\n");
    // Naming a subprotocol the client did not offer makes it drop the connection.
    if (text_protocol)
        response.append("Sec-WebSocket-Protocol: text\r\n");
    response.append("\r\n");
    response.append(api_websocket_frame(reply));
    return response;
}
