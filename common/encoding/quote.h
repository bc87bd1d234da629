// Double-quoted string literals, in the two forms the peers of this system read: Go's "%q"
// (error and log texts) and a JSON string (documents). Both are pure functions of the bytes.
#pragma once

#include <string>
#include <string_view>

namespace yub::common::encoding {

// Go's "%q": \a \b \f \n \r \t \v \\ \" by name, other control bytes and DEL as \xNN; valid
// UTF-8 kept, except the invisible code points (C1 controls, non-ASCII spaces, format
// characters) as \uNNNN; every byte of invalid UTF-8 as \xNN.
std::string GoQuote(std::string_view text);

// A JSON string as Go's encoder writes it: \" \\ \n \r \t by name, other control bytes as
// \u00NN, "<", ">" and "&" as \u003c, \u003e, \u0026, U+2028 and U+2029 escaped, every byte of
// invalid UTF-8 replaced by \ufffd.
std::string JsonQuote(std::string_view text);

// A value in a "key=value" log line: bare when empty or made only of ASCII letters, digits and
// "-._/@^+", otherwise GoQuote.
std::string LogValue(std::string_view text);

}  // namespace yub::common::encoding
