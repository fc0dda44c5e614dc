// SPDX-License-Identifier: MIT
// The service's log: one line per event on standard error, with the syslog priority in front
// ("<3>") when journald reads the stream, so that it is filed at its level; and the request log,
// one line per request on standard output in logfmt (key=value), when switched on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zv::shortlink {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Lines above level (less urgent) are dropped; Info unless set.
void SetLogLevel(LogLevel level);
bool LogEnabled(LogLevel level);

void Log(LogLevel level, std::string_view message);

// Logs at most one line a second; lines held back meanwhile are counted into the next one.
class ThrottledLog {
public:
    explicit ThrottledLog(LogLevel level) : level_(level) {}
    void Write(std::string_view message);

private:
    LogLevel level_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
    std::uint64_t held_ = 0;
};

// text as a logfmt value: quoted, with quote, backslash, control bytes and bytes 0x80 and above
// escaped, so that a line is one line of ASCII whatever a client sent.
std::string LogValue(std::string_view text);

// One line of the request log: when, who, what, the status and how long it took.
std::string AccessLine(std::chrono::system_clock::time_point when, std::string_view client, std::string_view method,
                       std::string_view target, unsigned status, std::int64_t micros);

// Writes a whole line to standard output in one write.
void WriteOut(std::string_view line);

}  // namespace zv::shortlink
