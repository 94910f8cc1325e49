#pragma once

// The bridge's JSON log lines, read back with a JSON parser.

#include <optional>
#include <string>
#include <string_view>

namespace e2e {

struct JsonRecord {
    std::string ts, level, target, msg;
    std::optional<std::string> peer, client;
};

// One line without its line feed: nullopt, and why in `error`, unless it is
// one JSON object of strings, ts, level, target and msg, with peer and
// client or only peer or neither, and nothing else.
std::optional<JsonRecord> parse_json_record(std::string_view line, std::string& error);

// One entry of `journalctl --output=json`. journald gives a message that is
// not UTF-8 as an array of bytes: nullopt then, as for a missing field.
struct JournalEntry {
    std::string message, priority;
};
std::optional<JournalEntry> parse_journal_entry(std::string_view line, std::string& error);

// The message as a text line writes it: "[client via peer] msg", "[peer] msg" or "msg".
std::string text_message(const JsonRecord& record);

}  // namespace e2e
