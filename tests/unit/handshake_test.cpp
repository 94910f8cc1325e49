#include "protocol/handshake.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <span>
#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::string_literals;

// A text that must parse, with the exact result. It is a separate type from Rejected so that
// overload resolution picks the right check for a table row.
struct Accepted {
    std::string text;
    ClientHello hello;
};

struct Rejected {
    std::string text;
    std::string message;  // the whole error: one link, position included
};

// A hello without "resume" reads the same whether or not the member is known.
constexpr ResumeMember BOTH_WAYS[] = {ResumeMember::skipped, ResumeMember::read};

void check(const Accepted& c, std::span<const ResumeMember> ways = BOTH_WAYS) {
    SCOPED_TRACE(c.text);
    for (const ResumeMember way : ways) {
        SCOPED_TRACE(way == ResumeMember::read ? "resume read" : "resume skipped");
        const auto r = read_client_hello(c.text, way);
        ASSERT_TRUE(r.ok()) << r.error().one_line();
        EXPECT_EQ(*r, c.hello);
    }
}

void check(const Rejected& c, std::span<const ResumeMember> ways = BOTH_WAYS) {
    SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(0, 200) + "..." : c.text);
    for (const ResumeMember way : ways) {
        SCOPED_TRACE(way == ResumeMember::read ? "resume read" : "resume skipped");
        const auto r = read_client_hello(c.text, way);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().messages(), std::vector<std::string>{c.message});
    }
}

// The result shared by rows that differ only in how they are written. The world port is empty both
// when the member is absent and when it is null.
const ClientHello BASIC{1, "192.0.2.10", 9000, std::nullopt};

TEST(ReadClientHello, AcceptedForms) {
    const Accepted cases[] = {
        {R"({"v":1,"host":"192.0.2.10","login_port":9000})", BASIC},
        {R"({"v":1,"host":"192.0.2.10","login_port":9000,"world_port":9100})", {1, "192.0.2.10", 9000, 9100}},
        {R"({"v":1,"host":"192.0.2.10","login_port":9000,"world_port":null})", BASIC},
        {R"([1,"192.0.2.10",9000])", BASIC},
        {R"([1,"192.0.2.10",9000,null])", BASIC},
        {R"([1,"192.0.2.10",9000,9001])", {1, "192.0.2.10", 9000, 9001}},
        // Any member order, whitespace of all four kinds around and inside.
        {" \t\r\n{ \"login_port\" :\n9000 ,\t\"host\":\"192.0.2.10\" , \"v\" : 1 }\r\n ", BASIC},
        {" [ 1 , \"192.0.2.10\" , 9000 ] ", BASIC},
        // Unknown members are skipped whatever they hold; keys are case-sensitive.
        {R"({"x":[1,{"y":null}],"v":1,"host":"192.0.2.10","login_port":9000})", BASIC},
        {R"({"V":2,"Host":5,"v":1,"a":{"b":[[],{},[{}]],"c":"q\"\\\u00e9"},"n":-1.5E-3,"t":true,"f":false,"z":null,)"
         R"("e":"","host":"192.0.2.10","login_port":9000,"w":[0,-0,1e5,2.5e+3]})",
         BASIC},
        // Skipped values are held to the grammar only: never decoded, never converted.
        {R"({"x":"\udc00","y":1e400,"v":1,"host":"192.0.2.10","login_port":9000})", BASIC},
        // Keys match after their escapes are decoded.
        {R"({"\u0076":1,"ho\u0073t":"192.0.2.10","login_port":9000})", BASIC},
        // Escapes and surrogate pairs decode to UTF-8; '/' may be escaped; \u0000 is allowed.
        {R"({"v":1,"host":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u20AC\ud83d\ude00\u0000","login_port":9000})",
         {1, "a\"b\\c/d\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s + '\0', 9000, std::nullopt}},
        {"{\"v\":1,\"host\":\"h\xC3\xA9\x7F\",\"login_port\":9000}", {1, "h\xC3\xA9\x7F", 9000, std::nullopt}},
        // The reader only reads: empty host, version 0, port 0 are for the checks to refuse.
        {R"({"v":0,"host":"","login_port":0,"world_port":0})", {0, "", 0, 0}},
        {R"({"v":4294967295,"host":" ","login_port":65535,"world_port":65535})", {4294967295u, " ", 65535, 65535}},
        {R"({"v":1,"host":"h","login_port":-0,"world_port":0})", {1, "h", 0, 0}},
    };
    for (const auto& c : cases) check(c);
}

// Every example with a position given for the protocol, plus the edge cases around them.
TEST(ReadClientHello, RecordFaults) {
    // Columns count the characters consumed on the line, starting at 1. In the first row the
    // opening brace and "v":1, take 7, "login_port" reaches 19, the colon 20, 9000 ends at 24 and
    // the closing brace is 25, which is where the missing host is noticed. For 70000 the position
    // is the number's last digit, column 45. Empty input has consumed nothing and reports column
    // 0. In the array form, fewer than three elements is a length fault at the closing bracket,
    // while a fifth element counts as trailing characters.
    const Rejected cases[] = {
        {R"({"v":1,"login_port":9000})", "missing field `host` at line 1 column 25"},
        {R"({"v":1,"host":"192.0.2.10","login_port":70000})",
         "invalid value: integer `70000`, expected u16 at line 1 column 45"},
        {R"({"v":1,"v":1,"host":"192.0.2.10","login_port":9000})", "duplicate field `v` at line 1 column 10"},
        {R"({"v":"1","host":"192.0.2.10","login_port":9000})",
         R"(invalid type: string "1", expected u32 at line 1 column 8)"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"host":"192.0.2.10","login_port":9000})", "missing field `v` at line 1 column 39"},

        // Missing fields: checked at the closing brace, in the order v, host, login_port.
        {"{}", "missing field `v` at line 1 column 2"},
        {R"({"login_port":9000})", "missing field `v` at line 1 column 19"},
        {R"({"v":1,"host":"h" })", "missing field `login_port` at line 1 column 19"},
        {R"({"v":1,"host":"h","world_port":9001})", "missing field `login_port` at line 1 column 36"},

        // Duplicates: even with equal values or a null first value; reported after the
        // key and its trailing whitespace, before the colon or value is looked at.
        {R"({"host":"h","host":"h","v":1,"login_port":9000})", "duplicate field `host` at line 1 column 18"},
        {R"({"world_port":null,"world_port":null})", "duplicate field `world_port` at line 1 column 31"},
        {"{\"v\":1,\"v\"  \n  :1}", "duplicate field `v` at line 2 column 2"},
        {R"({"login_port":1,"login_port" x)", "duplicate field `login_port` at line 1 column 29"},
        {R"({"x":1,"x":2,"v":1,"host":"h","login_port":9000,"v":1})", "duplicate field `v` at line 1 column 51"},

        // Array form.
        {"[]", "invalid length 0, expected struct ClientHello with 4 elements at line 1 column 2"},
        {"[1]", "invalid length 1, expected struct ClientHello with 4 elements at line 1 column 3"},
        {R"([1,"192.0.2.10"])", "invalid length 2, expected struct ClientHello with 4 elements at line 1 column 16"},
        {R"([1,"192.0.2.10",9000,9001,5])", "trailing characters at line 1 column 27"},
        {R"([1,"192.0.2.10",9000,9001 ])" "x", "trailing characters at line 1 column 28"},
        {R"([1,"192.0.2.10",9000,9001,])", "trailing comma at line 1 column 27"},
        {R"([1,"192.0.2.10",9000,"9001"])", R"(invalid type: string "9001", expected u16 at line 1 column 27)"},
        {R"([1,"192.0.2.10",9000,9001)", "EOF while parsing a list at line 1 column 25"},

        // Any other top-level value.
        {R"("abc")", R"(invalid type: string "abc", expected struct ClientHello at line 1 column 5)"},
        {" 42 ", "invalid type: integer `42`, expected struct ClientHello at line 1 column 3"},
        {"-7", "invalid type: integer `-7`, expected struct ClientHello at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected struct ClientHello at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct ClientHello at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected struct ClientHello at line 1 column 5"},
        {"null", "invalid type: null, expected struct ClientHello at line 1 column 4"},

        // Anything after the value.
        {R"({"v":1,"host":"h","login_port":9000} x)", "trailing characters at line 1 column 38"},
        {R"({"v":1,"host":"h","login_port":9000}{})", "trailing characters at line 1 column 37"},
    };
    for (const auto& c : cases) check(c);
}

TEST(ReadClientHello, FieldValueFaults) {
    // A scalar of the wrong type is reported after it has been read, a container before its
    // bracket: "1" ends at column 8, but [1] gives column 5, the colon before it. Leading
    // whitespace is skipped first, so a space moves the latter to 6. Limits are tested on both
    // sides: 18446744073709551615 is the largest u64 and still an integer, while one more turns
    // into a floating point value. The number with 400 extra zeros has 401 digits after a prefix
    // of 5, hence column 406. 1e-400 underflows to 0.0 and is a type fault, not a range fault.
    const Rejected cases[] = {
        // Integers out of range keep their sign; a fraction or exponent is the wrong kind.
        {R"({"v":1,"host":"h","login_port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 33"},
        {R"({"v":1,"host":"h","login_port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 36"},
        {R"({"v":1,"host":"h","login_port":"9000"})",
         R"(invalid type: string "9000", expected u16 at line 1 column 37)"},
        {R"({"v":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        {R"({"v":1e0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
        {R"({"v":25E-1})", "invalid type: floating point `2.5`, expected u32 at line 1 column 10"},
        {R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
        {R"({"v":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected u32 at line 1 column 25"},
        {R"({"v":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 25"},
        // Integer literals that fit neither u64 nor i64 are floating point; -0 is the integer 0.
        {R"({"v":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 25"},
        {R"({"v":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 25"},
        {R"({"v":1,"host":-0})", "invalid type: integer `0`, expected a string at line 1 column 16"},
        {R"({"v":-0.0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
        {R"({"v":0.001})", "invalid type: floating point `0.001`, expected u32 at line 1 column 10"},
        {R"({"v":0.0000001})", "invalid type: floating point `1e-7`, expected u32 at line 1 column 14"},
        {R"({"v":1e-400})", "invalid type: floating point `0.0`, expected u32 at line 1 column 11"},
        {"{\"v\":1" + std::string(400, '0') + "}", "number out of range at line 1 column 406"},
        // A container is named before it is consumed.
        {R"({"v":[1]})", "invalid type: sequence, expected u32 at line 1 column 5"},
        {R"({"v": {}})", "invalid type: map, expected u32 at line 1 column 6"},
        {R"({"v":true})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
        {R"({"v":null})", "invalid type: null, expected u32 at line 1 column 9"},
        {R"({"v":1,"host":5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
        {R"({"v":1,"host":null})", "invalid type: null, expected a string at line 1 column 18"},
        {R"({"v":1,"host":["h"]})", "invalid type: sequence, expected a string at line 1 column 14"},
        {R"({"world_port":false})", "invalid type: boolean `false`, expected u16 at line 1 column 19"},
        {R"({"world_port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 19"},
        {R"({"world_port":{"a":1}})", "invalid type: map, expected u16 at line 1 column 14"},
        // Quote and backslash are escaped in the named string, control characters made visible.
        {R"({"login_port":"a\"b\\c\n\r\t\u0000\u0001\u007f"})",
         R"(invalid type: string "a\"b\\c\n\r\t\0\u{1}\u{7f}", expected u16 at line 1 column 47)"},
    };
    // Columns refer to the source text, not the decoded string: in the last row the quoted value
    // takes 33 characters after a prefix of 14, giving 47.
    for (const auto& c : cases) check(c);
}

// One row (at least) per JSON-level message.
TEST(ReadClientHello, JsonFaults) {
    const Rejected cases[] = {
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {R"({"v":)", "EOF while parsing a value at line 1 column 5"},
        {R"({"v":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"([1,)", "EOF while parsing a value at line 1 column 3"},
        {R"({"v":-)", "EOF while parsing a value at line 1 column 6"},
        {R"({"v":1.)", "EOF while parsing a value at line 1 column 7"},
        {R"({"v":1e+)", "EOF while parsing a value at line 1 column 8"},
        {R"({"world_port":nu)", "EOF while parsing a value at line 1 column 16"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"v":1 )", "EOF while parsing an object at line 1 column 7"},
        {R"({"v")", "EOF while parsing an object at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {R"({"ho)", "EOF while parsing a string at line 1 column 4"},
        {R"({"host":"a\)", "EOF while parsing a string at line 1 column 11"},
        {R"({"host":"\u12)", "EOF while parsing a string at line 1 column 13"},
        {R"({"host":"\ud800)", "EOF while parsing a string at line 1 column 15"},
        {R"({"v" 1})", "expected `:` at line 1 column 6"},
        {R"({"v":1 "host":"h"})", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"v":})", "expected value at line 1 column 6"},
        {"x", "expected value at line 1 column 1"},
        {R"([,1])", "expected value at line 1 column 2"},
        {R"({"v":1,"host":"h","login_port":9000,"world_port":nulL})", "expected ident at line 1 column 53"},
        {"trux", "expected ident at line 1 column 4"},
        {R"({1:1})", "key must be a string at line 1 column 2"},
        {R"({,})", "key must be a string at line 1 column 2"},
        {R"({"v":1,2})", "key must be a string at line 1 column 8"},
        {R"({"v":1,})", "trailing comma at line 1 column 8"},
        {R"([1,])", "trailing comma at line 1 column 4"},
        {R"({"v":01})", "invalid number at line 1 column 7"},
        {R"({"v":-x})", "invalid number at line 1 column 7"},
        {R"({"v":1.})", "invalid number at line 1 column 8"},
        {R"({"v":1e})", "invalid number at line 1 column 8"},
        {R"({"v":+1})", "expected value at line 1 column 6"},
        {R"({"v":1e400})", "number out of range at line 1 column 10"},
        {R"({"v":-1.8e308})", "number out of range at line 1 column 13"},
        {R"({"host":"\x"})", "invalid escape at line 1 column 11"},
        {R"({"host":"\u12G4"})", "invalid escape at line 1 column 15"},
        {"{\"host\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"host\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"host":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"host":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"host":"\ud800\ud800"})", "lone leading surrogate in hex escape at line 1 column 21"},
        {R"({"host":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"host":"\ud800\n"})", "unexpected end of hex escape at line 1 column 17"},
        // Lines count line feeds only; the column restarts after each.
        {"{\n  \"v\": \"1\"\n}", R"(invalid type: string "1", expected u32 at line 2 column 10)"},
        {"{\r\n\"v\":1}", "missing field `host` at line 2 column 6"},
        // Faults inside a skipped value are reported like any other.
        {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        {R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":{"a":1 "b"}})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":{1:1}})", "key must be a string at line 1 column 7"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
        {R"({"x":[1,}])", "expected value at line 1 column 9"},
        {R"({"x":[tru]})", "expected ident at line 1 column 10"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        {R"({"x":"\u00g0"})", "invalid escape at line 1 column 12"},
        {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
        {R"({"x":{)", "EOF while parsing an object at line 1 column 6"},
        {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
        {"{\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
    };
    // The rows with member "x" repeat the syntax faults inside a value that is skipped, so
    // skipping must check the grammar as strictly as reading a known field does.
    for (const auto& c : cases) check(c);
}

// Unknown members may nest to any depth: skipping uses no call stack.
TEST(ReadClientHello, DeepNestingIsHandledWithoutRecursion) {
    // Deep enough that a reader using one call frame for each bracket would run out of stack long
    // before the end.
    constexpr std::size_t depth = 10'000'000;

    // The prefix {"x": has 5 characters and every bracket adds one, so the input ends at column
    // 10000005.
    check(Rejected{R"({"x":)" + std::string(depth, '['),
                   "EOF while parsing a list at line 1 column " + std::to_string(5 + depth)});

    // The same depth, now closed. The fields that follow must still be read, so the skipper has to
    // stop exactly at the bracket matching the first one.
    check(Accepted{R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') +
                       R"(,"v":1,"host":"192.0.2.10","login_port":9000})",
                   BASIC});

    // Alternates objects and lists, 400,000 levels in all, so the skipper must remember the kind
    // of each open level: it decides which closer is valid and which message applies at the end of
    // the text.
    std::string objects = R"({"v":1,"host":"192.0.2.10","login_port":9000,"x":)";
    for (std::size_t i = 0; i < 200'000; ++i) objects += R"({"a":[)";
    objects += "null";
    for (std::size_t i = 0; i < 200'000; ++i) objects += "]}";
    check(Accepted{objects + "}", BASIC});
    // Without the final brace only the outer object is still open. The text has no line feed, so
    // the column equals its length.
    check(Rejected{objects, "EOF while parsing an object at line 1 column " + std::to_string(objects.size())});

    // A typed field meets the first '[' and goes no deeper.
    check(Rejected{R"({"v":)" + std::string(depth, '['), "invalid type: sequence, expected u32 at line 1 column 5"});
}

ClientHello resuming(std::string token, std::optional<std::uint16_t> world_port = std::nullopt) {
    return ClientHello{1, "h", 9000, world_port, std::move(token)};
}

// Read as "host" is: a string with its escapes decoded, once, and in the
// object form only.
TEST(ReadClientHello, ResumeMemberWhenRead) {
    const ResumeMember read[] = {ResumeMember::read};
    const Accepted accepted[] = {
        {R"({"v":1,"host":"h","login_port":9000,"resume":"AbC-_9"})", resuming("AbC-_9")},
        {R"({"resume":"t","world_port":9100,"login_port":9000,"host":"h","v":1})", resuming("t", 9100)},
        {R"({"v":1,"host":"h","login_port":9000,"resume":""})", resuming("")},
        {R"({"v":1,"host":"h","login_port":9000,"resume":"a\"\u0041\ud83d\ude00\/"})",
         resuming("a\"A\xF0\x9F\x98\x80/")},
        {R"({"v":1,"host":"h","login_port":9000,"re\u0073ume":"t"})", resuming("t")},
        // Keys are case-sensitive.
        {R"({"v":1,"host":"h","login_port":9000,"Resume":5})", ClientHello{1, "h", 9000, std::nullopt}},
    };
    for (const auto& c : accepted) check(c, read);

    const Rejected rejected[] = {
        {R"({"v":1,"resume":5})", "invalid type: integer `5`, expected a string at line 1 column 17"},
        {R"({"v":1,"resume":null})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"v":1,"resume":["t"]})", "invalid type: sequence, expected a string at line 1 column 16"},
        {R"({"resume":"a","resume":"b","v":1,"host":"h","login_port":9000})",
         "duplicate field `resume` at line 1 column 22"},
        {R"({"resume":"\x"})", "invalid escape at line 1 column 13"},
        {R"({"resume":"\ud800"})", "unexpected end of hex escape at line 1 column 18"},
        // The token does not stand in for any required field.
        {R"({"resume":"t"})", "missing field `v` at line 1 column 14"},
    };
    for (const auto& c : rejected) check(c, read);
    // The array form is as it was: four elements at most.
    check(Rejected{R"([1,"h",9000,9001,"t"])", "trailing characters at line 1 column 18"});
}

// A bridge that keeps no sessions skips "resume" as any unknown key,
// whatever it holds.
TEST(ReadClientHello, ResumeMemberWhenSkipped) {
    const ResumeMember skipped[] = {ResumeMember::skipped};
    for (const std::string text : {
             R"({"v":1,"host":"h","login_port":9000,"resume":"t"})",
             R"({"v":1,"host":"h","login_port":9000,"resume":5})",
             R"({"resume":null,"resume":[1],"v":1,"host":"h","login_port":9000})",
         })
        check(Accepted{text, ClientHello{1, "h", 9000, std::nullopt}}, skipped);
}

// The version is checked first, then the host, the login port and last the world port, so a hello
// with several faults reports the earliest one: {2, "", 0, 0} names the version only. A given
// world port and a derived one follow different rules. A given 0 is accepted and a given port
// equal to the login port is refused, whereas a derived 0 is refused and offset 0 yields the pair
// 9000, 9000.
TEST(ValidateHello, ChecksInOrderAndDerivesTheWorldPort) {
    struct Case {
        ClientHello hello;
        // Added to the login port only when the hello has no world port. The extreme values show
        // why the sum needs more than 32 bits: 9000 + 2147483647 is 2147492647, beyond INT32_MAX,
        // and the message has to print that exact number.
        std::int32_t offset;
        // Decides which outcome the row expects: with a value the call must succeed with these
        // ports, without one it must fail with the text in error.
        std::optional<PortPair> ports;
        std::string error;
    };
    // Each hello names its type: from bare braces, GCC 12 at -O3 warns that the
    // table's exception cleanup may destroy an uninitialized host (it cannot).
    const Case cases[] = {
        {BASIC, 1, PortPair{9000, 9001}, ""},
        // A given world port wins whatever the offset; 0 is accepted.
        {ClientHello{1, "h", 9000, 9100}, 1, PortPair{9000, 9100}, ""},
        {ClientHello{1, "h", 9000, 9100}, INT32_MAX, PortPair{9000, 9100}, ""},
        {ClientHello{1, "h", 9000, 0}, 1, PortPair{9000, 0}, ""},
        {ClientHello{1, "h", 9000, 9000}, 1, std::nullopt,
         "handshake login_port and world_port must differ (got 9000 for both)"},
        // Derivation: exact 64-bit sum, accepted from 1 to 65535 inclusive.
        {ClientHello{1, "h", 9000, std::nullopt}, 0, PortPair{9000, 9000}, ""},
        {ClientHello{1, "h", 65534, std::nullopt}, 1, PortPair{65534, 65535}, ""},
        {ClientHello{1, "h", 2, std::nullopt}, -1, PortPair{2, 1}, ""},
        {ClientHello{1, "h", 1, std::nullopt}, 65534, PortPair{1, 65535}, ""},
        {ClientHello{1, "h", 65535, std::nullopt}, 1, std::nullopt,
         "derived world_port 65536 from login_port 65535 + offset 1 is out of range"},
        {ClientHello{1, "h", 1, std::nullopt}, -1, std::nullopt,
         "derived world_port 0 from login_port 1 + offset -1 is out of range"},
        {ClientHello{1, "h", 9000, std::nullopt}, -9000, std::nullopt,
         "derived world_port 0 from login_port 9000 + offset -9000 is out of range"},
        {ClientHello{1, "h", 9000, std::nullopt}, INT32_MAX, std::nullopt,
         "derived world_port 2147492647 from login_port 9000 + offset 2147483647 is out of range"},
        {ClientHello{1, "h", 65535, std::nullopt}, INT32_MIN, std::nullopt,
         "derived world_port -2147418113 from login_port 65535 + offset -2147483648 is out of range"},
        // The first failing check decides.
        {ClientHello{2, "", 0, 0}, 1, std::nullopt, "unsupported handshake version 2 (server speaks v1)"},
        {ClientHello{0, "h", 9000, std::nullopt}, 1, std::nullopt,
         "unsupported handshake version 0 (server speaks v1)"},
        {ClientHello{4294967295u, "h", 9000, std::nullopt}, 1, std::nullopt,
         "unsupported handshake version 4294967295 (server speaks v1)"},
        {ClientHello{1, "", 0, std::nullopt}, 1, std::nullopt, "handshake host is empty"},
        {ClientHello{1, "h", 0, 0}, 1, std::nullopt, "handshake login_port must be non-zero"},
        {ClientHello{1, "h", 0, std::nullopt}, 1, std::nullopt, "handshake login_port must be non-zero"},
        {ClientHello{1, "h", 9000, 9000}, -9000, std::nullopt,
         "handshake login_port and world_port must differ (got 9000 for both)"},
        // Only the empty host fails here.
        {ClientHello{1, " ", 9000, std::nullopt}, 1, PortPair{9000, 9001}, ""},
    };
    for (const auto& c : cases) {
        // Spells out the inputs in the failure output, with "none" for an absent world port so
        // that it can be told apart from a given 0.
        SCOPED_TRACE(testing::Message() << c.hello.v << " '" << c.hello.host << "' " << c.hello.login_port << " "
                                        << (c.hello.world_port ? std::to_string(*c.hello.world_port) : "none")
                                        << " offset " << c.offset);
        const auto r = validate_hello(c.hello, c.offset);
        if (c.ports) {
            ASSERT_TRUE(r.ok()) << r.error().one_line();
            EXPECT_EQ(*r, *c.ports);
        } else {
            ASSERT_FALSE(r.ok());
            // One message only: like the reader, the validation adds no context of its own.
            EXPECT_EQ(r.error().messages(), std::vector<std::string>{c.error});
        }
    }
}

TEST(ServerHelloJson, SuccessAndFailureRepliesByteForByte) {
    // The whole string is compared, so member order and the absence of whitespace are part of what
    // is fixed here, not just the JSON meaning.
    EXPECT_EQ(to_json(ServerHello::ok("192.0.2.10", 9000, 9001)),
              R"({"v":1,"ok":true,"ip":"192.0.2.10","login_port":9000,"world_port":9001})");
    // The IPv6 address is written without brackets, and world port 0 is passed through, since
    // building a reply does not repeat the port checks.
    EXPECT_EQ(to_json(ServerHello::ok("2001:db8::1", 65535, 0)),
              R"({"v":1,"ok":true,"ip":"2001:db8::1","login_port":65535,"world_port":0})");
    // A failure reply has "ok" set to false and an error text, and leaves out the address and both
    // ports instead of sending them as null.
    EXPECT_EQ(to_json(ServerHello::err("handshake login_port must be non-zero")),
              R"({"v":1,"ok":false,"error":"handshake login_port must be non-zero"})");
    // An empty text still produces the "error" member, so a failure reply keeps the same members.
    EXPECT_EQ(to_json(ServerHello::err("")), R"({"v":1,"ok":false,"error":""})");
}

TEST(ServerHelloJson, ResumeTokenFollowsTheWorldPort) {
    EXPECT_EQ(to_json(ServerHello::ok("192.0.2.10", 9000, 9001, "AbC-_9xyz")),
              R"({"v":1,"ok":true,"ip":"192.0.2.10","login_port":9000,"world_port":9001,"resume":"AbC-_9xyz"})");
    EXPECT_EQ(to_json(ServerHello::ok("2001:db8::1", 65535, 0, std::nullopt)),
              R"({"v":1,"ok":true,"ip":"2001:db8::1","login_port":65535,"world_port":0})");
}

TEST(ServerHelloJson, EscapesFailureText) {
    // Built by a loop because the first character is NUL, which would end a string made from a
    // plain literal. The result holds all 32 characters below 0x20.
    const std::string all_controls = [] {
        std::string s;
        for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
        return s;
    }();
    EXPECT_EQ(to_json(ServerHello::err(all_controls)),
              R"({"v":1,"ok":false,"error":")"
              R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f"})");
    // Quote and backslash escaped; slash, DEL and non-ASCII unchanged.
    EXPECT_EQ(to_json(ServerHello::err("a\"b\\c/d\x7F\xC3\xA9\xF0\x9F\x98\x80")),
              "{\"v\":1,\"ok\":false,\"error\":\"a\\\"b\\\\c/d\x7F\xC3\xA9\xF0\x9F\x98\x80\"}");
}

// From the client's text to the reply the bridge sends, with the context the
// connection adds.
TEST(ServerHelloJson, FailureRepliesForReadAndCheckFaults) {
    const auto bad_kind = read_client_hello(R"({"v":"1","host":"192.0.2.10","login_port":9000})");
    ASSERT_FALSE(bad_kind.ok());
    // The context becomes the outermost message, so one_line() puts it in front of the reader's
    // text. The quotes around "1" belong to that text and are escaped when it is placed in the
    // JSON string, giving \"1\".
    EXPECT_EQ(to_json(ServerHello::err(bad_kind.error().context("parse handshake JSON").one_line())),
              R"({"v":1,"ok":false,"error":"parse handshake JSON: invalid type: string \"1\", expected u32 at line 1 column 8"})");

    // Version 2 is a valid u32, so reading succeeds; the refusal comes from validate_hello.
    const auto hello = read_client_hello(R"({"v":2,"host":"192.0.2.10","login_port":9000})");
    ASSERT_TRUE(hello.ok());
    const auto checked = validate_hello(*hello, 1);
    ASSERT_FALSE(checked.ok());
    // The raw string needs a delimiter of its own, because the expected text contains )" after v1,
    // which would end a plain raw string early.
    EXPECT_EQ(to_json(ServerHello::err(checked.error().one_line())),
              R"json({"v":1,"ok":false,"error":"unsupported handshake version 2 (server speaks v1)"})json");
}

}  // namespace
}  // namespace qm
