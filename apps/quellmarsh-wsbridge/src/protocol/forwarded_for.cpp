/*
 * Finds the client address in the forwarding headers of a proxied request. forwarding_entries cuts
 * the header lines into entries and gives each either an address or a reason why it has none.
 * forwarded_client then walks the entries from the right until it meets an address that is not
 * trusted. A broken entry does not stop the parsing of the others; it matters only when the walk
 * reaches it. Entries hold views into the header lines, which must outlive them.
 */
#include "protocol/forwarded_for.hpp"
#include "base/decimal.hpp"
#include "protocol/http_head.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace qm {

namespace {

// The parsing helpers return one of these as the problem, and an empty view for success, so none
// of these texts may be empty.
constexpr std::string_view EMPTY = "empty entry";
constexpr std::string_view NOT_AN_ADDRESS = "not an IP address";
constexpr std::string_view BAD_PORT = "invalid port";
constexpr std::string_view BAD_SYNTAX = "bad syntax";
constexpr std::string_view NO_FOR = "no for= parameter";
constexpr std::string_view TWO_FORS = "repeated for= parameter";
constexpr std::string_view UNKNOWN_NODE = "unknown node";
constexpr std::string_view OBFUSCATED_NODE = "obfuscated node";
constexpr std::string_view UNBRACKETED_V6 = "IPv6 address without brackets";

// How much of an entry an error shows.
constexpr std::size_t SHOWN_BYTES = 64;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Printable ASCII as it is, everything else escaped, cut short: the entry
// came from the network and goes into a log line.
std::string shown(std::string_view text) {
    std::string out;
    // The limit counts input bytes, so the result can be longer than 64 characters once escapes
    // are added.
    for (const char c : text.substr(0, SHOWN_BYTES)) {
        const auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped because the caller puts the text between quotes,
        // where a bare one would blur its end.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    if (text.size() > SHOWN_BYTES) out += "...";
    return out;
}

// "[v6]" with an optional ":port" behind it; `port` gets the text after the colon.
std::string_view read_bracketed(std::string_view text, ForwardedNode& node, std::optional<std::string_view>& port) {
    // The caller has checked for the opening bracket. `node` may be partly filled when a problem
    // is returned, so it must be used only on success.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return NOT_AN_ADDRESS;
    const auto after = text.substr(close + 1);
    if (!after.empty() && after.front() != ':') return NOT_AN_ADDRESS;
    if (!after.empty()) port = after.substr(1);
    node.address.is_v6 = true;
    if (!parse_ip(AF_INET6, text.substr(1, close - 1), node.address.bytes.data())) return NOT_AN_ADDRESS;
    return {};
}

// Port 0 is not singled out; has_port is what tells a written port from an absent one.
std::string_view read_port(std::string_view text, ForwardedNode& node) {
    const auto port = parse_short_decimal(text, 65535);
    if (!port) return BAD_PORT;
    node.address.port = static_cast<std::uint16_t>(*port);
    node.has_port = true;
    return {};
}

ForwardedEntry x_forwarded_for_entry(std::string_view text) {
    ForwardedEntry entry{trim_blanks(text), std::nullopt, {}};
    const auto raw = entry.text;
    ForwardedNode node;
    std::optional<std::string_view> port;
    std::string_view problem;
    if (raw.empty()) {
        problem = EMPTY;
    } else if (raw.starts_with('[')) {
        problem = read_bracketed(raw, node, port);
    } else {
        const auto colons = std::count(raw.begin(), raw.end(), ':');
        // One colon: IPv4 and a port. More: a bare IPv6 address, which takes none.
        const auto host = colons == 1 ? raw.substr(0, raw.find(':')) : raw;
        if (colons == 1) port = raw.substr(raw.find(':') + 1);
        node.address.is_v6 = colons > 1;
        if (!parse_ip(node.address.is_v6 ? AF_INET6 : AF_INET, host, node.address.bytes.data()))
            problem = NOT_AN_ADDRESS;
    }
    // The port is read only once the address is good, so an address fault is the one reported when
    // both are bad.
    if (problem.empty() && port) problem = read_port(*port, node);
    if (problem.empty()) entry.node = node;
    entry.problem = problem;
    return entry;
}

bool is_obfuscated(std::string_view text) {
    // At least one character must follow the underscore; a lone "_" is left for read_port to
    // judge.
    return text.size() > 1 && text.front() == '_' && std::all_of(text.begin() + 1, text.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
           });
}

// A for= value: nodename [":" node-port].
std::string_view read_node(std::string_view value, ForwardedNode& node) {
    std::optional<std::string_view> port;
    if (value.starts_with('[')) {
        if (const auto problem = read_bracketed(value, node, port); !problem.empty()) return problem;
    } else {
        const auto colons = std::count(value.begin(), value.end(), ':');
        // With several colons and no brackets, nothing tells where the address ends and a port
        // begins.
        if (colons > 1) return UNBRACKETED_V6;
        const auto host = value.substr(0, value.find(':'));
        if (colons == 1) port = value.substr(value.find(':') + 1);
        // Both tests come before parse_ip so that these legitimate non-addresses get a reason of
        // their own.
        if (iequals(host, "unknown")) return UNKNOWN_NODE;
        if (host.starts_with('_')) return OBFUSCATED_NODE;
        if (!parse_ip(AF_INET, host, node.address.bytes.data())) return NOT_AN_ADDRESS;
    }
    // An obfuscated port hides only the port.
    if (port && is_obfuscated(*port)) return {};
    return port ? read_port(*port, node) : std::string_view{};
}

// A quoted string from its opening quote to past its closing one; false when
// it does not end on this line or holds a control character.
bool read_quoted(std::string_view line, std::size_t& i, std::string& value) {
    // A control character does not end the scan: reading on to the closing quote leaves `i`
    // outside the string, where skip_element can safely start looking for the comma.
    bool clean = true;
    for (++i; i < line.size();) {
        char c = line[i++];
        if (c == '"') return clean;
        // The character after a backslash is taken literally, so an escaped quote joins the value
        // without ending it. It still has to pass the control character test below.
        if (c == '\\') {
            if (i == line.size()) return false;
            c = line[i++];
        }
        const auto byte = static_cast<unsigned char>(c);
        clean = clean && (byte >= 0x20 || c == '\t') && byte != 0x7f;
        value += c;
    }
    return false;
}

// Past the comma that ends a broken element, quoted strings skipped whole.
void skip_element(std::string_view line, std::size_t& i) {
    bool quoted = false;
    for (; i < line.size(); ++i) {
        // Steps over the escaped character, so that an escaped quote does not count as the end of
        // the string.
        if (quoted && line[i] == '\\') {
            ++i;
        } else if (line[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && line[i] == ',') {
            return;
        }
    }
    // A backslash at the very end can carry `i` one past the line. It is set back because callers
    // test for the end with equality.
    i = line.size();
}

// One element of a Forwarded line at `i`: forwarded-pairs separated by
// semicolons. Leaves `i` on the comma that ends it, or at the end of the line.
ForwardedEntry forwarded_element(std::string_view line, std::size_t& i) {
    const auto skip_blanks = [&] {
        while (i < line.size() && is_blank(line[i])) ++i;
    };
    skip_blanks();
    const std::size_t start = i;
    ForwardedNode node;
    std::string_view problem;
    bool has_for = false;
    std::string value;
    for (;;) {
        skip_blanks();
        if (i == line.size() || line[i] == ',') break;
        // Empty pairs are tolerated, so doubled or trailing semicolons do no harm.
        if (line[i] == ';') {
            ++i;
            continue;
        }
        const std::size_t name_start = i;
        while (i < line.size() && is_tchar(line[i])) ++i;
        const auto name = line.substr(name_start, i - name_start);
        // The equals sign must follow the name directly; a blank between them is a syntax fault.
        bool good = !name.empty() && i < line.size() && line[i] == '=';
        value.clear();
        if (good) {
            ++i;
            if (i < line.size() && line[i] == '"') {
                good = read_quoted(line, i, value);
            } else {
                const std::size_t value_start = i;
                while (i < line.size() && is_tchar(line[i])) ++i;
                value = line.substr(value_start, i - value_start);
                good = !value.empty();
            }
        }
        skip_blanks();
        // What follows the value must end the pair. Otherwise something like a quoted string with
        // more text stuck to it would pass with the extra text unnoticed.
        good = good && (i == line.size() || line[i] == ';' || line[i] == ',');
        if (!good) {
            problem = BAD_SYNTAX;
            // Moves on to the comma that ends this element, so the next one is parsed from its
            // true start.
            skip_element(line, i);
            break;
        }
        if (iequals(name, "for")) {
            // The first problem is kept: a repeated for= is reported as such only if the first one
            // was readable.
            if (has_for && problem.empty()) problem = TWO_FORS;
            if (!has_for && problem.empty()) problem = read_node(value, node);
            has_for = true;
        }
    }
    ForwardedEntry entry{trim_blanks(line.substr(start, i - start)), std::nullopt, problem};
    // An element without text is reported as empty, not as lacking for=, so this test has to come
    // before the next one.
    if (entry.problem.empty() && entry.text.empty()) entry.problem = EMPTY;
    if (entry.problem.empty() && !has_for) entry.problem = NO_FOR;
    if (entry.problem.empty()) entry.node = node;
    return entry;
}

}  // namespace

std::vector<ForwardedEntry> forwarding_entries(std::span<const std::string_view> x_forwarded_for,
                                               std::span<const std::string_view> forwarded) {
    std::vector<ForwardedEntry> entries;
    // The two headers are not mixed: if there is any X-Forwarded-For line, even an unreadable one,
    // Forwarded is ignored.
    if (!x_forwarded_for.empty()) {
        for (const auto line : x_forwarded_for) {
            std::size_t start = 0;
            for (auto comma = line.find(','); comma != std::string_view::npos; comma = line.find(',', start)) {
                entries.push_back(x_forwarded_for_entry(line.substr(start, comma - start)));
                start = comma + 1;
            }
            // The rest after the last comma is an entry too. "a,b" gives two, "a," gives "a" and
            // an empty one, and an empty line gives one empty entry.
            entries.push_back(x_forwarded_for_entry(line.substr(start)));
        }
        return entries;
    }
    for (const auto line : forwarded) {
        // Every pass takes at least the comma that ends an element.
        std::size_t i = 0;
        for (;;) {
            entries.push_back(forwarded_element(line, i));
            // A line that ends in a comma goes round once more with `i` at its end, which yields
            // an empty entry.
            if (i == line.size()) break;
            ++i;
        }
    }
    return entries;
}

Result<ForwardedNode> forwarded_client(std::span<const std::string_view> x_forwarded_for,
                                       std::span<const std::string_view> forwarded,
                                       const std::function<bool(const SocketAddress&)>& is_trusted) {
    if (x_forwarded_for.empty() && forwarded.empty()) return Error("no X-Forwarded-For or Forwarded header");
    const auto entries = forwarding_entries(x_forwarded_for, forwarded);
    // With entries a, b, c where b and c are trusted, the answer is a. If only c is trusted it is
    // b, and whatever stands in a is not looked at.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (!entry->node) return Error(fmt::format("unparsable entry \"{}\": {}", shown(entry->text), entry->problem));
        if (!is_trusted(entry->node->address)) return *entry->node;
    }
    // Reached only when each entry had an address and was trusted. There is at least one entry,
    // since each header line yields one or more.
    return *entries.front().node;
}

}  // namespace qm
