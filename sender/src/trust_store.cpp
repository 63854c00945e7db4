/*
 * Keeps one small JSON file per receiver address in a folder, holding a pairing token and the Unix
 * second it expires. save formats the entry, creates the folder path with owner-only rights,
 * writes a uniquely named temporary file in the same folder, syncs it and renames it over the
 * receiver's file. load checks that the entry is a regular file, both by name and on the open
 * descriptor, before reading and parsing it. Every failing system call becomes an Error carrying
 * the system's text for errno, and the only state shared between calls is the counter that keeps
 * temporary names apart.
 */
#include "sender/src/trust_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/app_data.hpp"

namespace trust_store {

namespace {

using nlohmann::json;

// Joined with the process id in temporary names, so that concurrent saves in one process or in
// several get distinct names.
std::atomic<std::uint64_t> save_counter{0};

constexpr const char* not_regular = "trust entry is not a regular file";

std::unexpected<Error> os_error(int code) {
  return fail(std::system_category().message(code));
}

// Owns a descriptor and closes it on destruction unless close() has already run; a negative value
// means none is held.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that the caller sees the outcome.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Accepts only a non-negative integer: 5 passes, while 5.0, "5" and -1 give nothing.
std::optional<std::uint64_t> unsigned_value(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // "-0" is an integer that fits.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

// Creates each prefix of the path in turn, for a/b/c first a, then a/b, then a/b/c. A prefix that
// already exists as a directory is accepted and keeps its rights; one that exists as anything else
// fails.
Result<void> create_folders(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const auto& part : directory) {
    partial /= part;
    if (part.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // The umask may have taken more away than the group and others' bits.
      if (::chmod(partial.c_str(), 0700) != 0) return os_error(errno);
      continue;
    }
    const int code = errno;
    struct stat status {};
    if (code == EEXIST && ::stat(partial.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      continue;
    }
    return os_error(code);
  }
  return {};
}

// Loops because write may take fewer bytes than asked; an interrupted call is retried.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) return content;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

Result<void> write_temporary(const std::filesystem::path& temporary, std::string_view content) {
  // O_EXCL makes the open fail if the name already exists and O_NOFOLLOW refuses a symbolic link,
  // so the bytes only ever go into a new file.
  Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error(errno);
  if (::fchmod(file.get(), 0600) != 0) return os_error(errno);
  if (auto written = write_all(file.get(), content); !written) return written;
  // The data reaches the disk before the rename can make the final name point at it.
  if (::fsync(file.get()) != 0) return os_error(errno);
  if (file.close() != 0) return os_error(errno);
  return {};
}

}  // namespace

std::optional<StoredTrust> parse_stored_trust(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; a trust file never has one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // Names of the outermost object's members seen so far; a second insert of one name marks the
  // document as repeated, so {"token":"a","token":"b","expires_at_unix":5} is refused.
  std::set<std::string> members;
  bool repeated = false;
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event,
                                               json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !members.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // Without exceptions, a syntax error yields a discarded value instead of throwing.
  const json document = json::parse(bytes.begin(), bytes.end(), callback, false);
  if (document.is_discarded() || repeated) return std::nullopt;

  const json* token = nullptr;
  const json* expiry = nullptr;
  if (document.is_object()) {
    const auto token_member = document.find("token");
    const auto expiry_member = document.find("expires_at_unix");
    if (token_member == document.end() || expiry_member == document.end()) return std::nullopt;
    token = &*token_member;
    expiry = &*expiry_member;
  } else if (document.is_array() && document.size() == 2) {
    token = &document[0];
    expiry = &document[1];
  } else {
    return std::nullopt;
  }
  if (!token->is_string()) return std::nullopt;
  const auto expires_at_unix = unsigned_value(*expiry);
  if (!expires_at_unix) return std::nullopt;
  return StoredTrust{token->get<std::string>(), *expires_at_unix};
}

std::optional<std::string> format_stored_trust(const StoredTrust& trust) {
  std::string token;
  try {
    // With strict UTF-8 checking, dump throws type_error on invalid bytes, which becomes nothing.
    token = json(trust.token).dump();
  } catch (const json::type_error&) {
    return std::nullopt;
  }
  return "{\"token\":" + token + ",\"expires_at_unix\":" + std::to_string(trust.expires_at_unix) +
         "}\n";
}

std::string address_key(const platform::SocketAddress& receiver) {
  std::string key = receiver.to_string();
  for (char& c : key) {
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '%' || c == '-';
    // Beyond the three separators, this also keeps any '/' or NUL out of a file name.
    if (!kept) c = '_';
  }
  return key;
}

std::uint64_t expiry_after(std::uint64_t now_unix, std::uint64_t seconds) {
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  // Comparing against the room left avoids wrapping: now 100 and seconds max-50 give max, where
  // plain addition would give 49.
  return seconds > largest - now_unix ? largest : now_unix + seconds;
}

Result<std::filesystem::path> TrustStore::default_directory() {
  auto base = platform::local_app_data_directory();
  if (!base) return fail("LOCALAPPDATA is not set");
  return *base / "MyVornel/trust";
}

std::filesystem::path TrustStore::path(const platform::SocketAddress& receiver) const {
  return directory_ / (address_key(receiver) + ".json");
}

Result<std::optional<std::string>> TrustStore::load(const platform::SocketAddress& receiver,
                                                    std::uint64_t now_unix) const {
  const auto file_path = path(receiver);
  struct stat status {};
  // lstat does not follow a symbolic link, so a link in place of the file is refused as not
  // regular instead of being read.
  if (::lstat(file_path.c_str(), &status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return os_error(errno);
  }
  if (!S_ISREG(status.st_mode)) return fail(not_regular);

  // Checked again on the open file: the name may have been replaced since. Non-blocking, so that
  // a FIFO slipped in meanwhile cannot hold the open up.
  Fd file(::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    // ELOOP is what O_NOFOLLOW gives for a link; both codes are reported as the entry not being a
    // regular file.
    if (errno == ELOOP || errno == ENXIO) return fail(not_regular);
    return os_error(errno);
  }
  if (::fstat(file.get(), &status) != 0) return os_error(errno);
  if (!S_ISREG(status.st_mode)) return fail(not_regular);

  auto content = read_all(file.get());
  if (!content) return std::unexpected(std::move(content.error()));
  auto trust = parse_stored_trust(*content);
  if (!trust) return fail("invalid trust entry");
  // The token is used only while now is before the expiry: expiry 1000 returns it at now 999 and
  // gives nothing at now 1000.
  if (trust->expires_at_unix > now_unix) return std::move(trust->token);
  return std::nullopt;
}

Result<void> TrustStore::save(const platform::SocketAddress& receiver, std::string_view token,
                              std::uint64_t expires_at_unix) const {
  // Formatted first, so an unusable token fails before the folder or any file is touched.
  const auto content = format_stored_trust(StoredTrust{std::string(token), expires_at_unix});
  if (!content) return fail("invalid trust token");
  if (auto created = create_folders(directory_); !created) return created;

  const auto final_path = path(receiver);
  const std::uint64_t count = save_counter.fetch_add(1, std::memory_order_relaxed);
  // Kept in the same folder so the rename stays within one file system; the leading dot and the
  // .tmp ending keep it apart from the <key>.json names, e.g. .4711.0.192.168.1.20_443.tmp.
  const auto temporary = directory_ / ("." + std::to_string(::getpid()) + "." +
                                       std::to_string(count) + "." + address_key(receiver) + ".tmp");

  auto saved = write_temporary(temporary, *content);
  // rename replaces an existing entry in one step, so a reader sees either the old file or the new
  // one.
  if (saved && ::rename(temporary.c_str(), final_path.c_str()) != 0) saved = os_error(errno);
  if (!saved) ::unlink(temporary.c_str());
  return saved;
}

Result<void> TrustStore::forget(const platform::SocketAddress& receiver) const {
  if (::unlink(path(receiver).c_str()) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

bool classify_trust_failure(const Error& error) {
  // Non-HTTP failures and every other status count as temporary: a 500 keeps the token, a 404 does
  // not.
  return !(error.http && (error.http->status == 403 || error.http->status == 404));
}

}  // namespace trust_store
