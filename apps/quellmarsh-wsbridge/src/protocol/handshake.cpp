/*
 * Reads a client's first JSON message into a ClientHello, settles the two ports, and writes the
 * JSON reply. read_client_hello chooses the object or array form by the first byte; both forms
 * pass known fields to read_field, which fills a Draft and marks what was seen. One Reader is
 * shared by reference throughout, so each helper must leave the cursor just past what it read, and
 * fault positions depend on how far it has moved. Syntax, types and presence are judged while
 * reading; version, empty host and port values only in validate_hello.
 */
#include "protocol/handshake.hpp"

#include "protocol/json_reader.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

namespace qm {

namespace {

using json::Number;
using json::Reader;

// The values index FIELD_NAMES and Draft::seen, and their order is the element order of the array
// form, so RESUME has to stay behind the other fields. UNKNOWN equals FIELD_COUNT and is therefore
// out of range for both arrays.
enum Field { V, HOST, LOGIN_PORT, WORLD_PORT, RESUME, FIELD_COUNT, UNKNOWN = FIELD_COUNT };
constexpr std::array<std::string_view, FIELD_COUNT> FIELD_NAMES = {"v", "host", "login_port", "world_port",
                                                                   "resume"};
// The array form holds the fields before RESUME, in order.
constexpr std::size_t ARRAY_FIELDS = RESUME;

Field field_of(std::string_view key, ResumeMember resume) {
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
        if (key != FIELD_NAMES[i]) continue;
        // Treated as unknown, the member may hold a value of any kind and may even appear twice
        // without a fault.
        if (i == RESUME && resume == ResumeMember::skipped) return UNKNOWN;
        return static_cast<Field>(i);
    }
    return UNKNOWN;
}

// An unsigned integer field: a wrong kind is named as found, a number out of
// range keeps its sign.
template <class T>
Result<T> read_unsigned(Reader& in, std::string_view type_name) {
    const auto c = in.peek();
    if (!c) return in.fault_at_next("EOF while parsing a value");
    // read_number needs the cursor on '-' or a digit, so every other byte is turned away first.
    if (*c != '-' && (*c < '0' || *c > '9')) return in.invalid_type(type_name);
    auto n = in.read_number();
    if (!n) return std::move(n).error();
    switch (n->kind) {
        case Number::Kind::unsigned_integer:
            // Compared in 64 bits before the cast, so 70000 for a u16 is refused instead of
            // wrapping to 4464.
            if (n->unsigned_value <= std::numeric_limits<T>::max()) return static_cast<T>(n->unsigned_value);
            return in.fault(fmt::format("invalid value: integer `{}`, expected {}", n->unsigned_value, type_name));
        case Number::Kind::negative_integer:
            return in.fault(fmt::format("invalid value: integer `{}`, expected {}", n->negative_value, type_name));
        // 1.0 and 1e3 end up here as well, as do integers too large for 64 bits; none of them is
        // converted to an integer.
        case Number::Kind::floating_point:
            break;
    }
    return in.fault(fmt::format("invalid type: floating point `{}`, expected {}",
                                json::format_floating(n->floating_value), type_name));
}

Result<std::string> read_string_field(Reader& in) {
    const auto c = in.peek();
    if (!c) return in.fault_at_next("EOF while parsing a value");
    // null is a type fault here, for resume as much as for host; only world_port accepts it.
    if (*c != '"') return in.invalid_type("a string");
    return in.read_string();
}

// null reads as absent.
Result<std::optional<std::uint16_t>> read_world_port(Reader& in) {
    const auto c = in.peek();
    // One letter is enough to choose, as no number starts with 'n'; read_literal checks the whole
    // word. At the end of the input read_unsigned reports the fault.
    if (c && *c == 'n') {
        if (auto f = in.read_literal("null")) return std::move(*f);
        return std::optional<std::uint16_t>();
    }
    auto port = read_unsigned<std::uint16_t>(in, "u16");
    if (!port) return std::move(port).error();
    return std::optional<std::uint16_t>(*port);
}

// The fields as they arrive; `seen` also covers a world_port given as null.
struct Draft {
    // Presence needs its own flags: a v of 0 or an empty host can really be sent and looks just
    // like the default.
    std::array<bool, FIELD_COUNT> seen{};
    ClientHello hello;
};

json::Fault read_field(Reader& in, Field field, Draft& d) {
    switch (field) {
        case V: {
            auto v = read_unsigned<std::uint32_t>(in, "u32");
            if (!v) return std::move(v).error();
            d.hello.v = *v;
            break;
        }
        case HOST: {
            auto host = read_string_field(in);
            if (!host) return std::move(host).error();
            d.hello.host = std::move(*host);
            break;
        }
        case LOGIN_PORT: {
            auto port = read_unsigned<std::uint16_t>(in, "u16");
            if (!port) return std::move(port).error();
            d.hello.login_port = *port;
            break;
        }
        case WORLD_PORT: {
            auto port = read_world_port(in);
            if (!port) return std::move(port).error();
            d.hello.world_port = *port;
            break;
        }
        case RESUME: {
            auto token = read_string_field(in);
            if (!token) return std::move(token).error();
            d.hello.resume = std::move(*token);
            break;
        }
        // Returns before `seen` is touched, because indexing it with UNKNOWN would write past its
        // end. Unknown keys may repeat for the same reason: nothing records them.
        case UNKNOWN:
            return in.skip_value();
    }
    d.seen[field] = true;
    return std::nullopt;
}

// The cursor is just past '{'. Leaves it just past the matching '}'.
Result<ClientHello> read_object(Reader& in, ResumeMember resume) {
    Draft d;
    for (bool first = true;; first = false) {
        auto c = in.peek();
        if (!c) return in.fault_at_next("EOF while parsing an object");
        // Accepts the end of an empty object or the end after a value; a '}' right after a comma
        // is caught below as a trailing comma.
        if (*c == '}') {
            in.advance();
            break;
        }
        if (!first) {
            if (*c != ',') return in.fault_at_next("expected `,` or `}`");
            in.advance();
            c = in.peek();
            if (!c) return in.fault_at_next("EOF while parsing a value");
            if (*c == '}') return in.fault_at_next("trailing comma");
        }
        if (*c != '"') return in.fault_at_next("key must be a string");
        auto key = in.read_string();
        if (!key) return std::move(key).error();
        const Field field = field_of(*key, resume);
        if (field != UNKNOWN && d.seen[field]) {
            // Reported before the colon and the value are looked at.
            in.peek();
            // The peek above is called for its side effect: it moves the cursor over whitespace,
            // and the fault is positioned from there.
            return in.fault(fmt::format("duplicate field `{}`", FIELD_NAMES[field]));
        }
        const auto colon = in.peek();
        if (!colon) return in.fault_at_next("EOF while parsing an object");
        if (*colon != ':') return in.fault_at_next("expected `:`");
        in.advance();
        if (auto f = read_field(in, field, d)) return std::move(*f);
    }
    // Judged only once the object is closed, and in this order, so `{}` names v. world_port and
    // resume may be absent.
    for (const Field required : {V, HOST, LOGIN_PORT})
        if (!d.seen[required]) return in.fault(fmt::format("missing field `{}`", FIELD_NAMES[required]));
    return std::move(d.hello);
}

// The cursor is just past '['. Elements in declaration order; a fourth is optional.
Result<ClientHello> read_array(Reader& in) {
    Draft d;
    std::size_t count = 0;
    for (; count < ARRAY_FIELDS; ++count) {
        auto c = in.peek();
        if (!c) return in.fault_at_next("EOF while parsing a list");
        // Leaves the ']' unconsumed for the code after the loop. [1,"h",7000] stops here with
        // count 3 and world_port absent.
        if (*c == ']') break;
        if (count > 0) {
            if (*c != ',') return in.fault_at_next("expected `,` or `]`");
            in.advance();
            c = in.peek();
            if (!c) return in.fault_at_next("EOF while parsing a value");
            if (*c == ']') return in.fault_at_next("trailing comma");
        }
        if (auto f = read_field(in, static_cast<Field>(count), d)) return std::move(*f);
    }
    // WORLD_PORT is 3, the number of elements that must be there. A smaller count means the loop
    // broke off at a ']', so the cursor is on it: [1,"h"] gives length 2.
    if (count < WORLD_PORT) {
        in.advance();  // the ']' that came too early: the length is judged after it
        return in.fault(fmt::format("invalid length {}, expected struct ClientHello with 4 elements", count));
    }
    const auto c = in.peek();
    if (!c) return in.fault_at_next("EOF while parsing a list");
    if (*c == ']') {
        in.advance();
        return std::move(d.hello);
    }
    // The comma is consumed so that the fault blames what follows it: [1,"h",7000,7001,] has a
    // trailing comma, while a fifth element counts as trailing characters.
    if (*c == ',') {
        in.advance();
        const auto next = in.peek();
        if (next && *next == ']') return in.fault_at_next("trailing comma");
    }
    return in.fault_at_next("trailing characters");
}

// Appends `s` as a quoted JSON string. Bytes from 0x20 up, other than the quote and the backslash,
// are copied unchecked, so the output is valid UTF-8 only if `s` is.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
}

}  // namespace

Result<ClientHello> read_client_hello(std::string_view text, ResumeMember resume) {
    Reader in(text);
    const auto c = in.peek();
    if (!c) return in.fault_at_next("EOF while parsing a value");
    if (*c != '{' && *c != '[') return in.invalid_type("struct ClientHello");
    in.advance();
    auto hello = *c == '{' ? read_object(in, resume) : read_array(in);
    if (!hello) return hello;
    // The message holds exactly one value; only whitespace may follow it.
    if (in.peek()) return in.fault_at_next("trailing characters");
    return hello;
}

Result<PortPair> validate_hello(const ClientHello& hello, std::int32_t default_world_port_offset) {
    if (hello.v != PROTOCOL_VERSION)
        return Error(fmt::format("unsupported handshake version {} (server speaks v{})", hello.v, PROTOCOL_VERSION));
    if (hello.host.empty()) return Error("handshake host is empty");
    if (hello.login_port == 0) return Error("handshake login_port must be non-zero");
    // A port given by the client wins and the offset is not used at all.
    if (hello.world_port) {
        if (*hello.world_port == hello.login_port)
            return Error(fmt::format("handshake login_port and world_port must differ (got {} for both)",
                                     hello.login_port));
        return PortPair{hello.login_port, *hello.world_port};
    }
    // 64-bit: any 16-bit port plus any 32-bit offset is exact.
    const std::int64_t derived = std::int64_t{hello.login_port} + default_world_port_offset;
    // Port 0 is refused as well as both overflows: 65000 with an offset of 1000 gives 66000 and an
    // error, not a wrapped 464.
    if (derived < 1 || derived > std::numeric_limits<std::uint16_t>::max())
        return Error(fmt::format("derived world_port {} from login_port {} + offset {} is out of range", derived,
                                 hello.login_port, default_world_port_offset));
    return PortPair{hello.login_port, static_cast<std::uint16_t>(derived)};
}

// Leaves `error` absent; the reply has a "resume" member only when a token is passed.
ServerHello ServerHello::ok(std::string ip_text, std::uint16_t login_port, std::uint16_t world_port,
                            std::optional<std::string> resume_token) {
    ServerHello hello;
    hello.success = true;
    hello.ip = std::move(ip_text);
    hello.login_port = login_port;
    hello.world_port = world_port;
    hello.resume = std::move(resume_token);
    return hello;
}

// Leaves the address, ports and token absent, so the reply holds just "v", "ok" and "error".
ServerHello ServerHello::err(std::string failure_text) {
    ServerHello hello;
    hello.success = false;
    hello.error = std::move(failure_text);
    return hello;
}

std::string to_json(const ServerHello& hello) {
    // Doubled braces are fmt's escape for a literal one, and fmt writes a bool as true or false,
    // which is already JSON. The later members each bring their own leading comma, which works
    // because "v" and "ok" are always written.
    std::string out = fmt::format("{{\"v\":{},\"ok\":{}", hello.v, hello.success);
    if (hello.ip) {
        out += ",\"ip\":";
        append_json_string(out, *hello.ip);
    }
    if (hello.login_port) out += fmt::format(",\"login_port\":{}", *hello.login_port);
    if (hello.world_port) out += fmt::format(",\"world_port\":{}", *hello.world_port);
    if (hello.resume) {
        out += ",\"resume\":";
        append_json_string(out, *hello.resume);
    }
    if (hello.error) {
        out += ",\"error\":";
        append_json_string(out, *hello.error);
    }
    out += '}';
    return out;
}

}  // namespace qm
