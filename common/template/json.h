// Template data from JSON documents.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/template/value.h"

namespace yub::common::tmpl {

// Objects become maps, arrays lists; whole numbers stay integers (or floats when too large).
Value FromJson(const nlohmann::json& j);

}  // namespace yub::common::tmpl
