/*
 * Serialises the source listing into a single string by hand, writing each object's keys in the
 * fixed order that keeps them sorted, and builds the fallback label for a display. Every text
 * value passes through append_string, which repairs UTF-8 and then escapes it for JSON; numbers
 * are written as plain decimal with no quoting.
 */
#include "src/sources_json.hpp"

#include <cstddef>

#include "src/unicode_text.hpp"

namespace window_share {
namespace {

void append_string(std::string& out, std::string_view raw) {
  // Names and titles come from other programs; invalid UTF-8 would make the whole listing
  // unreadable, so such bytes become U+FFFD first.
  const std::string text = unicode_text::to_valid_utf8(raw);
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        // The cast keeps bytes at 0x80 and above from reading as negative chars, so UTF-8
        // continuation and lead bytes pass through unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
}

void append_number(std::string& out, std::uint64_t value) { out.append(std::to_string(value)); }

}  // namespace

std::string sources_json(std::span<const SourceDisplay> displays,
                         std::span<const SourceWindow> windows) {
  std::string out = "{\"displays\":[";
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const SourceDisplay& display = displays[i];
    // A comma goes before every element but the first, so empty spans give
    // {"displays":[],"windows":[]}.
    if (i > 0) out.push_back(',');
    out.append("{\"height\":");
    append_number(out, display.height);
    out.append(",\"id\":");
    append_number(out, display.id);
    out.append(",\"name\":");
    append_string(out, display.name);
    out.append(",\"width\":");
    append_number(out, display.width);
    out.push_back('}');
  }
  out.append("],\"windows\":[");
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const SourceWindow& window = windows[i];
    if (i > 0) out.push_back(',');
    out.append("{\"app\":");
    append_string(out, window.app);
    out.append(",\"id\":");
    append_number(out, window.id);
    out.append(",\"thumbnail\":");
    // An absent thumbnail is written as the JSON literal null rather than an empty string.
    if (window.thumbnail) {
      append_string(out, *window.thumbnail);
    } else {
      out.append("null");
    }
    out.append(",\"title\":");
    append_string(out, window.title);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

// A name made only of white space, or an empty name, falls through to the numbered label.
std::string display_label(std::optional<std::string_view> friendly_name, std::uint64_t position) {
  if (friendly_name) {
    const std::string_view trimmed = unicode_text::trim_white_space(*friendly_name);
    // The trimmed name is returned as it is, without the UTF-8 repair that append_string applies.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // Position plus one, which can be one past the largest 64-bit value.
  unsigned __int128 number = static_cast<unsigned __int128>(position) + 1;
  // Digits are built by prepending the last decimal digit each round; position 0 gives "1", and
  // the largest 64-bit position gives 18446744073709551616.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(number % 10)));
    number /= 10;
  } while (number != 0);
  return "\xC3\x89" "cran " + digits;
}

}  // namespace window_share
