#pragma once

#include "http3/frame_records.hpp"
#include "http3/h3_frame_reader.hpp"
#include "http3/qpack.hpp"
#include "http3/webtransport_streams.hpp"
#include "transport/quic/quic_connection.hpp"

#include <variant>

namespace qm::webtransport {

// What a stream the client opened has turned out to be, with the reader of
// what it carries.
struct PeerStream {
    struct Opening {  // its stream type or signal not yet whole
        h3::StreamHeaderReader header;
    };
    struct Control {
        h3::FrameReader frames{h3::StreamRole::control};
    };
    struct Qpack {
        h3::QpackStreamReader instructions;
    };
    struct Request {  // a request stream; the session's CONNECT once answered 200
        h3::FrameReader frames{h3::StreamRole::request};
        bool answered = false;
    };
    struct Hello {};  // the session's first bidirectional stream
    struct Records {  // large frames, one record each
        h3::RecordReader records;
    };
    struct Ignored {};  // read and dropped (an unknown type, a refused request's rest)

    quic::StreamId id;
    std::variant<Opening, Control, Qpack, Request, Hello, Records, Ignored> role;

    static bool bidirectional(quic::StreamId id) { return (id & 0x2) == 0; }
    static bool client_initiated(quic::StreamId id) { return (id & 0x1) == 0; }
};

}  // namespace qm::webtransport
