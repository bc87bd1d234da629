// The one-line text of an error for the user: the texts of the tool's own errors as their plain
// form has them, with an answer of Pellory that the tool did not expect given as what was asked
// and Pellory's own message (the "message" of its error document), and an answer that could not
// be read given as what was asked and why, instead of the answer's whole body. The plain form
// (errors::Error::Plain) keeps the bodies; the debug log has them too.
#pragma once

#include <string>

#include "addon-tool/errors/errors.h"
#include "addon-tool/plr/request.h"

namespace yub::addon::plr {

// An answer whose status the request did not accept: its text is the answer's body, or
// "%s request to '%s' returned unexpected status: %s" when the body is empty.
errors::Error NewStatusError(const std::string& method, const std::string& url, const Response& answer);
// An answer whose body did not decode: the decoder's error, read as the answer to the request.
errors::Error NewDecodeError(const std::string& method, const std::string& url, const Response& answer,
                             errors::Error decoding);

// An error whose one-line text for the user is readable, while its plain and detailed forms (the
// debug log) are detail's: for a cause whose own text is a library's jargon.
errors::Error NewReadable(std::string readable, const errors::Error& detail);

// A document that did not parse: "<doing>: <cause>" for the user, the cause in short ("not valid
// JSON at line 3, column 7"), while the plain and detailed forms (the debug log) keep the parser's
// own words. doing says what was read, and from which file.
errors::Error NewDocumentError(std::string doing, const errors::Error& parse);

// The error's text with each such answer in its short form, on one line.
std::string ReadableError(const errors::Error& err);

// A request that failed without an answer after some of it had gone out (a lost reply): a
// creating request may have taken effect, and the object is to be looked up before another one
// is asked for.
bool AnswerLost(const errors::Error& err);
// The status of the answer that the request did not accept (NewStatusError), or 0.
int RefusedStatus(const errors::Error& err);
// 408, 429, 500, 502, 503 and 504: a passing fault (a request that may be asked again), and one
// that a proxy or a busy node may give after forwarding the request.
bool PassingFaultStatus(int status);
// A lost reply, or an answer of 408, 429, 500, 502, 503 or 504: Pellory may have carried the
// request out all the same (a proxy or a busy node answers so after forwarding it), so the
// object a creating request asked for may exist.
bool MayHaveTakenEffect(const errors::Error& err);

}  // namespace yub::addon::plr
