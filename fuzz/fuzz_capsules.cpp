// Capsules on a CONNECT stream: the same events whole, cut in two or one
// byte at a time; a close's reason always UTF-8 within its bound, and
// encoding that close gives a DATA frame whose capsule reads back the same.
#include "base/utf8.hpp"
#include "http3/capsule.hpp"
#include "http3/h3_frame.hpp"

#include "h3_fuzz.hpp"

#include <string>

namespace {

using namespace qm::h3;

// Round trip for a close the reader has accepted: its reason must keep the rules, and encoding it
// and reading it back must give the same code and reason.
void check_close(std::uint32_t code, std::string_view reason) {
    if (reason.size() > MAX_CLOSE_REASON_BYTES || !qm::valid_utf8(reason)) fuzz::fail("a close's reason past its rules");
    const auto encoded = encode_close_capsule(code, reason);
    if (!encoded) fuzz::fail("a close read cannot be written");
    std::span<const std::uint8_t> frame(*encoded);
    const auto type = read_varint(frame);
    const auto length = read_varint(frame.subspan(type->size));
    // The length must cover exactly the rest of the buffer: with a one-byte type and a one-byte
    // length, a 12-byte frame has to declare 10.
    if (type->value != frame_type::data || length->value != frame.size() - type->size - length->size)
        fuzz::fail("the close is not one DATA frame");
    std::span<const std::uint8_t> capsule = frame.subspan(type->size + length->size);
    CapsuleReader reader;
    const CapsuleEvent event = reader.next(capsule);
    // The capsule must also be used up, so trailing bytes after the close count as a failure.
    if (event.kind != CapsuleEvent::Kind::close || event.code != code || event.reason != reason || !capsule.empty())
        fuzz::fail("the encoded close does not read back");
}

// Feeds the reads to one reader and writes what it reports as text, so two ways of cutting the
// same bytes can be compared as strings. A drain, then a close with code 7 and reason "bye", then
// a clean end gives "d|c7bye|end".
std::string run(std::initializer_list<std::span<const std::uint8_t>> reads, bool bytewise) {
    CapsuleReader reader;
    std::string trace;
    const auto feed = [&](std::span<const std::uint8_t> read) {
        while (!read.empty()) {
            const CapsuleEvent event = reader.next(read);
            switch (event.kind) {
                case CapsuleEvent::Kind::need_more:
                    // next() advances `read` past what it took, and may ask for more only once
                    // that is empty. The event leaves no mark in the trace, since how often it
                    // comes depends on the cuts.
                    if (!read.empty()) fuzz::fail("need_more with bytes left");
                    break;
                case CapsuleEvent::Kind::drain: trace += "d|"; break;
                case CapsuleEvent::Kind::close:
                    check_close(event.code, event.reason);
                    trace += "c" + std::to_string(event.code) + std::string(event.reason) + "|";
                    break;
                case CapsuleEvent::Kind::fail:
                    trace += "f" + std::to_string(static_cast<std::uint64_t>(event.fault.code));
                    // The fault has to stick: at_end() must still report the same one after next()
                    // returned it.
                    if (reader.at_end() != event.fault) fuzz::fail("a failed reader forgot its fault");
                    // Stops the whole run, so the trace ends at the fault with neither "cut" nor
                    // "end" after it.
                    return false;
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
    // A fault from at_end() here means the bytes stopped where the reader could not end, which
    // must not depend on the cuts either.
    trace += reader.at_end() ? "cut" : "end";
    return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [bytes, choice] = fuzz::take_choice(data, size);
    const auto [first, second] = fuzz::cut(bytes, choice);
    const std::string whole = run({bytes}, false);
    if (run({first, second}, false) != whole) fuzz::fail("a cut changed what the reader saw");
    // Inputs over 2048 bytes skip this pass, which makes a separate feed for every byte.
    if (bytes.size() <= 2048 && run({bytes}, true) != whole) fuzz::fail("byte-at-a-time reads changed what the reader saw");
    return 0;
}
