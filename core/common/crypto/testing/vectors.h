// Helpers for the crypto tests: locating the published test vectors, hex, JSON files and
// running an oracle program (b3sum) without a shell.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kh::crypto::testing {

// The folder of published vectors kept in the source tree (tests/vectors/), whose path the build
// compiles in, so the tests find it from any working directory. Fails the current test when it
// is missing.
std::filesystem::path VectorsDir();

std::string ReadFile(const std::filesystem::path& path);
// Parses a JSON file under VectorsDir().
boost::json::value LoadJson(std::string_view relative_path);

std::vector<uint8_t> Hex(std::string_view hex);
std::string ToHex(std::span<const uint8_t> bytes);
// Hex field `key` of a JSON object ("" when absent).
std::vector<uint8_t> HexField(const boost::json::object& o, std::string_view key);

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct ProgramOutput {
  int exit_status = -1;  // -1 when the program could not be started or was killed
  std::string out;
};
// Runs argv[0] (looked up in PATH) with the arguments, `input` on its standard input; collects
// standard output.
ProgramOutput RunProgram(const std::vector<std::string>& argv, std::span<const uint8_t> input = {});

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  explicit TempFile(std::span<const uint8_t> contents);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_, path_;
};

}  // namespace kh::crypto::testing
