/*
 * Turns log lines back into structs for the tests, strictly for the bridge's own records and
 * loosely for journalctl entries, and rebuilds the text form of a record for comparison. Both
 * parsers write `error` only when they return nullopt. Boost.JSON's src.hpp brings in the
 * library's definitions, so only one source file of a program may include it.
 */
#include "json_lines.hpp"

#include <boost/json/src.hpp>

namespace e2e {

std::optional<JsonRecord> parse_json_record(std::string_view line, std::string& error) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(line, ec);
    if (ec) {
        error = "not JSON: " + ec.message();
        return std::nullopt;
    }
    if (!value.is_object()) {
        error = "not an object";
        return std::nullopt;
    }
    JsonRecord record;
    // Pairs each name with the field it fills; the loop stops at the first name that is missing or
    // not a string.
    const std::pair<std::string_view, std::string*> required[] = {
        {"ts", &record.ts}, {"level", &record.level}, {"target", &record.target}, {"msg", &record.msg}};
    const auto& object = value.as_object();
    for (const auto& [name, into] : required) {
        const auto* member = object.if_contains(name);
        if (member == nullptr || !member->is_string()) {
            error = "no string " + std::string(name);
            return std::nullopt;
        }
        *into = member->as_string();
    }
    for (const auto& [name, into] : {std::pair{"peer", &record.peer}, std::pair{"client", &record.client}})
        if (const auto* member = object.if_contains(name)) {
            if (!member->is_string()) {
                error = std::string(name) + " is not a string";
                return std::nullopt;
            }
            *into = std::string(member->as_string());
        }
    // Unknown members show up only in the count: with a peer alone 5 are expected, so one more
    // makes 6 and fails. A client without a peer would also count 5, hence the separate test.
    const std::size_t expected = 4 + (record.peer ? 1 : 0) + (record.client ? 1 : 0);
    if (object.size() != expected || (record.client && !record.peer)) {
        error = "unexpected members";
        return std::nullopt;
    }
    return record;
}

std::optional<JournalEntry> parse_journal_entry(std::string_view line, std::string& error) {
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(line, ec);
    if (ec || !value.is_object()) {
        error = ec ? "not JSON: " + ec.message() : "not an object";
        return std::nullopt;
    }
    // Other fields of the entry are ignored, as journald adds many of its own.
    const auto* message = value.as_object().if_contains("MESSAGE");
    const auto* priority = value.as_object().if_contains("PRIORITY");
    if (message == nullptr || !message->is_string() || priority == nullptr || !priority->is_string()) {
        error = "no string MESSAGE and PRIORITY";
        return std::nullopt;
    }
    return JournalEntry{std::string(message->as_string()), std::string(priority->as_string())};
}

// A client "c" via peer "p" with message "m" gives "[c via p] m". Without a peer the client is not
// looked at.
std::string text_message(const JsonRecord& record) {
    if (!record.peer) return record.msg;
    const std::string peer = record.client ? *record.client + " via " + *record.peer : *record.peer;
    return "[" + peer + "] " + record.msg;
}

}  // namespace e2e
