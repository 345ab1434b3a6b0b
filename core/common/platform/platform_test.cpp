#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/platform/env.h"
#include "core/common/platform/filesystem.h"

namespace kh::platform {
namespace {

TEST(Env, UsableCpusFollowTheAffinityMask) {
  // A thread pinned to one CPU (as under "taskset -c 0") may use one, whatever the machine has.
  unsigned pinned = 0;
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    pinned = UsableCpus();
  });
  t.join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(UsableCpus(), 1u);
}

TEST(Env, TwoNameRule) {
  unsetenv("kh.test.flag");
  unsetenv("KH_TEST_FLAG");
  EnvFlag f{"kh.test.flag"};
  EXPECT_EQ(f.GetValue("def"), "def");
  setenv("KH_TEST_FLAG", "upper", 1);
  EXPECT_EQ(f.GetValue("def"), "upper");
  setenv("kh.test.flag", "", 1);  // set to empty still wins
  EXPECT_EQ(f.GetValue("def"), "");
  unsetenv("kh.test.flag");
  setenv("KH_TEST_FLAG", "-42", 1);
  EXPECT_EQ(f.GetValueAsInt(7), -42);
  setenv("KH_TEST_FLAG", "99999999999", 1);  // does not fit 32 bits: unset
  EXPECT_EQ(f.GetValueAsInt(7), 7);
  setenv("KH_TEST_FLAG", "12x", 1);
  EXPECT_EQ(f.GetValueAsInt(7), 7);
  unsetenv("KH_TEST_FLAG");
  EXPECT_EQ(NormalizeEnvName(" vela.tun.fd "), "VELA_TUN_FD");
}

// An instance's own settings come before the process environment, by both names, on the threads
// that installed them and nowhere else; scopes nest and restore.
TEST(Env, ScopedEnvironmentOverlaysTheProcessEnvironment) {
  setenv("KH_TEST_OVERLAY", "process", 1);
  EnvFlag f{"kh.test.overlay"};
  auto own = std::make_shared<Environment>();
  own->values["kh.test.overlay"] = "instance";
  auto upper = std::make_shared<Environment>();
  upper->values["KH_TEST_OVERLAY"] = "second name";
  {
    ScopedEnvironment scope(own);
    EXPECT_EQ(f.GetValue("def"), "instance");
    EXPECT_EQ(EnvFlag("kh.test.absent").GetValue("def"), "def");  // not in the overlay: the environment's
    std::string elsewhere;
    std::thread([&] { elsewhere = f.GetValue("def"); }).join();
    EXPECT_EQ(elsewhere, "process");
    {
      ScopedEnvironment inner(upper);
      EXPECT_EQ(f.GetValue("def"), "second name");
    }
    EXPECT_EQ(f.GetValue("def"), "instance");
    EXPECT_EQ(CurrentEnvironment(), own);
  }
  EXPECT_EQ(CurrentEnvironment(), nullptr);
  EXPECT_EQ(f.GetValue("def"), "process");
  unsetenv("KH_TEST_OVERLAY");
}

class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kh-asset-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "sub");
    std::ofstream(dir_ / "geoip.dat") << "data";
    std::ofstream(dir_ / "sub" / "x.dat") << "x";
    setenv("vela.location.asset", dir_.c_str(), 1);
    setenv("vela.location.cert", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("vela.location.asset");
    unsetenv("vela.location.cert");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(AssetTest, LookupStaysInside) {
  EXPECT_EQ(*ReadAsset("geoip.dat"), "data");
  EXPECT_EQ(*ReadAsset("sub/../sub/x.dat"), "x");
  for (const char* bad : {"../etc/passwd", "/etc/passwd", "", ".", "sub/../..", "a/../../b"}) {
    auto r = OpenAsset(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "asset path must stay in asset directory") << bad;
  }
  EXPECT_EQ(OpenAsset("sub").error().message(), "asset is not a regular file");
  EXPECT_FALSE(OpenAsset("missing.dat").ok());
}

TEST_F(AssetTest, CertRelativeOrAbsolute) {
  EXPECT_EQ(*ReadCert("geoip.dat"), "data");
  EXPECT_EQ(*ReadCert((dir_ / "sub" / "x.dat").string()), "x");
  EXPECT_FALSE(ReadCert("nope.pem").ok());
}

TEST_F(AssetTest, DownloadsWriteOnlyIntoTheAssetDirectory) {
  // A file outside the asset directory that hostile names try to reach.
  auto outside = std::filesystem::temp_directory_path() / ("kh-asset-outside-" + std::to_string(getpid()));
  std::ofstream(outside) << "keep";
  for (std::string bad : {"../" + outside.filename().string(), outside.string(), std::string("sub/x.dat"), std::string(".."),
                          std::string("."), std::string("")}) {
    auto r = WriteAsset(bad, "evil");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().String(), "common/platform/filesystem: asset name \"" + bad + "\" must be a plain file name");
  }
  // A link planted at the name is replaced, not written through.
  std::filesystem::create_symlink(outside, dir_ / "geosite.dat");
  ASSERT_TRUE(WriteAsset("geosite.dat", "fresh").ok());
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "geosite.dat"));
  EXPECT_EQ(*ReadAsset("geosite.dat"), "fresh");
  EXPECT_EQ(*ReadFile(outside.string()), "keep");
  // An existing asset is replaced whole; no temporary file stays behind.
  ASSERT_TRUE(WriteAsset("geoip.dat", "new").ok());
  EXPECT_EQ(*ReadAsset("geoip.dat"), "new");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 3u);  // geoip.dat, geosite.dat, sub
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace kh::platform
