/*
 * Drives the shared library through its C exports for the tests. The constructor opens it and
 * looks up the exports; each public call then encodes its argument where needed, calls through a
 * function pointer and hands the returned buffer to Decode, which frees it and turns it into an
 * Envelope. Failures to open, call or decode end up in the envelope's error text, so tests have
 * one place to look.
 */
#include "libvela/testing/library.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace kh::vela::test {

// Four characters per started group of three bytes, so 4 bytes give 8. EVP_EncodeBlock also writes
// a closing NUL, which falls on the string's own terminator and is not counted in n.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// Malformed text gives an empty string, which Decode then reports as not being a JSON object.
std::string Unbase64(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as zero bytes: "TWE=" returns 3, and taking off one "=" leaves
  // the 2 real bytes.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

Library::Library(const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    const char* env = std::getenv("KH_VELA_LIBRARY");
    p = env ? env : "";
  }
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a later call.
  handle_ = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    error_ = ::dlerror();
    return;
  }
  convert_ = reinterpret_cast<Unary>(::dlsym(handle_, "CGoConvertShareLinksToVelaJson"));
  ping_ = reinterpret_cast<Unary>(::dlsym(handle_, "CGoPing"));
  ports_ = reinterpret_cast<char* (*)(long long)>(::dlsym(handle_, "CGoGetFreePorts"));
  version_ = reinterpret_cast<char* (*)()>(::dlsym(handle_, "CGoVelaVersion"));
  // The handle stays open when an export is missing; the destructor closes it.
  if (!ok()) error_ = "an export is missing";
}

Library::~Library() {
  if (handle_) ::dlclose(handle_);
}

// Takes ownership of the buffer, which must come from malloc; the text is copied out before the
// free.
Envelope Library::Decode(char* result) {
  Envelope e;
  if (!result) {
    e.error = "null result";
    return e;
  }
  e.raw = Unbase64(result);
  std::free(result);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(e.raw, ec);
  if (ec || !v.is_object()) {
    e.error = "envelope is not a JSON object: " + e.raw;
    return e;
  }
  const auto& o = v.get_object();
  // A member that is missing or of the wrong type keeps its default, so a malformed envelope reads
  // as a failure.
  if (const auto* s = o.if_contains("success"); s && s->is_bool()) e.success = s->get_bool();
  if (const auto* d = o.if_contains("data")) e.data = *d;
  if (const auto* er = o.if_contains("error"); er && er->is_string()) e.error = std::string(er->get_string());
  return e;
}

Envelope Library::Call(Unary f, std::string_view argument) const {
  // Checked before the pointer is used, since f is null when its export was not found.
  if (!ok()) return Envelope{false, nullptr, "library not open: " + error_, ""};
  // The argument buffer comes from malloc and is freed after the call, as the client does.
  char* arg = static_cast<char*>(std::malloc(argument.size() + 1));
  std::memcpy(arg, argument.data(), argument.size());
  arg[argument.size()] = '\0';
  char* result = f(arg);
  std::free(arg);
  return Decode(result);
}

Envelope Library::Convert(std::string_view links) const { return Call(convert_, Base64(links)); }

Envelope Library::Ping(const boost::json::value& request) const {
  return Call(ping_, Base64(boost::json::serialize(request)));
}

// Skips the Base64 step so that a test can send a malformed argument.
Envelope Library::Ping(std::string_view rawArgument) const { return Call(ping_, rawArgument); }

Envelope Library::FreePorts(long long count) const {
  if (!ok()) return Envelope{false, nullptr, "library not open: " + error_, ""};
  return Decode(ports_(count));
}

Envelope Library::Version() const {
  if (!ok()) return Envelope{false, nullptr, "library not open: " + error_, ""};
  return Decode(version_());
}

// The pieces are pasted in as text and not parsed, so a mistake in them shows up only when the
// document is loaded.
std::string ProbeDocument(int socksPort, std::string_view outbounds, std::string_view extra) {
  std::string doc = R"({"log": {"loglevel": "warning"},
    "inbounds": [{"listen": "127.0.0.1", "port": )" + std::to_string(socksPort) +
                    R"(, "protocol": "socks", "settings": {"udp": true}}],
    "outbounds": )" + std::string(outbounds);
  if (!extra.empty()) doc += ",\n" + std::string(extra);
  return doc + "}";
}

}  // namespace kh::vela::test
