/*
 * Writes the schema and the document to a temporary folder, runs a Python script over both and
 * returns the first line it prints.
 */
#include "testing/json_schema_check.h"

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace yub::testsupport {
namespace {

// A bad schema still exits with 0, so its complaint reaches the caller as a result; another exit
// code means the script itself broke.
constexpr const char* kValidate = R"py(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
try:
    jsonschema.Draft7Validator.check_schema(schema)
except jsonschema.SchemaError as e:
    print("bad schema: " + e.message)
    sys.exit(0)
errors = sorted(e.message for e in jsonschema.Draft7Validator(schema).iter_errors(json.load(open(sys.argv[2]))))
print(errors[0] if errors else "valid")
)py";

}  // namespace

std::string Draft7Check(const nlohmann::json& schema, const nlohmann::json& doc) {
  TempDir dir("schema-check");
  WriteFile(dir / "schema.json", schema.dump());
  WriteFile(dir / "doc.json", doc.dump());
  RunResult r = RunProgram({"/usr/bin/python3", "-c", kValidate, dir / "schema.json", dir / "doc.json"});
  if (r.exit_code != 0) return "validator failed: " + r.err;
  return r.out.substr(0, r.out.find('\n'));
}

}  // namespace yub::testsupport
