// Record formatters of the logger: the coloured console line, the plain text line of files and
// the JSON line. Each formatter is made from the configuration once and then only read.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/logging/value.h"

namespace yub::addon::logging {

// The engine's levels, most severe first; the tool never writes fatal records.
enum class EngineLevel { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

std::string_view EngineLevelName(EngineLevel level);  // "panic" ... "trace"

struct Record {
  EngineLevel level = EngineLevel::kInfo;
  std::string message;
  const Fields* fields = nullptr;
  std::chrono::system_clock::time_point time;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual errors::Result<std::string> Format(const Record& record) const = 0;
};

// The console form: a coloured level, the message and the fields (key in colour, value as
// LogValue quotes it). Control characters of the message and the keys are shown escaped.
std::unique_ptr<Formatter> NewConsoleFormatter(bool timestamps);

// The text with its control characters (C0 but line feed and tab, DEL, C1) written as escapes
// ("\r", "\x1b", "\u009b"), so that a text from outside cannot move the cursor, clear the
// screen or set the window's title; everything else is kept as it is.
std::string EscapeControls(std::string_view text);
std::unique_ptr<Formatter> NewPlainFormatter(bool timestamps);
std::unique_ptr<Formatter> NewJsonFormatter(bool timestamps);


}  // namespace yub::addon::logging
