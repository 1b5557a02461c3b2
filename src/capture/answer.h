#pragma once
// The capture features answer the page with JSON texts; a failure is {"err": why}.
#include <nlohmann/json.hpp>
#include <string>

#include "base/jsontext.h"
#include "base/text.h"

namespace talvorn {

inline std::string errAnswer(const std::string& why) {
  return jsonText(nlohmann::ordered_json{{"err", validUTF8(why)}});
}

}  // namespace talvorn
