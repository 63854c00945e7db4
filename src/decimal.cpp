#include "src/decimal.hpp"

#include <limits>

namespace decimal {
namespace {

// Digits are taken left to right and the first fault found wins, so "42949672x96" is an
// invalid digit while "4294967296x" is already too large.
template <class T>
Result<T> parse(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) {
      return fail("number too large to fit in target type");
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace

Result<std::uint32_t> parse_u32(std::string_view text) { return parse<std::uint32_t>(text); }
Result<std::uint64_t> parse_u64(std::string_view text) { return parse<std::uint64_t>(text); }

}  // namespace decimal
