#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

// A failure as the user sees it. `message` is printed after "error: " by the top of each
// program; a signaling refusal also carries its context text and the HTTP status.
struct Error {
  struct HttpStatus {
    std::string context;
    std::uint16_t status;
  };

  std::string message;
  std::optional<HttpStatus> http;

  static Error http_status(std::string context, std::uint16_t status) {
    std::string message = context + " status=" + std::to_string(status);
    return Error{std::move(message), HttpStatus{std::move(context), status}};
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), std::nullopt});
}
