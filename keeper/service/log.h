// The keeper's process log: every line goes, whole, to the one log file in use.
// Any thread may log. Only start-up and the auto-start loop's day change switch the file.
#pragma once

#include <fmt/core.h>

#include <string>
#include <string_view>

namespace yub::keeper::service {

// Writes one line: local "YYYY/MM/DD HH:MM:SS file.cc:line: message" and a line feed when missing.
void LogLine(std::string_view source_file, int line, std::string_view message);

// Makes fd the destination of later lines and returns the previous one (-1 before the first
// call: lines then go to standard error). The log does not close either fd.
int SwitchLogOutput(int fd);

}  // namespace yub::keeper::service

// KLOG("Get {} : {}", name, type): format strings are literals, checked at compile time.
#define KLOG(...) \
  ::yub::keeper::service::LogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
