/*
 * Tests a file-backed store that keeps one token with an expiry per receiver address, as one JSON
 * file per address in a folder the store creates with owner-only modes. A fixture makes a fresh
 * temporary folder for each test under TMPDIR or /tmp and removes it afterwards. Helpers read
 * files, list sorted names and take permission bits. The tests drive save, load and forget through
 * path and directory, and watch the folder with inotify to see that each save goes through a
 * dot-named temporary file and a rename. Separate tests cover the free functions that parse the
 * stored record, classify pairing failures, add an expiry with saturation and choose the default
 * folder from the environment.
 */
#include "sender/src/trust_store.hpp"

#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fd.hpp"

namespace fs = std::filesystem;
using platform::SocketAddress;
using trust_store::TrustStore;

namespace {

// Parses an address literal the tests depend on. A parse failure is recorded as a test failure and
// yields a default address, so the test can keep running.
SocketAddress address(const char* text) {
  auto parsed = SocketAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SocketAddress{});
}

// Reads the file as raw bytes, with no newline translation, so exact content including the
// trailing newline can be compared.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes through a temporary stream, which is flushed and closed at the end of the statement,
// before the caller goes on.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Uses lstat so that a symbolic link reports its own mode. Masking keeps only the permission,
// setuid, setgid and sticky bits, so 0100600 for a regular file becomes 0600.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Sorted so that comparisons do not depend on the order of directory iteration.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class TrustStoreTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in the buffer itself, so the string becomes the created folder's
  // path. An empty TMPDIR is treated like an unset one.
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trust-store-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  // Removes the whole tree, including any folders, links, fifos or sockets a test left behind.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  const SocketAddress receiver_ = address("192.168.1.20:443");
};

TEST_F(TrustStoreTest, SaveCreatesOwnerOnlyFoldersAndWritesTheExactFile) {
  // The umask is cleared so that the 0600 and 0700 modes checked below must come from the store
  // itself and not from the process mask.
  const mode_t previous = ::umask(0);
  const TrustStore store(root_ / "a" / "b" / "trust");
  const auto saved = store.save(receiver_, "to\"k\\en\n\x01 é", 1700000000);
  ::umask(previous);
  ASSERT_TRUE(saved) << saved.error().message;

  // Each missing folder on the way is created, not just the last one.
  const fs::path file = root_ / "a" / "b" / "trust" / "192.168.1.20_443.json";
  EXPECT_EQ(store.path(receiver_), file);
  EXPECT_EQ(read_file(file),
            "{\"token\":\"to\\\"k\\\\en\\n\\u0001 é\",\"expires_at_unix\":1700000000}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(root_ / "a"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(root_ / "a" / "b" / "trust"), 0700u);
  // Only the final file is present, so no temporary file was left over.
  EXPECT_EQ(names_in(store.directory()), std::vector<std::string>{"192.168.1.20_443.json"});

  // One second before the expiry the token is still live.
  const auto loaded = store.load(receiver_, 1699999999);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, std::optional<std::string>("to\"k\\en\n\x01 é"));
}

// Each bracket and colon in the address text becomes an underscore, so [fe80::1]:443 gives
// _fe80__1__443. A zero scope is dropped while %3 stays, and every name lands directly in the
// store's folder.
TEST_F(TrustStoreTest, FileNamesComeFromTheAddressAndStayInTheFolder) {
  const TrustStore store(root_);
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20:443", "192.168.1.20_443.json"},
      {"[fe80::1]:443", "_fe80__1__443.json"},
      {"[fe80::1%3]:443", "_fe80__1%3__443.json"},
      {"[fe80::1%0]:443", "_fe80__1__443.json"},
      {"[::ffff:10.0.0.1]:8443", "___ffff_10.0.0.1__8443.json"},
      {"0.0.0.0:0", "0.0.0.0_0.json"},
  };
  for (const auto& [text, name] : cases) {
    const auto file = store.path(address(text));
    EXPECT_EQ(file.filename(), name) << text;
    EXPECT_EQ(file.parent_path(), root_) << text;
  }
}

// Expiry is exclusive: a token saved with expiry 1000 loads at 999 but not at 1000.
TEST_F(TrustStoreTest, ATokenIsUsedUntilTheSecondItExpires) {
  const TrustStore store(root_);
  ASSERT_TRUE(store.save(receiver_, "secret", 1000));
  const std::pair<std::uint64_t, bool> cases[] = {{0, true}, {999, true}, {1000, false},
                                                  {1001, false}};
  for (const auto& [now, live] : cases) {
    const auto loaded = store.load(receiver_, now);
    ASSERT_TRUE(loaded) << now;
    // An expired token loads as a success with no value, not as an error.
    EXPECT_EQ(loaded->has_value(), live) << now;
  }
  // An expired file stays in place.
  EXPECT_TRUE(fs::exists(store.path(receiver_)));
}

// A missing folder or file loads as no token, and forgetting an absent entry succeeds.
TEST_F(TrustStoreTest, SaveReplacesForgetRemovesAndMissingIsNoToken) {
  const TrustStore store(root_ / "new");
  auto loaded = store.load(receiver_, 0);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(store.forget(receiver_));

  ASSERT_TRUE(store.save(receiver_, "first", 10));
  ASSERT_TRUE(store.save(receiver_, "second", 20));
  // The second save replaces the whole file, with nothing left of the first.
  EXPECT_EQ(read_file(store.path(receiver_)), "{\"token\":\"second\",\"expires_at_unix\":20}\n");

  ASSERT_TRUE(store.forget(receiver_));
  EXPECT_FALSE(fs::exists(store.path(receiver_)));
  loaded = store.load(receiver_, 0);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

// What happens to names in a folder, as "event name" lines in order; a repeated line once.
class FolderWatch {
 public:
  // Non-blocking, so that events() drains what is queued and stops when read returns no data
  // instead of waiting.
  explicit FolderWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(),
                                  IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
              0);
  }
  // Walks the packed, variable-length records. Each is a fixed header followed by len bytes of
  // name, so the cursor advances by both. Records without a name, which concern the watched folder
  // itself, are skipped. One event may carry several bits and then gives one line per bit in table
  // order. A line equal to the one before it is dropped, so repeated modify events from one write
  // collapse into one.
  std::vector<std::string> events() {
    static constexpr std::pair<std::uint32_t, const char*> names[] = {
        {IN_CREATE, "create"},          {IN_OPEN, "open"},
        {IN_MODIFY, "modify"},          {IN_CLOSE_WRITE, "close_write"},
        {IN_MOVED_FROM, "moved_from"},  {IN_MOVED_TO, "moved_to"},
        {IN_DELETE, "delete"}};
    std::vector<std::string> lines;
    // Aligned for inotify_event so that the records can be read in place.
    alignas(inotify_event) char buffer[16384];
    ssize_t got = 0;
    while ((got = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->len == 0) continue;
        for (const auto& [mask, name] : names) {
          const std::string line = std::string(name) + " " + event->name;
          if ((event->mask & mask) != 0 && (lines.empty() || lines.back() != line)) {
            lines.push_back(line);
          }
        }
      }
    }
    return lines;
  }

 private:
  platform::UniqueFd fd_;
};

// A reader of the trust file must only ever see a whole file: each save writes a dot-named
// temporary file and renames it over the final name, which is never opened for writing.
TEST_F(TrustStoreTest, SaveWritesATemporaryFileAndRenamesIt) {
  // The first save happens before watching, so the folder already exists and the recorded events
  // concern only files.
  const TrustStore store(root_);
  ASSERT_TRUE(store.save(receiver_, "first", 10));
  FolderWatch watch(root_);
  ASSERT_TRUE(store.save(receiver_, "second", 20));
  ASSERT_TRUE(store.save(receiver_, "third", 30));
  const auto events = watch.events();

  // Temporary names take the form dot, process id, dot, counter, dot, final file name, then .tmp.
  const std::string prefix = "." + std::to_string(::getpid()) + ".";
  const std::string suffix = ".192.168.1.20_443.tmp";
  // Two saves of six events each: create, open, modify, close_write and moved_from of the
  // temporary file, then moved_to of the final name.
  ASSERT_EQ(events.size(), 12u) << testing::PrintToString(events);
  std::vector<std::uint64_t> counters;
  for (std::size_t save = 0; save < 2; ++save) {
    const auto& created = events[save * 6];
    ASSERT_TRUE(created.starts_with("create " + prefix) && created.ends_with(suffix)) << created;
    // Drops the leading "create ", seven characters, leaving the temporary file name.
    const std::string temporary = created.substr(7);
    // stoull reads the counter's digits after the prefix and stops at the next dot.
    counters.push_back(std::stoull(temporary.substr(prefix.size())));
    const std::vector<std::string> expected{
        "create " + temporary,      "open " + temporary,       "modify " + temporary,
        "close_write " + temporary, "moved_from " + temporary, "moved_to 192.168.1.20_443.json"};
    EXPECT_EQ(std::vector<std::string>(events.begin() + save * 6, events.begin() + save * 6 + 6),
              expected);
  }
  // The counter rises by one per save within the process, so two saves never reuse a temporary
  // name.
  EXPECT_EQ(counters[1], counters[0] + 1);
  EXPECT_EQ(read_file(store.path(receiver_)), "{\"token\":\"third\",\"expires_at_unix\":30}\n");
}

TEST_F(TrustStoreTest, AFailedRenameLeavesNoTemporaryFile) {
  const TrustStore store(root_);
  // A non-empty folder under the trust file's name cannot be replaced by a rename.
  fs::create_directories(store.path(receiver_) / "inside");
  const auto saved = store.save(receiver_, "secret", 10);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
  // Only the blocking folder remains: the temporary file was removed after the rename failed.
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"192.168.1.20_443.json"});
}

// A regular file on the folder path makes folder creation fail, and the error carries the system
// text for EEXIST.
TEST_F(TrustStoreTest, SaveFailsWhenTheFolderCannotBeCreated) {
  write_file(root_ / "file", "x");
  const TrustStore store(root_ / "file" / "trust");
  const auto saved = store.save(receiver_, "secret", 10);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, std::system_category().message(EEXIST));
}

// Each case puts a non-regular entry at the trust file's path. Loading must refuse it with one
// fixed message, and a fifo must not make the open hang. Even a link to a valid file is refused.
TEST_F(TrustStoreTest, EntriesThatAreNotRegularFilesAreRefusedWithoutBlocking) {
  const TrustStore store(root_);
  write_file(root_ / "real.json", "{\"token\":\"t\",\"expires_at_unix\":99}");
  const fs::path file = store.path(receiver_);

  const std::pair<const char*, std::function<void()>> cases[] = {
      {"folder", [&] { fs::create_directory(file); }},
      {"link to a file", [&] { fs::create_symlink(root_ / "real.json", file); }},
      {"dangling link", [&] { fs::create_symlink(root_ / "missing.json", file); }},
      {"link to a folder", [&] { fs::create_directory_symlink(root_, file); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un where{};
         where.sun_family = AF_UNIX;
         // A Unix socket path must fit in sun_path together with its terminating zero, which comes
         // from the value-initialised struct.
         ASSERT_LT(file.native().size(), sizeof where.sun_path);
         std::copy(file.native().begin(), file.native().end(), where.sun_path);
         // Binding creates the socket entry in the folder, and it stays there after the descriptor
         // is closed, until fs::remove deletes it.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
         ::close(fd);
       }},
  };
  for (const auto& [name, make] : cases) {
    make();
    const auto loaded = store.load(receiver_, 0);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().message, "trust entry is not a regular file") << name;
    fs::remove(file);
  }
}

// A record without expires_at_unix is reported as an error, not as no token.
TEST_F(TrustStoreTest, UnreadableContentIsAnInvalidEntry) {
  const TrustStore store(root_);
  write_file(store.path(receiver_), "{\"token\":\"t\"}");
  const auto loaded = store.load(receiver_, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "invalid trust entry");
}

// The parser accepts an object with exactly one token string and one expires_at_unix unsigned
// integer, in any order. Surrounding whitespace is allowed, and so are extra keys holding any JSON
// value. A two-element array with the token first is also accepted. It refuses duplicate keys,
// wrong types, negatives, fractions, exponents, values above 2^64−1, trailing text, a byte order
// mark and invalid UTF-8.
TEST(TrustFileReading, AcceptsTheRecordInItsAllowedForms) {
  using trust_store::StoredTrust;
  const std::pair<const char*, std::optional<StoredTrust>> cases[] = {
      {R"({"token":"t","expires_at_unix":5})", StoredTrust{"t", 5}},
      {" {\"expires_at_unix\":5, \"token\":\"t\"}\r\n\t ", StoredTrust{"t", 5}},
      {R"({"token":"t","expires_at_unix":5,"note":{"x":[1,2]},"other":null})", StoredTrust{"t", 5}},
      {R"(["t",18446744073709551615])", StoredTrust{"t", 18446744073709551615u}},
      {R"({"token":"\u00e9\n","expires_at_unix":0})", StoredTrust{"é\n", 0}},
      {R"({"token":"t"})", std::nullopt},
      {R"({"expires_at_unix":5})", std::nullopt},
      {R"({"token":"t","expires_at_unix":5,"token":"u"})", std::nullopt},
      {R"({"token":"t","expires_at_unix":5,"expires_at_unix":5})", std::nullopt},
      {R"({"token":5,"expires_at_unix":5})", std::nullopt},
      {R"({"token":"t","expires_at_unix":"5"})", std::nullopt},
      {R"({"token":"t","expires_at_unix":-1})", std::nullopt},
      {R"({"token":"t","expires_at_unix":5.0})", std::nullopt},
      {R"({"token":"t","expires_at_unix":1e3})", std::nullopt},
      {R"({"token":"t","expires_at_unix":18446744073709551616})", std::nullopt},
      {R"({"token":"t","expires_at_unix":5} x)", std::nullopt},
      {R"({"token":"t","expires_at_unix":5}{})", std::nullopt},
      {R"(["t"])", std::nullopt},
      {R"(["t",5,6])", std::nullopt},
      {R"([5,"t"])", std::nullopt},
      {"\xEF\xBB\xBF{\"token\":\"t\",\"expires_at_unix\":5}", std::nullopt},
      {"{\"token\":\"\xff\",\"expires_at_unix\":5}", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(trust_store::parse_stored_trust(text), expected) << text;
  }
}

// Eight threads save fifty times each. Sharing a temporary name could make a rename fail or leave
// a stray file, so the test expects no failures, a single file, and a whole token from one of the
// threads.
TEST_F(TrustStoreTest, ConcurrentSavesNeverCollide) {
  const TrustStore store(root_);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (!store.save(receiver_, "token-" + std::to_string(t), 100 + t)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"192.168.1.20_443.json"});
  const auto loaded = store.load(receiver_, 0);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE(loaded->value().starts_with("token-"));
}

// Only an HTTP status of 403 or 404 makes the failure final. Other statuses, and errors without a
// status, count as temporary; even a message that reads status=403 does, so the status field
// decides and not the text.
TEST(TrustFailureClassification, OnlyForbiddenAndNotFoundRefuseTheToken) {
  const std::pair<Error, bool> cases[] = {
      {Error::http_status("trust pair", 403), false},
      {Error::http_status("trust pair", 404), false},
      {Error::http_status("trust pair", 401), true},
      {Error::http_status("trust pair", 500), true},
      {Error{"connection refused", std::nullopt}, true},
      {Error{"status=403", std::nullopt}, true},
  };
  for (const auto& [error, temporary] : cases) {
    EXPECT_EQ(trust_store::classify_trust_failure(error), temporary) << error.message;
  }
}

// expiry_after adds seconds to a start and clamps at UINT64_MAX instead of wrapping round to a
// small time.
TEST(TrustExpiry, AddsAndSaturates) {
  EXPECT_EQ(trust_store::expiry_after(1000, 60), 1060u);
  EXPECT_EQ(trust_store::expiry_after(1000, UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(trust_store::expiry_after(UINT64_MAX - 1, 1), UINT64_MAX);
}

// Saves LOCALAPPDATA, XDG_DATA_HOME and HOME, clears them before each test and restores them
// afterwards. This lets the cases set the environment freely without leaking into other tests.
class DefaultDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : names_) {
      const char* value = std::getenv(name);
      saved_.emplace_back(value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(names_); ++i) {
      if (saved_[i]) {
        ::setenv(names_[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(names_[i]);
      }
    }
  }

  static constexpr const char* names_[] = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// LOCALAPPDATA wins whenever it is set, and an empty value gives a relative path. XDG_DATA_HOME is
// used only when it is non-empty and absolute; otherwise the folder is HOME plus .local/share.
// Without a non-empty HOME the result is an error whose message names LOCALAPPDATA.
TEST_F(DefaultDirectoryTest, FollowsTheEnvironmentInOrder) {
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: the error
  };
  const Case cases[] = {
      {"/l", "/x", "/h", "/l/MyVornel/trust"},
      {"", "/x", "/h", "MyVornel/trust"},
      {nullptr, "/x", "/h", "/x/MyVornel/trust"},
      {nullptr, "relative", "/h", "/h/.local/share/MyVornel/trust"},
      {nullptr, "", "/h", "/h/.local/share/MyVornel/trust"},
      {nullptr, nullptr, "/h", "/h/.local/share/MyVornel/trust"},
      {nullptr, nullptr, "", nullptr},
      {nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> values[] = {
        {"LOCALAPPDATA", c.local}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
    for (const auto& [name, value] : values) {
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const auto directory = TrustStore::default_directory();
    if (c.expected) {
      ASSERT_TRUE(directory) << c.expected;
      EXPECT_EQ(directory->native(), c.expected);
    } else {
      ASSERT_FALSE(directory);
      EXPECT_EQ(directory.error().message, "LOCALAPPDATA is not set");
    }
  }
}

}  // namespace
