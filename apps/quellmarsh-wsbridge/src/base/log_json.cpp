// JSON log lines: one object per record, for collectors that read fields
// rather than patterns.
#include "base/log.hpp"

namespace qm::log {

namespace {

// `text` as the body of a JSON string: quotation mark, backslash and control
// characters escaped, the rest as it is. Its bytes must be UTF-8, as log
// text is once append_escaped has shown it.
void append_json_string(std::string& out, std::string_view text) {
    constexpr char HEX[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += HEX[b >> 4];
                out += HEX[b & 0xF];
        }
    }
    out.append(text.substr(run));
}

}  // namespace

std::string format_json_line(std::time_t when, Level level, std::string_view target, const Peer* peer,
                             std::string_view message, Sink sink) {
    std::string line;
    line.reserve(96 + target.size() + message.size() + (peer ? peer->address.size() + peer->client.size() + 24 : 0));
    if (sink == Sink::journal) line += priority_prefix(level);
    line += "{\"ts\":\"";
    append_timestamp(line, when);
    line += "\",\"level\":\"";
    line += level_name(level);
    line += "\",\"target\":\"";
    append_json_string(line, target);
    if (peer) {
        line += "\",\"peer\":\"";
        append_json_string(line, peer->address);
        if (!peer->client.empty()) {
            line += "\",\"client\":\"";
            append_json_string(line, peer->client);
        }
    }
    line += "\",\"msg\":\"";
    append_json_string(line, message);
    line += "\"}\n";
    return line;
}

}  // namespace qm::log
