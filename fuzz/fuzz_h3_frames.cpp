// HTTP/3 frames on a control or a request stream: the reader's events are
// the same whether the bytes come whole, cut in two or one at a time; DATA
// comes out as views into the reads, never more than was given; a failed
// reader stays failed.
#include "http3/h3_frame_reader.hpp"

#include "h3_fuzz.hpp"

#include <string>
#include <vector>

namespace {

using namespace qm::h3;

// Turns one way of delivering the bytes into a text trace that LLVMFuzzerTestOneInput compares
// with the others. Each event adds a letter and its content, so two runs match only if the reader
// reported the same events in the same order. A fault ends the trace at once, and DATA gathered
// for an unfinished frame is then left out.
std::string run(StreamRole role, std::initializer_list<std::span<const std::uint8_t>> reads, bool bytewise) {
    FrameReader reader(role);
    std::string trace;
    std::string data;  // a DATA frame's pieces, joined: how it was cut must not show
    std::size_t data_seen = 0, given = 0;
    // Returns false once the reader has failed, which stops the whole run. The reader shortens
    // `read` as it takes bytes, so an empty span means that all of it was taken.
    const auto feed = [&](std::span<const std::uint8_t> read) {
        given += read.size();
        while (!read.empty()) {
            const std::uint8_t* before = read.data();
            const FrameEvent event = reader.next(read);
            switch (event.kind) {
                case FrameEvent::Kind::need_more:
                    // Asking for more while bytes remain would also keep this loop from ending,
                    // since the next call would start from the same place.
                    if (!read.empty()) fuzz::fail("need_more with bytes left");
                    break;
                case FrameEvent::Kind::data:
                    // The payload must lie between where the read began before this call and where
                    // it begins after it, that is, within the bytes the call just took.
                    if (event.payload.data() < before || event.payload.data() + event.payload.size() > read.data())
                        fuzz::fail("DATA is not a view into the read it came from");
                    data_seen += event.payload.size();
                    data.append(event.payload.begin(), event.payload.end());
                    // A frame "abc" that arrives as "a" and "bc" gives "dabc|", the same as when
                    // it arrives whole.
                    if (event.frame_end) {
                        trace += "d" + data + "|";
                        data.clear();
                    }
                    break;
                case FrameEvent::Kind::headers:
                case FrameEvent::Kind::settings:
                    trace.append(event.kind == FrameEvent::Kind::headers ? "h" : "s");
                    trace.append(event.payload.begin(), event.payload.end()).append("|");
                    break;
                case FrameEvent::Kind::goaway: trace += "g" + std::to_string(event.id) + "|"; break;
                case FrameEvent::Kind::fail: {
                    trace += "f" + std::to_string(static_cast<std::uint64_t>(event.fault.code));
                    const std::size_t left = read.size();
                    // The size is compared after the second call, so that call must both repeat
                    // the failure and leave the remaining bytes alone.
                    if (reader.next(read).kind != FrameEvent::Kind::fail || read.size() != left)
                        fuzz::fail("a failed reader took more");
                    return false;
                }
            }
        }
        return true;
    };
    for (const auto read : reads) {
        if (bytewise) {
            for (std::size_t i = 0; i < read.size(); ++i)
                if (!feed(read.subspan(i, 1))) return trace;
        } else if (!feed(read)) {
            return trace;
        }
    }
    if (data_seen > given) fuzz::fail("more DATA than bytes given");
    // An unfinished DATA frame goes in without the closing "|", which keeps it distinct from a
    // completed one.
    trace += "d" + data;
    if (reader.at_rest() && role == StreamRole::request && reader.at_end()) fuzz::fail("at rest, yet the end is a fault");
    return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [bytes, choice] = fuzz::take_choice(data, size);
    const StreamRole role = choice & 1 ? StreamRole::control : StreamRole::request;
    // Bit 0 of the choice has picked the role and the other seven bits pick the cut, so it falls
    // at byte 127 at the latest. A choice of 0x07 means a control stream cut after 3 bytes, if
    // there are that many.
    const auto [first, second] = fuzz::cut(bytes, static_cast<std::uint8_t>(choice >> 1));
    const std::string whole = run(role, {bytes}, false);
    if (run(role, {first, second}, false) != whole) fuzz::fail("a cut changed what the reader saw");
    if (bytes.size() <= 512 && run(role, {bytes}, true) != whole) fuzz::fail("byte-at-a-time reads changed what the reader saw");
    return 0;
}
