#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The source listing the helper prints for "--list-sources": what the browser extension may
// offer to share.
namespace window_share {

struct SourceDisplay {
  std::uint64_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct SourceWindow {
  std::uint64_t id = 0;
  std::string app;
  std::string title;
  std::optional<std::string> thumbnail;
};

// {"displays":[...],"windows":[...]}, compact, keys of every object in ascending byte order,
// both sequences in their given order, no trailing newline.
std::string sources_json(std::span<const SourceDisplay> displays,
                         std::span<const SourceWindow> windows);

// The friendly name without surrounding Unicode white space, or "Écran <position + 1>" when
// there is no name or nothing is left of it.
std::string display_label(std::optional<std::string_view> friendly_name, std::uint64_t position);

}  // namespace window_share
