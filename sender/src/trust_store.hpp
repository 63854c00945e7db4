#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_address.hpp"
#include "src/error.hpp"

namespace trust_store {

// The content of one trust file.
struct StoredTrust {
  std::string token;
  // The first Unix second at which the token is no longer used.
  std::uint64_t expires_at_unix = 0;

  bool operator==(const StoredTrust&) const = default;
};

// Reads a trust file's bytes: an object with "token" and "expires_at_unix" (any order, other
// members ignored, no member twice) or the array [token, expiry]. Nothing when unreadable.
std::optional<StoredTrust> parse_stored_trust(std::string_view bytes);

// The file content as written: compact JSON, "token" first, then a line feed. Nothing when the
// token is not valid UTF-8, since JSON cannot carry it.
std::optional<std::string> format_stored_trust(const StoredTrust& trust);

// The receiver's address as it appears in file names: its text form with every ':', '[' and
// ']' turned into '_' (192.168.1.20_443, _fe80__1__443).
std::string address_key(const platform::SocketAddress& receiver);

// `now` plus `seconds`, saturating at the largest value: the expiry of a freshly issued token.
std::uint64_t expiry_after(std::uint64_t now_unix, std::uint64_t seconds);

// A folder of trust files, one per receiver address. Holds no lock: several processes may share
// the folder, since every file is replaced as a whole by a rename.
class TrustStore {
 public:
  explicit TrustStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The per-user trust folder: "MyVornel/trust" under the local application-data folder.
  static Result<std::filesystem::path> default_directory();

  const std::filesystem::path& directory() const { return directory_; }

  // The trust file of `receiver`; always directly inside the folder.
  std::filesystem::path path(const platform::SocketAddress& receiver) const;

  // The stored token when there is one that has not expired at `now_unix`.
  Result<std::optional<std::string>> load(const platform::SocketAddress& receiver,
                                          std::uint64_t now_unix) const;

  // Replaces the receiver's trust file; creates the folder (owner-only) when missing.
  Result<void> save(const platform::SocketAddress& receiver, std::string_view token,
                    std::uint64_t expires_at_unix) const;

  // Removes the receiver's trust file; a missing file is no failure.
  Result<void> forget(const platform::SocketAddress& receiver) const;

 private:
  std::filesystem::path directory_;
};

// Whether a failure of pairing by trust is temporary (keep the token) rather than a refusal of
// the token (forget it): false exactly for an HTTP status of 403 or 404.
bool classify_trust_failure(const Error& error);

}  // namespace trust_store
