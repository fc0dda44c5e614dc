// SPDX-License-Identifier: MIT
#include "shortlink/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace zv::shortlink {
namespace {

bool ToJournal()
{
    // Read once, on the first call; a JOURNAL_STREAM set or cleared later has no effect. Only its
    // presence is tested, not its value.
    static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
    return journal;
}

void WriteAll(int fd, std::string_view text)
{
    // write may take fewer bytes than asked, so the rest is sent by further calls. A call that
    // returns 0 or -1 ends the loop, and the remaining bytes are dropped.
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Relaxed ordering suffices: the level is a lone integer and guards no other data.
std::atomic<int> logLevel{static_cast<int>(LogLevel::Info)};

}  // namespace

void SetLogLevel(LogLevel level) { logLevel.store(static_cast<int>(level), std::memory_order_relaxed); }

// Smaller numbers are more urgent. With the default Info (6), Error (3) through Info pass and
// Debug (7) is dropped.
bool LogEnabled(LogLevel level) { return static_cast<int>(level) <= logLevel.load(std::memory_order_relaxed); }

void Log(LogLevel level, std::string_view message)
{
    if (!LogEnabled(level)) return;
    std::string line;
    line.reserve(message.size() + 24);
    if (ToJournal()) {
        // The level's number becomes the priority prefix, "<6>" for Info. Each level is one digit,
        // 3 to 7.
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    }
    line += "zorvane-shortlink: ";
    line += message;
    line += '\n';
    // The whole line is built first and handed to a single WriteAll call.
    WriteAll(STDERR_FILENO, line);
}

void ThrottledLog::Write(std::string_view message)
{
    std::uint64_t held = 0;
    {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        // A default last_ means nothing has been logged yet, so the first line always goes out.
        // The one-second window is measured from the last line written, not from the last line
        // held.
        if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < std::chrono::seconds(1)) {
            ++held_;
            return;
        }
        last_ = now;
        held = held_;
        // The count is taken and reset under the lock; logging happens after the lock is released.
        // With calls at 0.0, 0.3, 0.6 and 1.2 s, the first is logged, two are held, and the fourth
        // is logged with "(and 2 more like it)".
        held_ = 0;
    }
    if (held == 0) {
        Log(level_, message);
    } else {
        Log(level_, std::string(message) + " (and " + std::to_string(held) + " more like it)");
    }
}

std::string LogValue(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // Quote and backslash get a backslash. Other bytes below 0x20, or at 0x7f and above,
        // become \xNN, so a tab is "\x09" and é is "\xc3\xa9".
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7f) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string AccessLine(std::chrono::system_clock::time_point when, std::string_view client, std::string_view method,
                       std::string_view target, unsigned status, std::int64_t micros)
{
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // Whole seconds go to gmtime_r, which fills the local utc rather than a shared buffer. The
    // remaining milliseconds are printed after the seconds as three digits, in UTC.
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    std::string line = "time=";
    line += stamp;
    line += " client=" + LogValue(client) + " method=" + LogValue(method) + " path=" + LogValue(target) +
        " status=" + std::to_string(status) + " us=" + std::to_string(micros) + "\n";
    return line;
}

// Goes through WriteAll, so a partial write is continued by further calls.
void WriteOut(std::string_view line) { WriteAll(STDOUT_FILENO, line); }

}  // namespace zv::shortlink
