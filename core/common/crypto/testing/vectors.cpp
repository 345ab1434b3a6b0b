/*
 * Feeds crypto tests with data from disk and from hex text, and runs an outside program over pipes
 * so that a test can look at its output. Loading goes from the vector folder through the file
 * reader to the JSON parser, and hex fields then become bytes. A problem found while loading or
 * decoding is recorded as a non-fatal test failure and the helper still returns, so the calling
 * test runs on.
 */
#include "core/common/crypto/testing/vectors.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>

namespace kh::crypto::testing {

namespace fs = std::filesystem;

fs::path VectorsDir() {
  const fs::path dir = KH_VECTORS_DIR;
  if (!fs::is_directory(dir)) ADD_FAILURE() << "published test vectors not found in " << dir;
  return dir;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

boost::json::value LoadJson(std::string_view relative_path) {
  const std::string text = ReadFile(VectorsDir() / relative_path);
  boost::system::error_code ec;
  // With an error code passed in, a syntax error sets ec and leaves v a null JSON value instead of
  // throwing.
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) ADD_FAILURE() << "bad JSON in " << relative_path << ": " << ec.message();
  return v;
}

std::vector<uint8_t> Hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd-length hex";
    return out;
  }
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      ADD_FAILURE() << "bad hex digit";
      return {};
    }
    // Each pair gives one byte, high digit first: "4F" has hi = 4 and lo = 15, so 4 << 4 | 15 = 79
    // = 0x4F.
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

std::vector<uint8_t> HexField(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return {};
  return Hex(v->as_string());
}

ProgramOutput RunProgram(const std::vector<std::string>& argv, std::span<const uint8_t> input) {
  ProgramOutput result;
  std::signal(SIGPIPE, SIG_IGN);  // a program that exits without reading its input is no crash
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0) return result;
  if (pipe(out_pipe) != 0) {
    close(in_pipe[0]), close(in_pipe[1]);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    // The child must drop its copy of in_pipe[1], or its standard input would never reach end of
    // file.
    close(in_pipe[0]), close(in_pipe[1]), close(out_pipe[0]), close(out_pipe[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails, so the caller sees exit status 127. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, the read loop below would never get 0.
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]), close(out_pipe[0]);
    return result;
  }
  // Inputs are small (a key); writing all of it before reading cannot fill both pipes.
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) off += std::size_t(n);
  }
  close(in_pipe[1]);
  char buf[4096];
  for (;;) {
    ssize_t n = read(out_pipe[0], buf, sizeof(buf));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.out.append(buf, std::size_t(n));
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TempFile::TempFile(std::span<const uint8_t> contents) {
  std::string tmpl = (fs::temp_directory_path() / "kh_crypto_XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself. On failure dir_ stays empty, which tells the
  // destructor that there is nothing to remove.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  path_ = dir_ / "input";
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
}

TempFile::~TempFile() {
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace kh::crypto::testing
