#include "relay/client_stream.hpp"

#include "websocket/ws_frame.hpp"

namespace qm {

ClientRead take_client_bytes(ClientStream& client) {
    ClientRead read{{}, client.buffers.tcp.acquire(), {}};
    if (!client.carry.empty()) {
        const auto size = std::min(client.carry.size(), read.lease->bytes.size());
        std::copy_n(client.carry.begin(), size, read.lease->bytes.begin());
        client.carry.erase(client.carry.begin(), client.carry.begin() + static_cast<std::ptrdiff_t>(size));
        if (client.carry.empty()) std::vector<std::uint8_t>().swap(client.carry);
        read.bytes = {read.lease->bytes.data(), size};
        return read;
    }
    const auto n = client.transport->read(read.lease->bytes, read.ec);
    read.bytes = {read.lease->bytes.data(), n};
    return read;
}

error_code peek_client(ClientStream& client) {
    std::uint8_t byte;
    error_code ec;
    client.transport->peek({&byte, 1}, ec);
    return ec;
}

void send_close(ClientStream& client, std::uint16_t status, std::string_view reason) {
    (void)client.output.write_frame(ws::opcode::close, ws::ClosePayload(status, reason).view());
    // What the socket does not take stays pending; Connection::stop() then chooses between
    // draining and closing at once.
    client.output.try_flush();
}

void close_client(ClientStream& client, std::uint16_t status, std::string_view reason) {
    // Best effort: the connection ends whether or not the client reads it.
    send_close(client, status, reason);
    client.transport->close_now();
}

}  // namespace qm
