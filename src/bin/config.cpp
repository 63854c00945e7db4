/*
 * Turns the helper's command-line arguments into a Config or into the source-listing request.
 * read_options reads each option and its value in order, a later repeat overwriting an earlier
 * one. check then validates the combination, stores the tab's content size in the shared controls
 * and rounds the output size down to even numbers.
 */
#include "src/bin/config.hpp"

#include "src/decimal.hpp"

namespace app {
namespace {

constexpr std::string_view unsupported_source =
    "Windows helper supports --source screen, or --source window with --window-title or "
    "--window-id";

Result<void> check(Config& config, std::string_view source, std::optional<std::uint32_t> content_width,
                   std::optional<std::uint32_t> content_height) {
  // Width and height below 2 are refused because rounding down to even would leave 0.
  if (config.fps == 0 || config.bitrate == 0 || config.width < 2 || config.height < 2 ||
      config.duration.count() == 0) {
    return fail("dimensions, fps, bitrate and duration must be greater than zero");
  }
  if (source == "screen") {
    if (config.window_title || config.window_id) return fail(std::string(unsupported_source));
  } else if (source == "window") {
    // A window source needs exactly one of title and id.
    if (config.window_title.has_value() == config.window_id.has_value()) {
      return fail(std::string(unsupported_source));
    }
    if (config.window_title) {
      if (content_width.value_or(0) < 2 || content_height.value_or(0) < 2) {
        return fail("--source window requires --content-width and --content-height");
      }
      // Only a window chosen by title gets a content size, which the capture reads to crop the
      // tab.
      config.controls.content_size->store(pack_content_size(*content_width, *content_height));
    }
  } else {
    return fail(std::string(unsupported_source));
  }
  // Clearing the lowest bit rounds down to even: 1081 becomes 1080.
  config.width &= ~1u;
  config.height &= ~1u;
  return {};
}

}  // namespace

Result<std::variant<Config, ListSources>> read_options(std::span<const std::string_view> arguments,
                                                       SharedControls controls) {
  Config config;
  config.controls = std::move(controls);
  std::string source = "screen";
  std::optional<std::uint32_t> content_width;
  std::optional<std::uint32_t> content_height;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    // Returns at once, so options before it are not checked and later ones are not read.
    if (option == "--list-sources") return ListSources{};

    // Consumes the next argument as the value by advancing i; a missing value, or one the parser
    // refuses, fails with that error.
    const auto take = [&](auto& field, auto parse) -> Result<void> {
      if (i + 1 >= arguments.size()) return fail(std::string(option) + " requires a value");
      auto parsed = parse(arguments[++i]);
      if (!parsed) return std::unexpected(parsed.error());
      field = *parsed;
      return {};
    };
    const auto as_text = [](std::string_view value) -> Result<std::string> {
      return std::string(value);
    };

    Result<void> read;
    std::uint64_t seconds = 0;
    if (option == "--source") {
      read = take(source, as_text);
    } else if (option == "--window-title") {
      read = take(config.window_title, as_text);
    } else if (option == "--window-id") {
      read = take(config.window_id, decimal::parse_u64);
    } else if (option == "--content-width") {
      read = take(content_width, decimal::parse_u32);
    } else if (option == "--content-height") {
      read = take(content_height, decimal::parse_u32);
    } else if (option == "--width") {
      read = take(config.width, decimal::parse_u32);
    } else if (option == "--height") {
      read = take(config.height, decimal::parse_u32);
    } else if (option == "--fps") {
      read = take(config.fps, decimal::parse_u32);
    } else if (option == "--bitrate") {
      read = take(config.bitrate, decimal::parse_u32);
    } else if (option == "--duration") {
      // Read into a local first, so the duration changes only when parsing succeeds.
      read = take(seconds, decimal::parse_u64);
      if (read) config.duration = Seconds(seconds);
    } else if (option == "--display-id") {
      read = take(config.display_id, decimal::parse_u64);
    } else {
      return fail("unknown argument: " + std::string(option));
    }
    if (!read) return std::unexpected(read.error());
  }

  if (auto checked = check(config, source, content_width, content_height); !checked) {
    return std::unexpected(checked.error());
  }
  return config;
}

}  // namespace app
