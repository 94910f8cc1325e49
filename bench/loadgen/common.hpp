// What every part of the load generator uses: clocks, failing, loopback.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace loadgen {

using u8 = std::uint8_t;

constexpr std::uint64_t NS_PER_MS = 1'000'000;
constexpr std::uint64_t NS_PER_S = 1'000'000'000;

std::uint64_t now_ns();

void sleep_ms(int ms);

[[noreturn]] void fail(const std::string& what);

[[noreturn]] void fail_errno(const std::string& what);

sockaddr_in loopback(std::uint16_t port);

}  // namespace loadgen
