/*
 * Measures a log stream while a reader thread drains it from a pipe. LogTap::read_all passes each
 * chunk to the LogMeter, keeps the first part of the text and wakes the waiting callers. The meter
 * carries its state from one chunk to the next, so lines and UTF-8 sequences may be cut anywhere.
 * What the reader shares with callers is guarded by mutex_; the meter has no lock of its own.
 */
#include "log_tap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace hostile {

namespace {

// wait_for_line() and head() see no further than this; a line that comes later is measured but
// cannot be found.
constexpr std::size_t HELD_BYTES = 256 * 1024;

}  // namespace

namespace {

// Printable ASCII only; written so that the compiler vectorises it.
bool plain_ascii(std::string_view text) {
    // The subtraction wraps in eight bits, so one comparison tests both ends: space becomes 0 and
    // '~' 0x5e, which pass, while DEL becomes 0x5f and a tab 0xe9, which do not.
    unsigned char other = 0;
    for (const char c : text) other |= static_cast<unsigned char>(static_cast<unsigned char>(c) - 0x20) >= 0x5f;
    return other == 0;
}

}  // namespace

// Line by line, so that the plain lines of a flood cost little: the bridge's
// writes wait on this reader once the pipe is full.
void LogMeter::feed(std::string_view bytes) {
    stats_.bytes += bytes.size();
    while (!bytes.empty()) {
        const auto newline = bytes.find('\n');
        const auto text = bytes.substr(0, newline);
        // With a sequence pending even a plain byte matters, because it breaks the sequence and
        // must be counted by utf8_byte().
        if (utf8_needed_ == 0 && plain_ascii(text)) {
            // Bytes go singly only while they can still be part of the indent; the rest is added
            // as a length. For "    first" four bytes are fed and 5 added, for "plain" one is fed
            // and 4 added.
            std::size_t i = 0;
            for (; i < text.size() && line_ == static_cast<std::uint64_t>(leading_spaces_) && leading_spaces_ < 4; ++i)
                feed_byte(static_cast<std::uint8_t>(text[i]));
            line_ += text.size() - i;
        } else {
            for (const char c : text) feed_byte(static_cast<std::uint8_t>(c));
        }
        if (newline == std::string_view::npos) break;
        feed_byte('\n');
        bytes.remove_prefix(newline + 1);
    }
}

void LogMeter::feed_byte(std::uint8_t b) {
    utf8_byte(b);
    if (b == '\n') {
        ++stats_.lines;
        // leading_spaces_ stops at 4, so a deeper indent is a continuation too. The + 1 below is
        // the newline: a line of 10 bytes followed by "    ab" makes a record of 11 + 7 = 18.
        const bool continuation = leading_spaces_ == 4;
        if (continuation) {
            ++stats_.continuation_lines;
            record_ += line_ + 1;
        } else {
            record_ = line_ + 1;
        }
        longest_record_ = std::max(longest_record_, record_);
        line_ = 0;
        leading_spaces_ = 0;
        return;
    }
    // The two counts are equal only while every byte of the line so far was a space, so later
    // spaces do not count as indent.
    if (line_ == static_cast<std::uint64_t>(leading_spaces_) && leading_spaces_ < 4 && b == ' ') ++leading_spaces_;
    ++line_;
}

// A control character counts once, whether it came alone or inside a broken
// sequence; a byte that breaks a sequence is looked at again as a start.
void LogMeter::utf8_byte(std::uint8_t b) {
    if (utf8_needed_ > 0) {
        if (b >= utf8_low_ && b <= utf8_high_) {
            // After the lead 0xc2, the bytes 0x80 to 0x9f encode U+0080 to U+009F, the C1
            // controls.
            if (--utf8_needed_ == 0 && utf8_lead_ == 0xc2 && b <= 0x9f) ++stats_.control_characters;
            // The narrowed ranges set below hold just for the byte after the lead; later ones may
            // be anything from 0x80 to 0xbf.
            utf8_low_ = 0x80;
            utf8_high_ = 0xbf;
            return;
        }
        ++stats_.invalid_utf8;
        utf8_needed_ = 0;
        utf8_low_ = 0x80;
        utf8_high_ = 0xbf;
    }
    utf8_lead_ = b;
    if (b < 0x80) {
        if ((b < 0x20 && b != '\n') || b == 0x7f) ++stats_.control_characters;
    } else if (b >= 0xc2 && b <= 0xdf) {
        utf8_needed_ = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
        utf8_needed_ = 2;
        if (b == 0xe0) utf8_low_ = 0xa0;   // overlong
        if (b == 0xed) utf8_high_ = 0x9f;  // surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
        utf8_needed_ = 3;
        if (b == 0xf0) utf8_low_ = 0x90;   // overlong
        if (b == 0xf4) utf8_high_ = 0x8f;  // beyond U+10FFFF
    } else {
        // Reached by 0x80 to 0xc1 and 0xf5 to 0xff: continuation bytes without a lead, and leads
        // that no valid sequence has.
        ++stats_.invalid_utf8;
    }
}

LogStats LogMeter::stats() const {
    LogStats out = stats_;
    // The record still being written counts too: a flood may never end it.
    out.longest_record = std::max({longest_record_, record_ + (leading_spaces_ == 4 ? line_ : 0), line_});
    return out;
}

std::string log_meter_self_check() {
    // Two records: a plain line, and a line with ESC, CR, DEL, NEL (U+0085)
    // and a broken sequence, with two continuation lines; then a lone 0xff
    // and an unfinished line.
    const std::string text =
        "[t INFO] plain line\n"
        "[t INFO] host \x1b[2J\r\x7f\xc2\x85 \xe2\x28 \xf0\x9f\x98\x80\n"
        "    first\n"
        "    second\n"
        "\xff   not a continuation\n"
        "unfinished";
    LogStats want;
    want.bytes = text.size();
    want.lines = 5;
    want.control_characters = 4;
    want.invalid_utf8 = 2;
    want.continuation_lines = 2;
    want.longest_record = (text.find("\xff") - text.find("[t INFO] host"));
    // A new meter for each size, from single bytes to the whole text at once, so that cuts fall
    // inside the sequences, the indents and the lines.
    for (std::size_t chunk = 1; chunk <= text.size(); ++chunk) {
        LogMeter meter;
        for (std::size_t at = 0; at < text.size(); at += chunk) meter.feed(std::string_view(text).substr(at, chunk));
        const auto got = meter.stats();
        if (got.bytes != want.bytes || got.lines != want.lines || got.control_characters != want.control_characters ||
            got.invalid_utf8 != want.invalid_utf8 || got.continuation_lines != want.continuation_lines ||
            got.longest_record != want.longest_record)
            return "log meter self-check failed at chunks of " + std::to_string(chunk) + " bytes: lines " +
                   std::to_string(got.lines) + ", control " + std::to_string(got.control_characters) + ", invalid " +
                   std::to_string(got.invalid_utf8) + ", continuations " + std::to_string(got.continuation_lines) +
                   ", longest " + std::to_string(got.longest_record);
    }
    return {};
}

LogTap::LogTap(int read_fd, const std::string& copy_path) : last_write_(std::chrono::steady_clock::now()) {
    // If the open fails copy_fd_ is negative, and the reader goes on without a copy.
    if (!copy_path.empty()) copy_fd_ = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Room for a burst while the reader is off the processor, so that the
    // bridge's writes seldom wait for the bench.
    ::fcntl(read_fd, F_SETPIPE_SZ, 1 << 20);
    // Started last, when the other members are ready for it. The thread owns read_fd and closes
    // it.
    reader_ = std::thread([this, read_fd] { read_all(read_fd); });
}

LogTap::~LogTap() {
    // Returns only when the pipe has ended, that is, when every write end is closed. The writer
    // must therefore be gone, or about to go, before a LogTap is destroyed.
    reader_.join();
    if (copy_fd_ >= 0) ::close(copy_fd_);
}

void LogTap::read_all(int fd) {
    std::vector<char> buf(1 << 20);
    for (;;) {
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        // Written before the lock is taken, so that a slow disk does not hold up callers of
        // stats() or the waits.
        if (copy_fd_ >= 0) (void)!::write(copy_fd_, chunk.data(), chunk.size());
        std::lock_guard lock(mutex_);
        meter_.feed(chunk);
        // Cuts the last piece to fit: with 44 bytes of room left, a chunk of 100 adds its first
        // 44.
        if (held_.size() < HELD_BYTES) held_.append(chunk.substr(0, HELD_BYTES - held_.size()));
        last_write_ = std::chrono::steady_clock::now();
        changed_.notify_all();
    }
    ::close(fd);
    // Wakes the waiters at the end of the log, so that they need not sit out their timeouts.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

LogStats LogTap::stats() const {
    std::lock_guard lock(mutex_);
    return meter_.stats();
}

void LogTap::restart_longest_record() {
    std::lock_guard lock(mutex_);
    meter_.restart_longest_record();
}

std::optional<std::string> LogTap::wait_for_line(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        const auto at = held_.find(needle);
        if (at != std::string::npos) {
            const auto start = held_.rfind('\n', at);
            const auto from = start == std::string::npos ? 0 : start + 1;
            const auto end = held_.find('\n', at);
            if (end != std::string::npos) {
                found = held_.substr(from, end - from);
                return true;
            }
        }
        return ended_;
    });
    return found;
}

void LogTap::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::unique_lock lock(mutex_);
    while (!ended_) {
        const auto now = std::chrono::steady_clock::now();
        // Quiet is counted from the last write, even one before this call, so a log already silent
        // for long enough returns at once. A write during the wait moves last_write_, and the loop
        // works out a new wake-up time: with a quiet of 200 ms, a write at 1100 ms moves it to
        // 1300.
        if (now >= deadline || now - last_write_ >= quiet) return;
        changed_.wait_until(lock, std::min(deadline, last_write_ + quiet));
    }
}

std::string LogTap::head(std::size_t at_most) const {
    std::lock_guard lock(mutex_);
    return held_.substr(0, at_most);
}

}  // namespace hostile
