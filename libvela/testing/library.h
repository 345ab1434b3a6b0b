// libVela.so as its users see it: opened with dlopen, called through dlsym, envelopes decoded.
// Shared by the library's tests.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace kh::vela::test {

std::string Base64(std::string_view bytes);

// The decoded envelope of one call.
struct Envelope {
  bool success = false;
  boost::json::value data;
  std::string error;
  std::string raw;  // the decoded JSON text
};

class Library {
 public:
  // Opens `path` (KH_VELA_LIBRARY when empty); ok() tells whether that worked.
  explicit Library(const std::string& path = {});
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool ok() const { return handle_ && convert_ && ping_ && ports_ && version_; }
  const std::string& error() const { return error_; }

  Envelope Convert(std::string_view links) const;
  Envelope Ping(const boost::json::value& request) const;
  Envelope Ping(std::string_view rawArgument) const;  // the argument as given, not encoded
  Envelope FreePorts(long long count) const;
  Envelope Version() const;

 private:
  using Unary = char* (*)(char*);
  Envelope Call(Unary f, std::string_view argument) const;
  static Envelope Decode(char* result);

  void* handle_ = nullptr;
  Unary convert_ = nullptr;
  Unary ping_ = nullptr;
  char* (*ports_)(long long) = nullptr;
  char* (*version_)() = nullptr;
  std::string error_;
};

// A core document for a latency probe: a SOCKS inbound on 127.0.0.1:`socksPort` and the given
// outbounds (a JSON array text), with `extra` members added to the top level (JSON text of
// members, e.g. "\"dns\": {...}", or empty).
std::string ProbeDocument(int socksPort, std::string_view outbounds, std::string_view extra = {});

}  // namespace kh::vela::test
