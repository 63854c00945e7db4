/*
 * Checks that platform::temporary_directory uses TMPDIR when it is set and not empty, and /tmp
 * otherwise. Environment changes the variable for the test and restores it in its destructor.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/temporary_directory.hpp"

namespace {

// Sets or clears environment variables for one test and puts them back afterwards.
class Environment {
 public:
  ~Environment() {
    // Walks saved_ front to back, setting each name to its recorded value, or unsetting it when it
    // had none.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // Records the value from before this call, nullopt when the name was unset; a name set twice
    // gets two entries.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(TemporaryDirectory, TmpdirWhenSetAndNotEmptyElseTmp) {
  Environment environment;
  environment.set("TMPDIR", "/var/scratch");
  EXPECT_EQ(platform::temporary_directory(), "/var/scratch");
  // An empty TMPDIR counts as unset, so /tmp is used.
  environment.set("TMPDIR", "");
  EXPECT_EQ(platform::temporary_directory(), "/tmp");
  environment.set("TMPDIR", std::nullopt);
  EXPECT_EQ(platform::temporary_directory(), "/tmp");
}
