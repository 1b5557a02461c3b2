/*
 * Compares dotted version texts number by number and checks that a server's version text is only
 * digits and dots. verNewer splits both texts on dots and compares them one component at a time.
 * The shorter text is padded with zeros, and each component is read by component(), which never
 * fails.
 */
#include "update/version.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"

namespace talvorn {
namespace {

// Reads an optional sign and then digits; an empty text, a lone sign or any non-digit gives 0. The
// value is built up as a negative number: "12" goes 0, -1, -12 and is negated to 12, while "-12"
// is returned as it is.
std::int64_t component(const std::string& c) {
  size_t i = 0;
  bool negative = false;
  if (i < c.size() && (c[i] == '+' || c[i] == '-')) negative = c[i++] == '-';
  if (i == c.size()) return 0;
  std::int64_t v = 0;
  bool saturated = false;
  for (; i < c.size(); ++i) {
    if (c[i] < '0' || c[i] > '9') return 0;
    const int d = c[i] - '0';
    // Accumulated negatively, so the most negative value fits too.
    if (!saturated && v < (std::numeric_limits<std::int64_t>::min() + d) / 10) saturated = true;
    if (!saturated) v = v * 10 - d;
  }
  if (saturated)
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  if (!negative)
    return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -v;
  return v;
}

}  // namespace

bool verNewer(const std::string& a, const std::string& b) {
  const std::vector<std::string> x = splitAll(a, '.'), y = splitAll(b, '.');
  for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
    const std::int64_t p = i < x.size() ? component(x[i]) : 0, q = i < y.size() ? component(y[i]) : 0;
    if (p != q) return p > q;
  }
  // Every component is equal, as for 1.0 against 1, so neither text is newer.
  return false;
}

bool plainVersion(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (const std::string& c : splitAll(v, '.')) {
    if (c.empty()) return false;
    for (char ch : c)
      if (ch < '0' || ch > '9') return false;
  }
  return true;
}

}  // namespace talvorn
