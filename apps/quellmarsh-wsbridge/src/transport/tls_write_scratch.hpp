#pragma once

#include <array>
#include <cstdint>

namespace qm {

// Where the frames of one gather write are joined into one record: one per
// worker, so that a connection at rest holds none. One thread only.
struct TlsWriteScratch {
    // The largest plaintext one record carries.
    std::array<std::uint8_t, 16 * 1024> bytes;
};

}  // namespace qm
