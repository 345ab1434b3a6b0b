// The four C entry points of libVela.so. Each takes its argument as a NUL-terminated text (or a
// number), never keeps it, and returns an envelope in memory from malloc that the caller frees.
// Nothing escapes as an exception: the core reports failures as values, and anything else (memory
// exhausted) becomes a failure envelope as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "core/core/version.h"
#include "libvela/envelope.h"
#include "libvela/exports.h"
#include "libvela/ping.h"
#include "libvela/sharelink.h"

namespace kh::vela {

namespace {

constexpr int64_t kMaxFreePorts = 64;

Result<std::string> Argument(const char* arg) {
  if (!arg) return Error::New("libvela", "no argument");
  size_t n = ::strnlen(arg, kMaxArgument + 1);
  return DecodeBase64(std::string_view(arg, n));
}

std::string Convert(const char* arg) {
  auto text = Argument(arg);
  if (!text) return FailureEnvelope(text.error().String());
  auto doc = ConvertShareLinks(*text);
  if (!doc) return FailureEnvelope(doc.error().String());
  return SuccessEnvelope(std::move(*doc));
}

std::string RunPing(const char* arg) {
  auto text = Argument(arg);
  if (!text) return FailureEnvelope(text.error().String());
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return FailureEnvelope("libvela: ping request is not JSON: " + ec.message());
  auto request = ParsePingRequest(v);
  if (!request) return FailureEnvelope(request.error().String());
  auto ms = Ping(*request);
  if (!ms) return OutcomeEnvelope(-1, ms.error().String());
  return SuccessEnvelope(*ms);
}

// `count` distinct free TCP ports of 127.0.0.1: each bound at once, all held until the last is
// found, so that the kernel does not hand out one port twice.
std::string FreePorts(int64_t count) {
  if (count < 1 || count > kMaxFreePorts)
    return FailureEnvelope("libvela: the count of free ports must be from 1 to " + std::to_string(kMaxFreePorts));
  std::vector<int> fds;
  boost::json::array ports;
  std::string error;
  for (int64_t i = 0; i < count && error.empty(); ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = std::string("libvela: socket: ") + std::strerror(errno);
      break;
    }
    fds.push_back(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      error = std::string("libvela: no free local port: ") + std::strerror(errno);
      break;
    }
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) ::close(fd);
  if (!error.empty()) return FailureEnvelope(error);
  boost::json::object o;
  o["ports"] = std::move(ports);
  return SuccessEnvelope(std::move(o));
}

template <typename F>
char* Guarded(F f) {
  try {
    return ToMallocString(f());
  } catch (const std::exception& e) {
    return ToMallocString(FailureEnvelope(std::string("libvela: ") + e.what()));
  } catch (...) {
    return ToMallocString(FailureEnvelope("libvela: internal failure"));
  }
}

}  // namespace

}  // namespace kh::vela

extern "C" {

KH_VELA_EXPORT char* CGoConvertShareLinksToVelaJson(char* base64Text) {
  return kh::vela::Guarded([&] { return kh::vela::Convert(base64Text); });
}

KH_VELA_EXPORT char* CGoPing(char* base64Request) {
  return kh::vela::Guarded([&] { return kh::vela::RunPing(base64Request); });
}

KH_VELA_EXPORT char* CGoGetFreePorts(long long count) {
  return kh::vela::Guarded([&] { return kh::vela::FreePorts(count); });
}

KH_VELA_EXPORT char* CGoVelaVersion(void) {
  return kh::vela::Guarded([] { return kh::vela::SuccessEnvelope(boost::json::string(kh::core::Version())); });
}

}  // extern "C"
