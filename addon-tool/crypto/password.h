// Random passwords made to a policy of four character classes (lower-case and upper-case
// letters, digits, symbols). The required characters of every class come first, in a random mix
// of classes, then characters of classes still under their limits up to the password's length.
// Next only reads the settings, so one factory may serve several threads.
#pragma once

#include <string>

#include "addon-tool/crypto/result.h"

namespace yub::addon::crypto {

// The 30 ASCII punctuation characters other than the double quote and the backslash.
inline constexpr std::string_view kDefaultSymbols = "!#$%&'()*+,-./:;<=>?@[]^_`{|}~";

// A limit counts every character of its class, the required ones included: negative means no
// limit, 0 nothing beyond the required ones, positive the most characters of that class (the
// required ones are placed even when they exceed it).
struct PasswordFactory {
  int MinLowerLetters = 0;
  int MaxLowerLetters = 0;
  int MinUpperLetters = 0;
  int MaxUpperLetters = 0;
  int MinDigits = 0;
  int MaxDigits = 0;
  int MinSymbols = 0;
  int MaxSymbols = 0;
  std::string Symbols;  // the symbol characters (UTF-8; each character counts once); may be empty
  int MinLength = 0;
  int MaxLength = 0;  // 0 or less: no maximum

  // One new password. Fails only when the class limits cannot fill the minimum length (or the
  // random source fails); a maximum beyond what the limits allow is lowered to it.
  Result<std::string> Next() const;
};

// Each class required once with no limit, the default symbols, 8 to 20 characters.
PasswordFactory NewPasswordFactory();

}  // namespace yub::addon::crypto
