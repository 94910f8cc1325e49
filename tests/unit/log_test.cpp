/*
 * Tests the logger in two layers. The first calls the parsing, formatting and decision functions
 * directly with fixed times, strings and environment lookups, so results can be compared with
 * literal text. The second points file descriptor 2 at a temporary file, changes real environment
 * variables, installs the logger from them and reads back what it wrote. In that layer the order
 * matters: set the variables, initialise, log, then take the output, which also empties the file
 * for the next step. JSON output is read back through a real parser as well as compared as text.
 * The last test runs in a child process, because it needs a logger that nobody has initialised.
 */
#include "base/log.hpp"

#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace qm::log {
namespace {

// Ordered from least to most verbose, without off. The tests compare levels with <=, which relies
// on the enum having this order and on off sorting below error.
constexpr Level ALL_LEVELS[] = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
constexpr std::time_t MARCH_1_2025_140509 = 1740837909;  // 2025-03-01T14:05:09Z

// A JSON line as a JSON parser reads it; a failure of the test otherwise.
boost::json::object parsed(std::string_view line) {
    // This check and the next together demand exactly one line: one line feed, and it is the last
    // character. A message that leaked a raw line feed into its record fails here.
    EXPECT_TRUE(line.ends_with('\n')) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(line, ec);
    EXPECT_FALSE(ec) << ec.message() << ": " << line;
    EXPECT_TRUE(value.is_object()) << line;
    return value.is_object() ? value.as_object() : boost::json::object{};
}

std::string field(const boost::json::object& record, std::string_view name) {
    const auto* value = record.if_contains(name);
    return value && value->is_string() ? std::string(value->as_string()) : std::string("<none>");
}

std::string strip_escapes(const std::string& text) {
    // Matches only colour sequences, digits and semicolons ended by m, such as ESC[1;31m. Any
    // other escape stays in the text and makes the comparison with the plain line fail. Static, so
    // it is compiled once.
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

// ---------------------------------------------------------------------------
// Filter

struct FilterCase {
    std::string_view value;
    std::vector<std::string> warnings;
    Level ours;   // most verbose level passed for TARGET
    Level other;  // ... for the target "foo::bar"
    // What max_level() reports, whichever target it is for. It can exceed both levels above: with
    // the bridge module off and the crate name at debug, both targets are silent but the maximum
    // is debug.
    Level max;
};

TEST(LogFilter, ParsesDirectives) {
    using enum Level;
    // A directive without a name sets the level for targets that no name matches; a lone name
    // without a level means trace. Invalid directives are dropped one by one, and if none is left
    // the level is error, but a second slash discards the whole value. Traced for
    // "foo=trace,warn": TARGET matches no name and gets warn, "foo::bar" starts with foo and gets
    // trace, so the maximum is trace.
    const FilterCase cases[] = {
        {"", {}, error, error, error},
        {"info", {}, info, info, info},
        {"warn", {}, warn, warn, warn},
        {"TRACE", {}, trace, trace, trace},
        {"Debug", {}, debug, debug, debug},
        {"off", {}, off, off, off},
        {" , info , ", {}, info, info, info},
        {"info,foo=bogus", {"invalid logging spec 'bogus'"}, info, info, info},
        {"foo=bogus", {"invalid logging spec 'bogus'"}, error, error, error},
        {"info,a=b=c", {"invalid logging spec 'a=b=c'"}, info, info, info},
        {"a/b/c", {"invalid logging spec 'a/b/c' (too many '/'s)"}, error, error, error},
        {"trace,x/y/z", {"invalid logging spec 'trace,x/y/z' (too many '/'s)"}, error, error, error},
        {"quellmarsh_wsbridge=trace", {}, trace, off, trace},
        {"quellmarsh_wsbridge", {}, trace, off, trace},
        {"quellmarsh_wsbridge=", {}, trace, off, trace},
        {"quellmarsh_wsbridge = Warn", {}, warn, off, warn},
        {"quellmarsh=debug", {}, debug, off, debug},  // a plain text prefix, not a module boundary
        {"foo=info", {}, off, info, info},
        {"foo=trace,warn", {}, warn, trace, trace},
        // The longest matching name decides, whatever the order.
        {"quellmarsh_wsbridge=off,quellmarsh_wsbridge::bridge=debug", {}, debug, off, debug},
        {"quellmarsh_wsbridge::bridge=off,quellmarsh_wsbridge=debug", {}, off, off, debug},
        {"info,quellmarsh_wsbridge::bridge=off", {}, off, info, info},
        // A later duplicate wins.
        {"info,foo=warn,foo=trace", {}, info, trace, trace},
        {"trace,error", {}, error, error, error},
        {"quellmarsh_wsbridge=trace,quellmarsh_wsbridge=off", {}, off, off, off},
    };
    for (const auto& c : cases) {
        // PrintToString quotes the value, which keeps the empty one and the one with outer blanks
        // readable in a failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
        // A new vector for each case, so the comparison sees the warnings of this value alone.
        std::vector<std::string> warnings;
        const Filter filter = Filter::parse(c.value, warnings);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(filter.max_level(), c.max);
        for (Level level : ALL_LEVELS) {
            // With warn expected, error and warn must pass and info, debug and trace must not.
            // With off expected, none of the five may pass, since off sorts below error.
            EXPECT_EQ(filter.enabled(level, TARGET), level <= c.ours) << static_cast<int>(level);
            EXPECT_EQ(filter.enabled(level, "foo::bar"), level <= c.other) << static_cast<int>(level);
        }
        // Holds for the values with two slashes too: no part of them is kept as a regex.
        EXPECT_FALSE(filter.message_regex.has_value());
    }
}

TEST(LogFilter, RegexKeepsOnlyMatchingMessages) {
    std::vector<std::string> warnings;
    const Filter filter = Filter::parse("info/rout(e|ing)", warnings);
    EXPECT_TRUE(warnings.empty());
    // The level and the regex are separate questions: enabled() knows no message, so it says yes
    // here although the regex may still reject the record later.
    EXPECT_TRUE(filter.enabled(Level::info, TARGET));
    EXPECT_FALSE(filter.enabled(Level::debug, TARGET));
    EXPECT_TRUE(filter.message_passes("[1.2.3.4:5] routing to example.org"));
    EXPECT_TRUE(filter.message_passes("no route"));  // anywhere in the text, not the whole text
    EXPECT_FALSE(filter.message_passes("[1.2.3.4:5] accepted; upgrading to ws"));

    // With no directive before the slash only errors pass, still through the regex.
    const Filter bare = Filter::parse("/x", warnings);
    // The vector has now been through both parse calls, so this covers the second value as well.
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(bare.max_level(), Level::error);
    EXPECT_FALSE(bare.message_passes("y"));
}

TEST(LogFilter, InvalidRegexIsReportedAndDropped) {
    std::vector<std::string> warnings;
    // Two faults in one value: a bad level name before the slash and an unclosed group after it.
    // Each gets its own warning, the directive's first, and the valid debug directive still takes
    // effect.
    const Filter filter = Filter::parse("debug,foo=nope/(unclosed", warnings);
    // Fatal, because the next lines index the vector.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "invalid logging spec 'nope'");
    // The text after the prefix comes from the regex library and may differ between
    // implementations, so only its presence is checked, by the size comparison below.
    EXPECT_TRUE(warnings[1].starts_with("invalid regex filter - ")) << warnings[1];
    EXPECT_GT(warnings[1].size(), std::string_view("invalid regex filter - ").size());
    EXPECT_FALSE(filter.message_regex.has_value());
    // A dropped regex means no message filter at all, rather than one that rejects everything.
    EXPECT_TRUE(filter.message_passes("anything"));
    EXPECT_TRUE(filter.enabled(Level::debug, TARGET));
}

// ---------------------------------------------------------------------------
// Line format

TEST(LogLine, PlainFormat) {
    struct Case {
        Level level;
        std::string_view message;
        std::string line;
    };
    // Level names are padded to five characters, so INFO and WARN are followed by two spaces and
    // the targets line up. Each line feed in a message is followed by four spaces, which keeps a
    // continuation from looking like a new record. A trailing line feed is not trimmed: it yields
    // a last line of four spaces.
    const Case cases[] = {
        {Level::info, "msg", "[2025-03-01T14:05:09Z INFO  quellmarsh_wsbridge::bridge] msg\n"},
        {Level::warn, "msg", "[2025-03-01T14:05:09Z WARN  quellmarsh_wsbridge::bridge] msg\n"},
        {Level::error, "msg", "[2025-03-01T14:05:09Z ERROR quellmarsh_wsbridge::bridge] msg\n"},
        {Level::debug, "msg", "[2025-03-01T14:05:09Z DEBUG quellmarsh_wsbridge::bridge] msg\n"},
        {Level::trace, "", "[2025-03-01T14:05:09Z TRACE quellmarsh_wsbridge::bridge] \n"},
        {Level::info, "first\nsecond\nthird",
         "[2025-03-01T14:05:09Z INFO  quellmarsh_wsbridge::bridge] first\n    second\n    third\n"},
        {Level::info, "trailing\n", "[2025-03-01T14:05:09Z INFO  quellmarsh_wsbridge::bridge] trailing\n    \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(MARCH_1_2025_140509, c.level, TARGET, c.message, false), c.line);
    }
    // Time zero is formatted as the epoch and not taken to mean "now". The short target shows that
    // the name comes from the argument.
    EXPECT_EQ(format_line(0, Level::info, "t", "m", false), "[1970-01-01T00:00:00Z INFO  t] m\n");
}

TEST(LogLine, ColourMarksBracketsAndLevelOnly) {
    // The reset follows the last letter of the name directly, so the padding of WARN and INFO lies
    // outside the colour.
    const std::pair<Level, std::string_view> cases[] = {
        {Level::error, "\x1b[1;31mERROR\x1b[0m"}, {Level::warn, "\x1b[33mWARN\x1b[0m"},
        {Level::info, "\x1b[32mINFO\x1b[0m"},     {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
        {Level::trace, "\x1b[36mTRACE\x1b[0m"},
    };
    for (const auto& [level, styled_label] : cases) {
        const std::string line = format_line(MARCH_1_2025_140509, level, TARGET, "a\nb", true);
        // The opening bracket is coloured and reset on its own; the timestamp after it carries no
        // escape.
        EXPECT_TRUE(line.starts_with("\x1b[90m[\x1b[0m2025-03-01T14:05:09Z ")) << line;
        EXPECT_NE(line.find(styled_label), std::string::npos) << line;
        // The closing bracket has its own colour, and both the message and the indented second
        // line stay free of escapes.
        EXPECT_NE(line.find("bridge\x1b[90m]\x1b[0m a\n    b\n"), std::string::npos) << line;
        // Colour may add escapes but must not change, move or drop a visible character, padding
        // included.
        EXPECT_EQ(strip_escapes(line), format_line(MARCH_1_2025_140509, level, TARGET, "a\nb", false));
    }
}

// Under the journal: its priority in place of our timestamp, on every line
// of a record; the rest of the line as elsewhere.
TEST(LogLine, JournalFormat) {
    // Trace shares <7> with debug, because syslog priorities end there. The two still differ by
    // the level name in the line.
    const std::pair<Level, std::string_view> prefixes[] = {
        {Level::error, "<3>"}, {Level::warn, "<4>"}, {Level::info, "<6>"}, {Level::debug, "<7>"}, {Level::trace, "<7>"},
    };
    for (const auto& [level, prefix] : prefixes) {
        SCOPED_TRACE(static_cast<int>(level));
        EXPECT_EQ(priority_prefix(level), prefix);
        // The last message imitates a priority prefix. It ends up after the bracketed header, not
        // at the start of the line, so it is plain text there.
        for (const std::string_view message : {"msg", "", "first\nsecond", "trailing\n", "<3>forged"}) {
            const std::string plain = format_line(MARCH_1_2025_140509, level, TARGET, message, false);
            // Builds the expectation from the plain line: the first 22 characters, bracket,
            // timestamp and space, give way to the prefix and a new bracket. For warn,
            // "[2025-03-01T14:05:09Z WARN  ..." becomes "<4>[WARN  ...".
            std::string expected = std::string(prefix) + "[" + plain.substr(std::string_view("[2025-03-01T14:05:09Z ").size());
            // Puts the prefix after each line feed that starts a continuation. The closing line
            // feed has no indent after it and is left alone. Once the prefix is in, that spot no
            // longer matches, so the search moves on.
            for (std::size_t at = expected.find("\n    "); at != std::string::npos; at = expected.find("\n    ", at + 1))
                expected.insert(at + 1, prefix);
            EXPECT_EQ(format_line(MARCH_1_2025_140509, level, TARGET, message, false, Sink::journal), expected);
        }
    }
    // The same rule as a literal, independent of the string surgery above.
    EXPECT_EQ(format_line(MARCH_1_2025_140509, Level::warn, TARGET, "a\nb", false, Sink::journal),
              "<4>[WARN  quellmarsh_wsbridge::bridge] a\n<4>    b\n");
    // Colour, when asked for, comes after the prefix, which must open the line.
    const std::string coloured = format_line(MARCH_1_2025_140509, Level::error, TARGET, "m", true, Sink::journal);
    // No timestamp follows the bracket here either: the coloured level comes right after it.
    EXPECT_TRUE(coloured.starts_with("<3>\x1b[90m[\x1b[0m\x1b[1;31mERROR")) << coloured;
    EXPECT_EQ(strip_escapes(coloured), "<3>[ERROR quellmarsh_wsbridge::bridge] m\n");
}

TEST(LogJsonLine, OneObjectPerRecordWithThePeerAsFields) {
    // No client given, so the record must have a peer field and no client field.
    const Peer direct{"1.2.3.4:5"};
    // Here the address is that of the proxy, and the second member is the client behind it. They
    // go into separate fields.
    const Peer proxied{"10.0.0.2:41000", "203.0.113.7"};
    constexpr std::string_view HEAD = R"({"ts":"2025-03-01T14:05:09Z",)";
    constexpr std::string_view OURS = R"("target":"quellmarsh_wsbridge::bridge",)";
    struct Case {
        std::string name;
        Level level;
        // Null for a record that belongs to no connection; the peer and client fields are then
        // left out, not written empty.
        const Peer* peer;
        std::string message;
        Sink sink;
        // Without the closing line feed, which the comparison adds.
        std::string line;
    };
    const Case cases[] = {
        {"plain line", Level::info, nullptr, "listening on ws://0.0.0.0:8080", Sink::stream,
         std::string(HEAD) + R"("level":"info",)" + std::string(OURS) + R"("msg":"listening on ws://0.0.0.0:8080"})"},
        {"connection line", Level::warn, &direct, "dropping datagram from 9.9.9.9:1", Sink::stream,
         std::string(HEAD) + R"("level":"warn",)" + std::string(OURS) +
             R"("peer":"1.2.3.4:5","msg":"dropping datagram from 9.9.9.9:1"})"},
        {"proxied client line", Level::info, &proxied, "connection closed", Sink::stream,
         std::string(HEAD) + R"("level":"info",)" + std::string(OURS) +
             R"("peer":"10.0.0.2:41000","client":"203.0.113.7","msg":"connection closed"})"},
        {"line feeds and a tab", Level::error, nullptr, "Error: x\n\nCaused by:\n\ty", Sink::stream,
         std::string(HEAD) + R"("level":"error",)" + std::string(OURS) + R"("msg":"Error: x\n\nCaused by:\n\ty"})"},
        // What log text escaped stays as it showed it: the JSON only adds its own escapes.
        {"quotes and escaped text", Level::debug, &direct, R"(reason: "\x1b]0;t\x07" \u{9b})", Sink::stream,
         std::string(HEAD) + R"("level":"debug",)" + std::string(OURS) +
             R"("peer":"1.2.3.4:5","msg":"reason: \"\\x1b]0;t\\x07\" \\u{9b}"})"},
        {"a control character no escape took", Level::trace, nullptr, std::string("a\0\x1f\rb", 5), Sink::stream,
         std::string(HEAD) + R"("level":"trace",)" + std::string(OURS) + R"("msg":"a\u0000\u001f\u000db"})"},
        {"non-ASCII as it is", Level::info, nullptr, "grüße 😀", Sink::stream,
         std::string(HEAD) + R"("level":"info",)" + std::string(OURS) + R"("msg":"grüße 😀"})"},
        {"empty message", Level::info, &direct, "", Sink::stream,
         std::string(HEAD) + R"("level":"info",)" + std::string(OURS) + R"("peer":"1.2.3.4:5","msg":""})"},
        // One prefix for the whole record, however many lines its message has.
        {"journal", Level::warn, &proxied, "a\nb", Sink::journal,
         "<4>" + std::string(HEAD) + R"("level":"warn",)" + std::string(OURS) +
             R"("peer":"10.0.0.2:41000","client":"203.0.113.7","msg":"a\nb"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = format_json_line(MARCH_1_2025_140509, c.level, TARGET, c.peer, c.message, c.sink);
        // Byte for byte, so this also fixes the order of the fields: ts, level, target, peer,
        // client, msg.
        EXPECT_EQ(line, c.line + "\n");
        // The prefix is not JSON, so its three characters are cut before parsing. The view refers
        // to line, which lives until the end of the iteration.
        const std::string_view object = c.sink == Sink::journal ? std::string_view(line).substr(3) : line;
        const auto record = parsed(object);
        // Reading the record back must return the original message, including the NUL and the line
        // feeds, whatever escapes were written.
        EXPECT_EQ(field(record, "msg"), c.message);
        EXPECT_EQ(field(record, "level"), level_name(c.level));
        EXPECT_EQ(field(record, "peer"), c.peer ? c.peer->address : "<none>");
        EXPECT_EQ(field(record, "client"), c.peer && !c.peer->client.empty() ? c.peer->client : "<none>");
    }
}

TEST(LogJsonLine, FormatVariable) {
    // Unset and empty both mean text. Any other unknown spelling gives nullopt instead of a
    // default, so the caller can tell it apart and report it. The match is exact in case and
    // blanks, unlike that of the filter levels.
    EXPECT_EQ(parse_format(nullptr), Format::text);
    EXPECT_EQ(parse_format(""), Format::text);
    EXPECT_EQ(parse_format("text"), Format::text);
    EXPECT_EQ(parse_format("json"), Format::json);
    for (const char* other : {"JSON", "Json", " json", "json ", "logfmt", "1"})
        EXPECT_EQ(parse_format(other), std::nullopt) << other;
}

TEST(LogJournal, DetectsOnlyTheStreamJournalStreamNames) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<FileIdentity> stream;
        bool journal;
    };
    // Device first, then inode, the order of the two numbers in the variable. The case with the
    // numbers swapped must therefore fail.
    const FileIdentity pipe{64768, 123456789};
    // Both numbers must be plain decimal and use up their part of the text completely. Leading
    // zeros are accepted, as they do not change the value; signs, blanks, a third part and
    // hexadecimal are refused, even though 0xfd00 is 64768. The largest 64-bit value is still read
    // correctly.
    const Case cases[] = {
        {"64768:123456789", pipe, true},
        {"064768:0123456789", pipe, true},
        {"18446744073709551615:1", FileIdentity{UINT64_MAX, 1}, true},
        {nullptr, pipe, false},
        {"64768:123456789", std::nullopt, false},  // fstat failed
        // Standard error redirected after the service manager set the variable.
        {"64768:123456788", pipe, false},
        {"64769:123456789", pipe, false},
        {"123456789:64768", pipe, false},
        // Malformed.
        {"", pipe, false},
        {"64768", pipe, false},
        {"64768:", pipe, false},
        {":123456789", pipe, false},
        {"64768:123456789:0", pipe, false},
        {" 64768:123456789", pipe, false},
        {"64768:123456789\n", pipe, false},
        {"+64768:123456789", pipe, false},
        {"0xfd00:123456789", pipe, false},
        {"64768;123456789", pipe, false},
        {"18446744073709551616:1", FileIdentity{0, 1}, false},  // past 64 bits, not wrapped to 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? testing::PrintToString(std::string(c.value)) : "unset");
        // Stands in for the process environment, so these cases touch no real variable. It answers
        // for one name and reports any other as unset.
        const EnvLookup env = [&](const char* name) -> const char* {
            return std::string_view(name) == "JOURNAL_STREAM" ? c.value : nullptr;
        };
        EXPECT_EQ(is_journal_stream(env, c.stream), c.journal);
    }
}

// ---------------------------------------------------------------------------
// Colour decision

struct ColorCase {
    // A missing name is an unset variable, while an empty string is one that is set but empty. The
    // rules distinguish them: an empty CI still counts as present.
    std::map<std::string, std::string> env;
    bool terminal;
    bool expected;
};

TEST(LogColor, AutomaticRulesInOrder) {
    // The first rule that applies decides. A non-empty NO_COLOR turns colour off, even against
    // CLICOLOR_FORCE; a forced "1" turns it on even without a terminal; CLICOLOR=0 turns it off,
    // even with CI set. What remains needs a terminal and one of these: CLICOLOR set, CI set, or a
    // TERM other than dumb. So dumb with an empty CI is coloured on a terminal, and no variables
    // at all means no colour.
    const ColorCase cases[] = {
        {{}, false, false},
        {{}, true, false},
        {{{"TERM", "xterm-256color"}}, true, true},
        {{{"TERM", "xterm-256color"}}, false, false},
        {{{"TERM", "dumb"}}, true, false},
        {{{"TERM", "dumb"}, {"CI", ""}}, true, true},
        {{{"TERM", "dumb"}, {"CI", "true"}}, false, false},
        {{{"CLICOLOR", "1"}}, true, true},
        {{{"CLICOLOR", "0"}, {"TERM", "xterm"}}, true, false},
        {{{"CLICOLOR", "0"}, {"CI", "1"}}, true, false},
        {{{"CLICOLOR_FORCE", "1"}}, false, true},
        {{{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, false, true},
        {{{"CLICOLOR_FORCE", ""}}, false, false},
        {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}, {"TERM", "xterm"}}, true, false},
        {{{"NO_COLOR", ""}, {"TERM", "xterm"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env) + (c.terminal ? " terminal" : " not a terminal"));
        const EnvLookup env = [&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            // The pointer refers to a string in the case table, which outlives both calls below.
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(auto_color(env, c.terminal), c.expected);
        // The automatic choice must add nothing of its own to the rules above.
        EXPECT_EQ(use_color(ColorChoice::automatic, env, c.terminal), c.expected);
    }
}

TEST(LogColor, StyleVariableOverridesExactlyOnAlwaysOrNever) {
    // Only these two exact spellings count. Case, blanks or an unknown word fall back to
    // automatic, without a warning from this function.
    EXPECT_EQ(parse_color_choice("always"), ColorChoice::always);
    EXPECT_EQ(parse_color_choice("never"), ColorChoice::never);
    for (const char* other : {"Always", "NEVER", "auto", "", " never"})
        EXPECT_EQ(parse_color_choice(other), ColorChoice::automatic) << other;
    EXPECT_EQ(parse_color_choice(nullptr), ColorChoice::automatic);

    const EnvLookup forced = [](const char* name) -> const char* {
        return std::string_view(name) == "CLICOLOR_FORCE" ? "1" : nullptr;
    };
    const EnvLookup no_color = [](const char* name) -> const char* {
        return std::string_view(name) == "NO_COLOR" ? "1" : nullptr;
    };
    // Each lookup here would give the opposite answer under automatic, so both results can only
    // come from the explicit choice.
    EXPECT_FALSE(use_color(ColorChoice::never, forced, true));
    EXPECT_TRUE(use_color(ColorChoice::always, no_color, false));
}

// ---------------------------------------------------------------------------
// The installed logger, observed through file descriptor 2.

class ScopedEnv {
public:
    // Takes a copy of the old value at once, because a later setenv may invalidate the pointer
    // from getenv. The name is kept as a pointer and must outlive the object; the fixture passes
    // string literals.
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    // Restores the state found at construction: an earlier value, even an empty one, is written
    // back, and a variable that was unset is removed again.
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Null removes the variable, whereas "" leaves it set and empty. The logger treats the two
    // differently, for instance for the filter.
    void set(const char* value) {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // Empty optional: the variable was unset at construction.
    std::optional<std::string> saved_;
};

// Gives each test a logger whose standard error is a temporary file. The ScopedEnv members save
// the variables before SetUp and restore them after TearDown, when the fixture is destroyed, so
// each test starts from the same environment.
class InstalledLogger : public testing::Test {
protected:
    void SetUp() override {
        // Anything still buffered belongs to the old standard error and must go out before the
        // descriptor changes.
        std::fflush(stderr);
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        // A second descriptor for the real standard error, the only way back to it after dup2 has
        // replaced descriptor 2.
        saved_fd_ = ::dup(STDERR_FILENO);
        ASSERT_GE(saved_fd_, 0);
        // From here descriptor 2 and the file share one open file description, and with it one
        // write position. take() depends on that.
        ASSERT_GE(::dup2(::fileno(file_), STDERR_FILENO), 0);
        style_.set("never");
        // Clears what the surrounding shell, CI job or service manager may have set, so results do
        // not depend on where the tests run. The filter is missing here because init() sets it.
        for (auto* var : {&no_color_, &force_, &clicolor_, &journal_, &format_}) var->set(nullptr);
    }

    void TearDown() override {
        // Leave the default logger behind for the tests that follow.
        filter_.set(nullptr);
        // The logger reads these variables during init_from_env(), so they must be cleared before
        // that call. The old values come back later, in the ScopedEnv destructors, with no further
        // initialisation.
        style_.set("never");
        journal_.set(nullptr);
        format_.set(nullptr);
        init_from_env();
        ::dup2(saved_fd_, STDERR_FILENO);
        ::close(saved_fd_);
        // Last, once descriptor 2 no longer refers to it. Closing a file made by tmpfile also
        // deletes it.
        std::fclose(file_);
    }

    // What reached standard error since the last call.
    std::string take() {
        struct stat st {};
        ::fstat(::fileno(file_), &st);
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        // Reads at an explicit offset, since a plain read would start at the shared write
        // position, behind the text, and find nothing.
        const auto n = ::pread(::fileno(file_), text.data(), text.size(), 0);
        // A failed read gives an empty string, a short one only the bytes that arrived.
        text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        EXPECT_EQ(::ftruncate(::fileno(file_), 0), 0);
        // Truncating does not move the write position. Without this, the next record would land at
        // its old offset and the file would begin with a run of NUL bytes.
        EXPECT_EQ(::lseek(STDERR_FILENO, 0, SEEK_SET), 0);
        return text;
    }

    // Null leaves a variable unset. Only these three are set here, so a test that wants colour
    // forced or a journal stream must set force_ or journal_ before the call.
    void init(const char* filter, const char* style = "never", const char* format = nullptr) {
        filter_.set(filter);
        style_.set(style);
        format_.set(format);
        init_from_env();
    }

    // The records written since the last take(), as a JSON parser reads them.
    std::vector<boost::json::object> take_json() {
        // Kept in a local because the views passed to parsed() point into it.
        const std::string text = take();
        std::vector<boost::json::object> records;
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            // One past the line feed, so each slice keeps its own. A last piece without one runs
            // to the end of the text and is still passed on, which makes parsed() report it.
            const std::size_t next = end == std::string::npos ? text.size() : end + 1;
            records.push_back(parsed(std::string_view(text).substr(start, next - start)));
            start = next;
        }
        return records;
    }

    ScopedEnv filter_{"QUELLMARSH_LOG"};
    ScopedEnv style_{"QUELLMARSH_LOG_STYLE"};
    ScopedEnv no_color_{"NO_COLOR"};
    ScopedEnv force_{"CLICOLOR_FORCE"};
    ScopedEnv clicolor_{"CLICOLOR"};
    ScopedEnv journal_{"JOURNAL_STREAM"};
    ScopedEnv format_{"QUELLMARSH_LOG_FORMAT"};

    // "<device>:<inode>" of what standard error now goes to.
    std::string stderr_identity() const {
        struct stat st {};
        EXPECT_EQ(::fstat(STDERR_FILENO, &st), 0);
        return fmt::format("{}:{}", st.st_dev, st.st_ino);
    }

private:
    std::FILE* file_ = nullptr;
    int saved_fd_ = -1;
};

TEST_F(InstalledLogger, InitPrintsWarningsAndSetsTheLevels) {
    struct Case {
        const char* value;  // nullptr: unset
        std::string printed;
        Level ours;
        Level max;
    };
    // Unset and empty differ: unset gives the default, info, while an empty value is parsed as a
    // filter without directives and gives error. In the case with foo=trace our own target stops
    // at warn, yet the maximum is trace.
    const Case cases[] = {
        {nullptr, "", Level::info, Level::info},
        {"\xff\xfe", "", Level::info, Level::info},  // not UTF-8: the default
        {"", "", Level::error, Level::error},
        {"warn", "", Level::warn, Level::warn},
        {"quellmarsh_wsbridge=trace", "", Level::trace, Level::trace},
        {"foo=trace,warn", "", Level::warn, Level::trace},
        {"info,foo=bogus", "warning: invalid logging spec 'bogus', ignoring it\n", Level::info, Level::info},
        {"a/b/c", "warning: invalid logging spec 'a/b/c' (too many '/'s), ignoring it\n", Level::error,
         Level::error},
        {"x=1=2,y=loud", "warning: invalid logging spec 'x=1=2', ignoring it\nwarning: invalid logging spec 'loud', ignoring it\n",
         Level::error, Level::error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? testing::PrintToString(std::string(c.value)) : "unset");
        init(c.value);
        // Also empties the file, so the next case sees only its own warnings.
        EXPECT_EQ(take(), c.printed);
        EXPECT_EQ(max_level(), c.max);
        for (Level level : ALL_LEVELS) EXPECT_EQ(enabled(level), level <= c.ours) << static_cast<int>(level);
        // Off sorts below error, so a bare comparison with the maximum would let it through. It is
        // a setting, not a level a record can have.
        EXPECT_FALSE(enabled(Level::off));
    }
}

TEST_F(InstalledLogger, WritesOneFormattedLinePerEnabledRecord) {
    init("info");
    int evaluated = 0;
    // Counts how often the arguments of a log call are evaluated. The macros must test the level
    // first, so that a suppressed line costs no formatting.
    auto costly = [&] { return ++evaluated; };

    // The record takes its time from the real clock, which may tick during the call. The loop
    // below accepts any second from before to after, both included.
    const std::time_t before = std::time(nullptr);
    QM_INFO("listening on ws://{}  (offset = {:+})\nnext", "0.0.0.0:8080", 1);
    const std::time_t after = std::time(nullptr);
    QM_DEBUG("suppressed {}", costly());
    QM_TRACE("suppressed {}", costly());
    EXPECT_EQ(evaluated, 0) << "arguments of a suppressed line were evaluated";

    const std::string written = take();
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t)
        matched = written == format_line(t, Level::info, TARGET,
                                         "listening on ws://0.0.0.0:8080  (offset = +1)\nnext", false);
    EXPECT_TRUE(matched) << written;

    QM_WARN("w");
    EXPECT_TRUE(take().ends_with(" WARN  quellmarsh_wsbridge::bridge] w\n"));
}

TEST_F(InstalledLogger, FilterLevelAndRegexDecideWhatIsWritten) {
    init("warn");
    QM_INFO("not shown");
    QM_WARN("accept failed: {}", "x");
    EXPECT_TRUE(take().ends_with("] accept failed: x\n"));

    // A second initialisation replaces the first filter completely: info records now pass, but
    // only those that match the regex.
    init("info/routing");
    QM_INFO("[1.2.3.4:5] accepted; upgrading to ws");
    QM_INFO("[1.2.3.4:5] routing to example.org");
    const std::string written = take();
    EXPECT_EQ(written.find("accepted"), std::string::npos) << written;
    EXPECT_TRUE(written.ends_with("] [1.2.3.4:5] routing to example.org\n")) << written;
}

// Outside text that a call site passed on raw, and the message as the sink
// shows it, a line feed without its continuation indent.
struct HostileCase {
    std::string name;
    std::string argument;
    std::string shown;
};

// Shared by the text and the JSON test, so both formats are held to the same escaping and the same
// bounds. The table is a function-local static, and the returned reference stays valid for the
// whole run.
const std::vector<HostileCase>& hostile_call_site_cases() {
    // Looks exactly like a real record. The cases try to bring it to the start of a line, once
    // with a carriage return and once with a line feed.
    static const std::string forged =
        "[2025-03-01T14:05:09Z INFO  quellmarsh_wsbridge::bridge] [1.2.3.4:5] connection closed";
    static const std::vector<HostileCase> cases = {
        {"carriage return over the line", "x\r" + forged, "x\\r" + forged},
        {"cursor and screen escapes", "\x1b[2K\x1b[1A\x1b]0;t\a\u009b", "\\x1b[2K\\x1b[1A\\x1b]0;t\\x07\\u{9b}"},
        {"NUL, DEL and malformed UTF-8", std::string("a\0\x7f\xff", 4), "a\\x00\\x7f\\xff"},
        {"a line feed continues the record", "x\n" + forged, "x\n" + forged},
        {"a forged JSON record", "\"}\n{\"level\":\"error\",\"msg\":\"\\\"", "\"}\n{\"level\":\"error\",\"msg\":\"\\\""},
        {"text escaped and cut at the call site stays as it is", escaped(std::string(1000, '\r')),
         [] {
             // Each carriage return takes two characters once escaped, and the text is cut after
             // 128 of them, at 256 characters. The mark gives the size of the input, 1000 bytes,
             // not of the escaped text. Writing it through the logger must neither double the
             // backslashes nor cut it again.
             std::string shown;
             for (int i = 0; i < 128; ++i) shown += "\\r";
             return shown + "…(1000 bytes)";
         }()},
        {"the whole message is bounded", std::string(100'000, 'a'),
         std::string(MESSAGE_BOUND, 'a') + "…(100000 bytes)"},
    };
    return cases;
}

// The last defence: outside text that a call site passed on raw.
TEST_F(InstalledLogger, WriteEscapesAndBoundsWhatACallSiteLetThrough) {
    init("info");
    for (const auto& c : hostile_call_site_cases()) {
        SCOPED_TRACE(c.name);
        QM_INFO("{}", c.argument);
        const std::string written = take();
        std::string message;  // as written after "] "
        // The table holds the bare message; a text line adds four spaces after each line feed, so
        // they are added here.
        for (const char ch : c.shown) message += ch == '\n' ? "\n    " : std::string(1, ch);
        // The first "] " ends the header, since the timestamp, level and target contain none. A
        // later one inside a forged message does no harm.
        EXPECT_EQ(written.substr(written.find("] ") + 2), message + "\n");
    }
}

// The same escaped, bounded text, inside one JSON object on one line.
TEST_F(InstalledLogger, JsonRecordsCarryTheTextEscapedAndBounded) {
    init("info", "never", "json");
    const Peer peer{"1.2.3.4:5"};
    for (const auto& c : hostile_call_site_cases()) {
        SCOPED_TRACE(c.name);
        QM_INFO("{}", c.argument);
        QM_PEER_WARN(peer, "{}", c.argument);
        const auto records = take_json();
        // Two calls, two records: the forged JSON with its own line feed must not produce a third.
        // Fatal, because the lines below index the vector.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(field(records[0], "msg"), c.shown);
        EXPECT_EQ(field(records[0], "peer"), "<none>");
        EXPECT_EQ(field(records[1], "msg"), c.shown);
        EXPECT_EQ(field(records[1], "peer"), "1.2.3.4:5");
        EXPECT_EQ(field(records[1], "level"), "warn");
    }
}

// The regex judges the message as it is written.
TEST_F(InstalledLogger, FilterRegexSeesTheEscapedMessage) {
    // After the C++ literal is read, the regex is a\\r: an a, a backslash and an r. The carriage
    // return is written as those last two characters, so the first message matches only in its
    // escaped form, and the second does not match at all.
    init("info/routing to a\\\\r");
    QM_INFO("routing to a\rb");
    QM_INFO("routing to ab");
    const std::string written = take();
    EXPECT_TRUE(written.ends_with("] routing to a\\rb\n")) << written;
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
}

TEST_F(InstalledLogger, StyleVariableAndEnvironmentChooseColour) {
    struct Case {
        const char* style;
        const char* force;
        bool coloured;
    };
    // Standard error is a file here, so automatic mode is off unless forced.
    const Case cases[] = {
        {"always", nullptr, true},
        {"never", "1", false},
        {nullptr, nullptr, false},
        {nullptr, "1", true},
        {"Always", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("style={} force={}", c.style ? c.style : "unset", c.force ? c.force : "unset"));
        // Must come before init(), which reads the variable but does not set it.
        force_.set(c.force);
        init("info", c.style);
        QM_INFO("hello");
        const std::string written = take();
        EXPECT_EQ(written.find("\x1b[32mINFO\x1b[0m") != std::string::npos, c.coloured) << written;
        // Stricter than the line above: without colour there may be no escape byte anywhere in the
        // output.
        EXPECT_EQ(written.find('\x1b') != std::string::npos, c.coloured) << written;
    }
}

TEST_F(InstalledLogger, JournalStreamNamingStandardErrorMakesJournalLines) {
    // Names the very file that standard error goes to, which is how the logger recognises the
    // journal.
    journal_.set(stderr_identity().c_str());
    init("info,foo=bogus");
    EXPECT_EQ(take(), "<4>warning: invalid logging spec 'bogus', ignoring it\n");
    QM_WARN("first\nsecond");
    QM_INFO("hello");
    EXPECT_EQ(take(), "<4>[WARN  quellmarsh_wsbridge::bridge] first\n<4>    second\n"
                      "<6>[INFO  quellmarsh_wsbridge::bridge] hello\n");
    // Text written this way gets no header, but each of its lines gets the priority, the empty one
    // too. The final line feed ends the last line and does not open another prefixed one.
    write_unformatted(Level::error, "Error: cannot bind\n\nCaused by:\n    in use (os error 98)\n");
    EXPECT_EQ(take(), "<3>Error: cannot bind\n<3>\n<3>Caused by:\n<3>    in use (os error 98)\n");

    // Another stream's identity: standard error was redirected away from the journal.
    journal_.set((stderr_identity() + "0").c_str());
    init("info");
    QM_INFO("hello");
    write_unformatted(Level::error, "Error: x\n");
    const std::string written = take();
    // The timestamp is back and the priority gone, on the record as well as on the report after
    // it.
    EXPECT_TRUE(written.starts_with("[20")) << written;
    EXPECT_TRUE(written.ends_with(" INFO  quellmarsh_wsbridge::bridge] hello\nError: x\n")) << written;
}

// The filter judges JSON records as it judges text lines: by level, and by
// the regex over the message as a text line writes it, peer included.
TEST_F(InstalledLogger, JsonRecordsPassTheSameFilter) {
    const Peer direct{"1.2.3.4:5"};
    const Peer proxied{"10.0.0.2:41000", "203.0.113.7"};
    struct Case {
        const char* filter;
        std::vector<std::string> passed;  // of the messages below, in order
    };
    const Case cases[] = {
        {"info", {"listening", "routing to a", "connection closed"}},
        {"warn", {}},
        {"debug", {"listening", "routing to a", "half exited", "connection closed"}},
        {"info/routing", {"routing to a"}},
        {"debug/^\\[1\\.2\\.3\\.4:5\\] ", {"routing to a", "half exited"}},
        {"info/^\\[203\\.0\\.113\\.7 via 10\\.0\\.0\\.2:41000\\] connection closed$", {"connection closed"}},
        {"info/^listening$", {"listening"}},
        {"foo=trace", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        init(c.filter, "never", "json");
        QM_INFO("listening");
        QM_PEER_INFO(direct, "routing to a");
        QM_PEER_DEBUG(direct, "half exited");
        QM_PEER_INFO(proxied, "connection closed");
        std::vector<std::string> passed;
        for (const auto& record : take_json()) passed.push_back(field(record, "msg"));
        EXPECT_EQ(passed, c.passed);
    }
}

// What the logger writes outside the line format takes the form too: the
// filter's warnings and the start-up error report, each one object.
TEST_F(InstalledLogger, JsonWarningsAndReportsAreOneObjectEach) {
    init("info,foo=bogus,a=b=c", "never", "json");
    auto records = take_json();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(field(records[0], "level"), "warn");
    EXPECT_EQ(field(records[0], "msg"), "warning: invalid logging spec 'bogus', ignoring it");
    EXPECT_EQ(field(records[1], "msg"), "warning: invalid logging spec 'a=b=c', ignoring it");

    const std::string report = "Error: cannot bind 0.0.0.0:80\n\nCaused by:\n    Permission denied (os error 13)\n";
    write_unformatted(Level::error, report);
    write_unformatted(Level::error, "Error: a \"quoted\" \x1b[31mpath\xff\n");
    records = take_json();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(field(records[0], "level"), "error");
    // One closing line feed is dropped, as it only ended the report. The inner ones stay in the
    // message, so the whole report remains one record.
    EXPECT_EQ(field(records[0], "msg"), report.substr(0, report.size() - 1));
    EXPECT_EQ(field(records[0], "target"), TARGET);
    // The quotes come back unchanged through JSON's own escaping, while the control character and
    // the malformed byte were turned into visible text before that.
    EXPECT_EQ(field(records[1], "msg"), "Error: a \"quoted\" \\x1b[31mpath\\xff");
}

TEST_F(InstalledLogger, UnknownFormatIsReportedAndTextKept) {
    init("info", "never", "yaml\r");
    // The rejected value is repeated in escaped form, so a stray carriage return cannot disturb
    // the terminal. The warning itself is a text line, because text is the format that stays in
    // force.
    EXPECT_EQ(take(), "warning: unknown log format 'yaml\\r' (text or json), ignoring it\n");
    EXPECT_EQ(format(), Format::text);
    QM_INFO("hello");
    EXPECT_TRUE(take().ends_with(" INFO  quellmarsh_wsbridge::bridge] hello\n"));

    // Empty is accepted as text, without a warning.
    init("info", "never", "");
    EXPECT_EQ(take(), "");
    EXPECT_EQ(format(), Format::text);
}

TEST_F(InstalledLogger, JsonIsNeverColoured) {
    // Both ways of demanding colour at once; the format must win over them.
    force_.set("1");
    init("info", "always", "json");
    QM_PEER_WARN(Peer{"1.2.3.4:5"}, "w");
    write_unformatted(Level::error, "Error: x\n");
    const std::string written = take();
    EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
    // One line for the record and one for the report.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
}

// Under the journal each record is one entry: its priority, then pure JSON.
TEST_F(InstalledLogger, JsonForTheJournalKeepsThePriorityPrefix) {
    journal_.set(stderr_identity().c_str());
    init("info,foo=bogus", "never", "json");
    QM_PEER_WARN(Peer{"1.2.3.4:5"}, "first\nsecond");
    QM_INFO("hello");
    write_unformatted(Level::error, "Error: cannot bind\n\nCaused by:\n    in use (os error 98)\n");
    const std::string written = take();
    // In the order written: the filter's warning comes out during init(), before the first record.
    // Messages with line feeds have a single prefix here, unlike text lines, because JSON keeps
    // them on one line.
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"<4>", "warning: invalid logging spec 'bogus', ignoring it"},
        {"<4>", "first\nsecond"},
        {"<6>", "hello"},
        {"<3>", "Error: cannot bind\n\nCaused by:\n    in use (os error 98)"},
    };
    std::size_t start = 0;
    for (const auto& [prefix, message] : expected) {
        SCOPED_TRACE(message);
        const auto end = written.find('\n', start);
        ASSERT_NE(end, std::string::npos) << written;
        // Includes the line feed, which parsed() requires.
        const std::string_view line = std::string_view(written).substr(start, end + 1 - start);
        start = end + 1;
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        EXPECT_EQ(field(parsed(line.substr(prefix.size())), "msg"), message);
    }
    // All output has been consumed, so nothing was written beyond the expected entries.
    EXPECT_EQ(start, written.size()) << written;
}

TEST(LoggerDefaults, WithoutInitInfoPassesPlainAndEnvIsIgnored) {
    // A fresh process, so nothing has installed a logger yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variables are set in the child only and do not reach other tests. No init_from_env()
    // follows, so trace and forced colour must have no effect. The child exits with 0 if the
    // default levels hold and with 3 otherwise. The pattern is anchored at both ends: the hidden
    // line or a colour escape would break the match.
    EXPECT_EXIT(
        {
            ::setenv("QUELLMARSH_LOG", "trace", 1);
            ::setenv("CLICOLOR_FORCE", "1", 1);
            QM_DEBUG("hidden");
            QM_INFO("plain {}", 1);
            std::_Exit(enabled(Level::info) && !enabled(Level::debug) && max_level() == Level::info ? 0 : 3);
        },
        testing::ExitedWithCode(0),
        "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z INFO  quellmarsh_wsbridge::bridge\\] plain 1\n$");
}

}  // namespace
}  // namespace qm::log
