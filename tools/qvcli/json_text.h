// Writing the JSON that `inbox --json` and `status --json` print.
#pragma once

#include <string>
#include <string_view>

namespace qvcli {

// text as a JSON string, quotes included. Valid UTF-8 passes as it is; a byte
// that is not part of one is read as Latin-1 (\u00XX), so the output is
// always valid JSON.
std::string json_string(std::string_view text);

}  // namespace qvcli
