#pragma once
// JSON texts for the page and the logs.
#include <string>

namespace talvorn {

// `value` as compact JSON text. Invalid UTF-8 in its strings becomes U+FFFD instead of throwing, so
// text from outside (a window title, a system message) never makes an answer fail.
template <class Json>
std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace talvorn
