// Micro-benchmarks of the pure code on the per-datagram and per-handshake paths.

#include "base/log.hpp"
#include "protocol/frame.hpp"
#include "protocol/handshake.hpp"
#include "websocket/ws_frame_reader.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills prefix and payload alike, then overwrites the first two bytes with the port, high byte
// first: 0x23 * 256 + 0x28 = 8960 + 40 = 9000.
std::vector<std::uint8_t> frame_of(std::size_t payload_size) {
    std::vector<std::uint8_t> message(qm::PORT_PREFIX_BYTES + payload_size, 0x5a);
    message[0] = 0x23;  // port 9000
    message[1] = 0x28;
    return message;
}

// First: the only benchmark with a counter, which the CSV form's header
// takes from the first run.
//
// A message gathered from many tiny fragments, as a client may send it to
// make the reader copy: 4.4 MB in 16-byte masked fragments, taken in reads
// of 64 KiB, under a budget of 5 MiB (close to the message's size) and of
// 4 GiB (a quarter of a 16 GiB machine, the default's order). The counter
// is CPU time per byte of the stream.
void fragmented_message(benchmark::State& state) {
    constexpr std::size_t MESSAGE = 4'400'000, FRAGMENT = 16, READ = 64 * 1024;
    const std::size_t budget_bytes = static_cast<std::size_t>(state.range(0)) << 20;
    constexpr std::uint8_t key[4] = {0x37, 0xA2, 0x5C, 0x09};
    std::vector<std::uint8_t> stream;
    stream.reserve(MESSAGE / FRAGMENT * (6 + FRAGMENT));
    for (std::size_t at = 0; at < MESSAGE; at += FRAGMENT) {
        const bool first = at == 0, last = at + FRAGMENT >= MESSAGE;
        stream.push_back(static_cast<std::uint8_t>((last ? 0x80 : 0x00) | (first ? qm::ws::opcode::binary : 0)));
        stream.push_back(0x80 | FRAGMENT);
        stream.insert(stream.end(), key, key + 4);
        for (std::size_t i = 0; i < FRAGMENT; ++i) stream.push_back(static_cast<std::uint8_t>((at + i) ^ key[i % 4]));
    }
    std::vector<std::uint8_t> read(READ);
    for (auto _ : state) {
        qm::ws::InputBudget budget(budget_bytes);
        qm::ws::FrameReader reader(qm::ws::ReaderLimits{.budget = &budget});
        std::size_t messages = 0;
        for (std::size_t at = 0; at < stream.size(); at += READ) {
            // Unmasked in place: each pass reads a fresh copy, as from a socket.
            const std::size_t n = std::min(READ, stream.size() - at);
            std::memcpy(read.data(), stream.data() + at, n);
            std::span<std::uint8_t> input(read.data(), n);
            for (auto e = reader.next(input); e.kind != qm::ws::Event::Kind::need_more; e = reader.next(input))
                messages += e.kind == qm::ws::Event::Kind::binary;
        }
        if (messages != 1) state.SkipWithError("the message did not come out whole");
    }
    state.counters["cpu_per_byte"] = benchmark::Counter(static_cast<double>(stream.size()),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(fragmented_message)->ArgName("budget_mib")->Arg(5)->Arg(4096)->Unit(benchmark::kMillisecond);

// Client to server: one decode per binary message.
void decode_frame(benchmark::State& state) {
    // The message is built before the loop, so the timing covers the decode and not this
    // allocation. The argument counts payload bytes only; the prefix comes on top.
    const auto message = frame_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto frame = qm::decode_frame(message);
        // Without this the optimizer could drop a call whose result nobody uses.
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(decode_frame)->Arg(64)->Arg(1200)->Arg(4096);

// Server to client, the allocating form.
void encode_frame(benchmark::State& state) {
    const std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        auto frame = qm::encode_frame(9000, payload);
        benchmark::DoNotOptimize(frame);
    }
    // Throughput counts payload bytes only, not the port prefix.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(encode_frame)->Arg(64)->Arg(1200)->Arg(4096);

// Server to client as the relay does it: the datagram already sits behind the prefix.
void frame_in_place(benchmark::State& state) {
    // One writable buffer serves all iterations. The largest argument, 4096, has to fit in it
    // together with the prefix.
    std::vector<std::uint8_t> buffer(qm::MAX_FRAME_BYTES, 0x5a);
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        auto frame = qm::frame_in_place(9000, buffer, size);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(frame_in_place)->Arg(64)->Arg(1200)->Arg(4096);

// A valid hello in its usual shapes, and the faults a bad client sends most.
void read_client_hello(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto hello = qm::read_client_hello(text);
        benchmark::DoNotOptimize(hello);
    }
}
// The second macro argument only names the case in the report; the value after it is bound to
// `text`.
BENCHMARK_CAPTURE(read_client_hello, object, std::string(R"({"v":1,"host":"192.0.2.10","login_port":9000})"));
BENCHMARK_CAPTURE(read_client_hello, object_world_port,
                  std::string(R"({"v":1,"host":"game.example.org","login_port":9000,"world_port":9100})"));
// Puts an unknown key with nested values ahead of the known ones, so the parser must skip a whole
// object before it reaches "v".
BENCHMARK_CAPTURE(read_client_hello, object_whitespace_unknown_keys,
                  std::string("{ \"client\": {\"build\": [1, 2, 3], \"name\": \"web\"},\n  \"v\": 1,\n"
                              "  \"host\": \"192.0.2.10\",\n  \"login_port\": 9000,\n  \"world_port\": null }"));
// The same fields by position: version, host, login port, world port.
BENCHMARK_CAPTURE(read_client_hello, array, std::string(R"([1,"192.0.2.10",9000,9001])"));
BENCHMARK_CAPTURE(read_client_hello, fault_missing_field, std::string(R"({"v":1,"login_port":9000})"));
BENCHMARK_CAPTURE(read_client_hello, fault_wrong_type, std::string(R"({"v":"1","host":"192.0.2.10","login_port":9000})"));

void validate_hello(benchmark::State& state, qm::ClientHello hello) {
    for (auto _ : state) {
        auto ports = qm::validate_hello(hello, 1);
        benchmark::DoNotOptimize(ports);
    }
}
BENCHMARK_CAPTURE(validate_hello, derived_world_port, qm::ClientHello{1, "192.0.2.10", 9000, std::nullopt});
// Version 2 against the 1 that the loop passes.
BENCHMARK_CAPTURE(validate_hello, fault_version, qm::ClientHello{2, "192.0.2.10", 9000, std::nullopt});

void to_json(benchmark::State& state, const qm::ServerHello& hello) {
    for (auto _ : state) {
        auto text = qm::to_json(hello);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(to_json, ok, qm::ServerHello::ok("192.0.2.10", 9000, 9001));
// The quotes inside this message need escaping in JSON, unlike the ok case. Column 8 is the
// closing quote of "1" in the fault_wrong_type input.
BENCHMARK_CAPTURE(to_json, err, qm::ServerHello::err("parse handshake JSON: invalid type: string \"1\", expected u32 at line 1 column 8"));

// A connection's log line as the sink makes it (a few per connection; one
// per datagram under trace): the text form with its "[peer] " put before the
// message, or the JSON form with the peer as a field.
void log_line(benchmark::State& state, qm::log::Format form, const std::string& message) {
    const qm::log::Peer peer{"198.51.100.23:54012"};
    for (auto _ : state) {
        std::string line = form == qm::log::Format::json
                               ? qm::log::format_json_line(1740837909, qm::log::Level::info, qm::log::TARGET, &peer,
                                                           message)
                               : qm::log::format_line(1740837909, qm::log::Level::info, qm::log::TARGET,
                                                      fmt::format("[{}] {}", peer, message), false);
        benchmark::DoNotOptimize(line);
    }
}
const std::string ROUTING = "routing to game.example.org (192.0.2.10:9000 login, :9001 world)";
// What the escaping of client text leaves: backslashes and quotes that JSON escapes again.
const std::string CLOSE_REASON = "connection ended: unexpected ws frame during handshake: Close(Some(CloseFrame { "
                                 "code: 1000, reason: \"\\x1b]0;title\\x07\\r\" }))";
BENCHMARK_CAPTURE(log_line, text_routing, qm::log::Format::text, ROUTING);
BENCHMARK_CAPTURE(log_line, json_routing, qm::log::Format::json, ROUTING);
BENCHMARK_CAPTURE(log_line, text_close_reason, qm::log::Format::text, CLOSE_REASON);
BENCHMARK_CAPTURE(log_line, json_close_reason, qm::log::Format::json, CLOSE_REASON);

}  // namespace

// Stays outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
