// Paged collections of Pellory's newer API, for the fake's families: the filter language's
// subset and the page documents cut from a list of values.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "testing/https_fake.h"

namespace yub::testsupport {

// Whether value matches filter: conditions key==value joined by ";" (and) and "," (or, binding
// looser), grouped with parentheses where needed; "*" in a value matches any run of characters.
// A key is a dotted path into the value ("name", "id", "entity.spec.size"); a missing key never
// matches; values other than texts compare in their JSON text. An error for a filter it cannot
// read.
std::expected<bool, std::string> MatchesFilter(const nlohmann::json& value, const std::string& filter);

// The path segment right after base: "<id>" of "<base>/<id>/...".
std::string SegmentAfter(const std::string& path, const std::string& base);

// One page as the newer API answers it: the query's "filter" applied, sorted by "sortAsc" or
// "sortDesc" (a key path) when given, then cut by "page" (from 1, default 1) and "pageSize"
// (default 25, at most 128): {"resultTotal","pageCount","page","pageSize","associations",
// "values"}. A bad page, page size or filter answers 400 with Pellory's error document.
FakeReply PageReply(const FakeRequest& req, const std::vector<nlohmann::json>& values);

}  // namespace yub::testsupport
