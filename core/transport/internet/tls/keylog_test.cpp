/*
 * Checks against a temporary log directory that key log paths are confined to it: configured paths
 * keep only their file name, files get mode 0600, and a symbolic link in the directory is refused.
 */
#include "core/transport/internet/tls/keylog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kh::tls {
namespace {

namespace fs = std::filesystem;

TEST(KeyLog, ConfiguredPathsLandInTheLogDirectory) {
  // mkdtemp fills in the X characters in place, so this must be a writable array.
  char root[] = "/tmp/kh-keylog-XXXXXX";
  ASSERT_NE(::mkdtemp(root), nullptr);
  const fs::path logs = fs::path(root) / "logs";
  ::setenv("vela.location.log", logs.c_str(), 1);
  const std::string etc = "/etc/kh-keylog-" + std::to_string(::getpid());
  // One absolute path elsewhere, one that climbs with "..", and one already in the log directory.
  for (const std::string& configured : {etc, std::string("../../keys.log"), (logs / "own.log").string()}) {
    auto resolved = ResolveKeyLogPath(configured);
    ASSERT_TRUE(resolved.ok()) << configured;
    EXPECT_EQ(*resolved, (logs / fs::path(configured).filename()).string());
    auto k = KeyLog::Open(configured);
    ASSERT_TRUE(k.ok()) << k.error().String();
    (*k)->WriteLine("CLIENT_RANDOM 00 11");
    struct stat st {};
    ASSERT_EQ(::stat(resolved->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(etc));
  ::unlink(etc.c_str());  // in case confinement failed as root
  // Nothing but the log directory was created under the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // A link planted in the log directory is never followed.
  fs::create_symlink(fs::path(root) / "target", logs / "planted.log");
  // Only the file name counts, so this resolves to the link made above.
  auto planted = KeyLog::Open("/var/tmp/planted.log");
  ASSERT_FALSE(planted.ok());
  EXPECT_EQ(planted.error().String(), "transport/internet/tls: failed to open " + (logs / "planted.log").string() +
                                          " as master key log > common/platform: " + (logs / "planted.log").string() +
                                          " is a symbolic link");
  // Opening through the link with creation would have made this file.
  EXPECT_FALSE(fs::exists(fs::path(root) / "target"));
  ::unsetenv("vela.location.log");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kh::tls
