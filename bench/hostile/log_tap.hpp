// Reads the bridge's standard error as it comes and measures it on the way:
// bytes, lines, raw control characters, invalid UTF-8, and records (a line
// with the continuation lines, indented by four spaces, that follow it). A
// flood of hundreds of MB/s is counted without being kept: only the first
// part of the log is held, for the start-up lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace hostile {

struct LogStats {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    std::uint64_t control_characters = 0;  // C0 other than LF, DEL, and C1 (U+0080..U+009F)
    std::uint64_t invalid_utf8 = 0;        // broken sequences and bytes that start none
    std::uint64_t continuation_lines = 0;
    std::uint64_t longest_record = 0;  // since the last restart_longest_record()
};

// The streaming measure itself, apart from any I/O.
class LogMeter {
public:
    void feed(std::string_view bytes);
    LogStats stats() const;
    void restart_longest_record() { longest_record_ = 0; }

private:
    void feed_byte(std::uint8_t b);
    void utf8_byte(std::uint8_t b);

    LogStats stats_;
    std::uint64_t longest_record_ = 0;
    std::uint64_t record_ = 0;  // the record being written, its lines so far
    std::uint64_t line_ = 0;    // bytes of the line being written
    int leading_spaces_ = 0;    // up to 4
    int utf8_needed_ = 0;
    std::uint8_t utf8_low_ = 0x80, utf8_high_ = 0xbf, utf8_lead_ = 0;
};

// Known text cut at every chunk size must give known figures: a fault in the
// meter would otherwise pass for a fault of the bridge. Empty when all agree.
std::string log_meter_self_check();

class LogTap {
public:
    // Takes the read end of the pipe the bridge writes its standard error to;
    // a copy of everything goes to `copy_path` when one is given.
    LogTap(int read_fd, const std::string& copy_path);
    ~LogTap();
    LogTap(const LogTap&) = delete;
    LogTap& operator=(const LogTap&) = delete;

    LogStats stats() const;
    void restart_longest_record();

    // The first line holding `needle` within the held part of the log.
    std::optional<std::string> wait_for_line(std::string_view needle, std::chrono::milliseconds timeout);
    // Waits until nothing was written for `quiet`, at most for `bound`.
    void wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound);
    // The held start of the log, for error messages.
    std::string head(std::size_t at_most) const;

private:
    void read_all(int fd);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    LogMeter meter_;
    std::string held_;
    int copy_fd_ = -1;
    bool ended_ = false;
    std::chrono::steady_clock::time_point last_write_;
    std::thread reader_;
};

}  // namespace hostile
