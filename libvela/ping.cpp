/*
 * Measures how long an HTTP request takes through a core instance started for that one
 * measurement. Ping reads the document, starts the instance and calls FetchThroughSocks, which
 * connects to the SOCKS5 proxy named in the request, has it reach the URL's host, adds TLS for
 * https and waits for the response headers. A single absolute deadline is handed down to each
 * socket step, so a slow step leaves less time for the next. ParsePingRequest checks the request
 * beforehand with the same URL parser that the fetch uses.
 */
#include "libvela/ping.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/common/platform/env.h"
#include "core/common/platform/filesystem.h"
#include "core/core/instance.h"
#include "core/main/register.h"

namespace kh::vela {

namespace {

constexpr std::string_view kComponent = "libvela";
constexpr size_t kMaxResponseHead = 64u << 10;

using Clock = std::chrono::steady_clock;

// The member `key` of `o`, matched without regard to case; null when absent or given twice.
const boost::json::value* Member(const boost::json::object& o, std::string_view key, bool* twice) {
  const boost::json::value* found = nullptr;
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(key[i]));
    if (!same) continue;
    // The flag is only ever set here, so callers start it at false. On a repeat the result still
    // points to the last match, so callers test the flag before they use the pointer. "configPath"
    // next to "CONFIGPATH" counts as a repeat.
    if (found) *twice = true;
    found = &kv.value();
  }
  return found;
}

Result<std::string> TextMember(const boost::json::object& o, std::string_view key, bool required) {
  bool twice = false;
  const boost::json::value* v = Member(o, key, &twice);
  if (twice) return Error::New(kComponent, "ping request: \"", key, "\" is given twice");
  // A JSON null counts as absent. An optional member then gives an empty text, the same as one
  // given as "".
  if (!v || v->is_null()) {
    if (required) return Error::New(kComponent, "ping request: \"", key, "\" is missing");
    return std::string();
  }
  if (!v->is_string()) return Error::New(kComponent, "ping request: \"", key, "\" must be a text");
  return std::string(v->get_string());
}

// A file descriptor closed on destruction.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Two owners of one descriptor would close it twice, and the second close could hit a descriptor
  // that another thread has just been given.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

Error Timeout(std::string_view what) { return Error::New(kComponent, "timed out ", what); }

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> Wait(int fd, short events, Clock::time_point deadline, std::string_view what) {
  // The time left is worked out anew on each pass, so a signal or a poll that ran out leads back
  // to the deadline check and never extends the wait.
  for (;;) {
    // The cast drops fractions, so less than one whole millisecond left already counts as timed
    // out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Timeout(what);
    pollfd p{fd, events, 0};
    // One poll lasts at most a minute, which also keeps the value within an int. With 90 seconds
    // left, the first pass waits 60000 ms and the next one the remaining 30000.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    // poll also returns for an error or a hang-up on the socket; the caller's next socket call
    // then reports it.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Error::New(kComponent, what, ": ", std::strerror(errno));
  }
}

// A plain or TLS connection over a non-blocking socket; every operation ends by the deadline.
class Conn {
 public:
  // The socket stays the caller's: destroying a Conn frees the TLS objects but does not close the
  // descriptor, which must stay open as long as the Conn is used.
  explicit Conn(int fd) : fd_(fd) {}

  // To be called once the SOCKS exchange is over. As soon as ssl_ is set, WriteAll and ReadSome go
  // through TLS, so a plain exchange is no longer possible on this connection.
  Result<void> StartTls(const std::string& host, Clock::time_point deadline) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Error::New(kComponent, "TLS: cannot create a context");
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // With peer verification on, a certificate that does not check out makes SSL_connect itself
    // fail, so no request is sent over such a connection.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1)
      return Error::New(kComponent, "TLS: cannot load the system's trusted certificates");
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Error::New(kComponent, "TLS: cannot create a session");
    // The ALPN list format puts a length byte before each name, here 8 for "http/1.1". Nothing
    // else is offered because the request is written as HTTP/1.1 text.
    static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(ssl_.get(), kAlpn, sizeof kAlpn);
    in6_addr a6{};
    in_addr a4{};
    bool literal = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    // An address is compared with the IP addresses in the certificate and sent without SNI, which
    // carries only DNS names. A name is used for both SNI and the certificate check.
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      SSL_set1_host(ssl_.get(), host.c_str());
    }
    SSL_set_fd(ssl_.get(), fd_);
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // could make a mere "try again" look like a failure.
      ERR_clear_error();
      int r = SSL_connect(ssl_.get());
      if (r == 1) return {};
      int e = SSL_get_error(ssl_.get(), r);
      if (IsWant(e)) {
        KH_TRY(AwaitSsl(e, deadline, "in the TLS handshake", ""));
      } else {
        // A refused certificate is reported by its own reason, which says more than the general
        // handshake error from the queue.
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK)
          return Error::New(kComponent, "TLS: certificate not accepted: ", X509_verify_cert_error_string(verify));
        char buf[256];
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        return Error::New(kComponent, "TLS handshake failed: ", buf);
      }
    }
  }

  Result<void> WriteAll(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
        if (r <= 0) {
          // After the wait the same pointer and length are passed again, as OpenSSL expects of a
          // repeated write; data moves on only after a successful one.
          KH_TRY(AwaitSsl(SSL_get_error(ssl_.get(), r), deadline, "sending", "TLS write failed"));
          continue;
        }
        n = r;
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which by default ends the whole process that loaded the library.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            KH_TRY(Wait(fd_, POLLOUT, deadline, "sending"));
            continue;
          }
          return Error::New(kComponent, "send: ", std::strerror(errno));
        }
      }
      // Either call may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Some bytes into `buf`; 0 at the end of the stream.
  Result<size_t> ReadSome(char* buf, size_t size, Clock::time_point deadline) {
    // Reading comes before waiting. With TLS, decrypted bytes may already lie inside the SSL
    // object, where poll on the socket cannot see them.
    for (;;) {
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_.get(), buf, static_cast<int>(size));
        if (r > 0) return static_cast<size_t>(r);
        int e = SSL_get_error(ssl_.get(), r);
        // Only an orderly TLS close counts as the end of the stream. A connection that just breaks
        // off goes to AwaitSsl and becomes an error.
        if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
        KH_TRY(AwaitSsl(e, deadline, "waiting for the answer", "TLS read failed (the connection ended without an answer)"));
        continue;
      }
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        KH_TRY(Wait(fd_, POLLIN, deadline, "waiting for the answer"));
        continue;
      }
      return Error::New(kComponent, "recv: ", std::strerror(errno));
    }
  }

  Result<void> ReadExactly(char* buf, size_t size, Clock::time_point deadline, std::string_view what) {
    size_t got = 0;
    while (got < size) {
      // Never asks for more than is still missing, so bytes after the SOCKS reply stay unread for
      // the TLS handshake or the HTTP answer.
      auto n = ReadSome(buf + got, size - got, deadline);
      if (!n) return n.error();
      if (*n == 0) return Error::New(kComponent, "the proxy closed the connection ", what);
      got += *n;
    }
    return {};
  }

 private:
  static bool IsWant(int sslError) { return sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE; }
  // Waits for what an SSL call that could not go on asked for; any other outcome is `failure`.
  Result<void> AwaitSsl(int sslError, Clock::time_point deadline, std::string_view what, std::string_view failure) {
    // The direction comes from the error and not from the call, since a TLS write may first need
    // to read and a read may need to write.
    if (sslError == SSL_ERROR_WANT_READ) return Wait(fd_, POLLIN, deadline, what);
    if (sslError == SSL_ERROR_WANT_WRITE) return Wait(fd_, POLLOUT, deadline, what);
    return Error::New(kComponent, failure);
  }

  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  int fd_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// On success the caller owns the returned socket, which is connected and still non-blocking; each
// failure after its creation closes it here.
Result<int> ConnectTo(const std::string& host, uint16_t port, Clock::time_point deadline) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    len = sizeof *s4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    len = sizeof *s6;
  } else {
    return Error::New(kComponent, "the proxy's host must be an IP address, not \"", host, "\"");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(kComponent, "socket: ", std::strerror(errno));
  // On a non-blocking socket EINPROGRESS is the usual result and means that the attempt is still
  // running.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Error::New(kComponent, "connect to the proxy: ", std::strerror(e));
  }
  if (auto r = Wait(fd, POLLOUT, deadline, "connecting to the proxy"); !r) {
    ::close(fd);
    return r.error();
  }
  // A writable socket only shows that the attempt is over; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t el = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) {
    ::close(fd);
    return Error::New(kComponent, "connect to the proxy: ", std::strerror(err));
  }
  return fd;
}

// The SOCKS5 CONNECT to host:port (the host sent as a name, so the proxy resolves it).
Result<void> SocksConnect(Conn& c, const std::string& host, uint16_t port, Clock::time_point deadline) {
  // SOCKS5 sends the name's length in a single byte, hence the limit of 255.
  if (host.empty() || host.size() > 255) return Error::New(kComponent, "the URL's host is empty or too long");
  // Version 5 and one offered method, 0 for no authentication. The length is given explicitly
  // because the literal contains a zero byte, where a plain C string would end.
  KH_TRY(c.WriteAll(std::string_view("\x05\x01\x00", 3), deadline));
  char hello[2];
  KH_TRY(c.ReadExactly(hello, 2, deadline, "in the SOCKS greeting"));
  if (hello[0] != 0x05 || hello[1] != 0x00)
    return Error::New(kComponent, "the proxy does not accept SOCKS5 without authentication");
  // Version 5, command CONNECT, a reserved zero and address type 3, a name. An IP address from the
  // URL is sent as text in this form too.
  std::string req("\x05\x01\x00\x03", 4);
  req.push_back(static_cast<char>(host.size()));
  req += host;
  // The port goes out high byte first: 443 becomes 0x01 0xBB.
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  KH_TRY(c.WriteAll(req, deadline));
  // Four fixed bytes and the first one of the address, which is enough to tell how much follows
  // for every address type.
  char head[5];
  KH_TRY(c.ReadExactly(head, 5, deadline, "in the SOCKS reply"));
  if (head[0] != 0x05) return Error::New(kComponent, "the proxy's reply is not SOCKS5");
  if (head[1] != 0x00)
    return Error::New(kComponent, "the proxy could not connect to ", host, ":", port, " (SOCKS reply ",
                      static_cast<int>(static_cast<uint8_t>(head[1])), ")");
  // The rest of the bound address: head[4] is its first byte (or a name's length).
  size_t rest = 0;
  // What is left of the address plus two port bytes: IPv4 has 4 - 1 + 2 = 5, IPv6 has 15 + 2 = 17,
  // and a name of 9 characters 9 + 2 = 11.
  switch (head[3]) {
    case 0x01: rest = 3 + 2; break;
    case 0x04: rest = 15 + 2; break;
    case 0x03: rest = static_cast<uint8_t>(head[4]) + 2; break;
    default: return Error::New(kComponent, "the proxy's reply has an unknown address type");
  }
  // Large enough for the longest case, 255 + 2 = 257 bytes. The bytes are not used, but must be
  // consumed, or they would be taken for the start of the TLS or HTTP answer.
  char skip[260];
  return c.ReadExactly(skip, rest, deadline, "in the SOCKS reply");
}

struct Target {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string hostHeader;
  std::string path;
};

Result<Target> ParseTarget(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Error::New(kComponent, "probe URL \"", url, "\" is not an absolute URL");
  Target t;
  std::string scheme(u->scheme());
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Error::New(kComponent, "probe URL must be http:// or https://, not \"", url, "\"");
  }
  t.host = u->host_address();
  if (t.host.empty()) return Error::New(kComponent, "probe URL \"", url, "\" has no host");
  // host_address gives the host with its percent-escapes decoded, so "%0D%0A" would otherwise put
  // a line break into the Host header.
  for (char ch : t.host) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return Error::New(kComponent, "probe URL host is malformed");
  }
  t.port = t.tls ? 443 : 80;
  if (u->has_port()) {
    // port_number also gives 0 when the port is empty or above 65535, so those URLs end here as
    // well.
    if (u->port_number() == 0) return Error::New(kComponent, "probe URL has port 0");
    t.port = u->port_number();
  }
  t.hostHeader = u->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  if (u->has_port()) t.hostHeader += ":" + std::to_string(t.port);
  // Path and query keep their percent-escapes, since they go into the request line as they are. A
  // fragment is left out.
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

// Whether `head` starts with an HTTP/1.x status line.
bool IsStatusLine(std::string_view head) {
  // The shortest match is like "HTTP/1.1 204": seven fixed characters, the minor version at index
  // 7, which is not checked, a blank at 8 and the digits at 9 to 11. Any three-digit status
  // passes, so an error answer from the server is measured too.
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ') return false;
  for (size_t i = 9; i < 12; ++i)
    if (head[i] < '0' || head[i] > '9') return false;
  return true;
}

// The remaining part of a member "timeout" in seconds, as a duration.
Result<std::chrono::milliseconds> TimeoutMember(const boost::json::object& o) {
  bool twice = false;
  const boost::json::value* v = Member(o, "timeout", &twice);
  if (twice) return Error::New(kComponent, "ping request: \"timeout\" is given twice");
  if (!v || v->is_null()) return std::chrono::milliseconds(kDefaultPingTimeoutSeconds * 1000);
  double s;
  if (v->is_int64()) {
    s = static_cast<double>(v->get_int64());
  } else if (v->is_uint64()) {
    s = static_cast<double>(v->get_uint64());
  } else if (v->is_double()) {
    s = v->get_double();
  } else {
    return Error::New(kComponent, "ping request: \"timeout\" must be a number of seconds");
  }
  // Written as a negation so that a NaN is refused too. The upper bound also keeps the conversion
  // to an integer below within range.
  if (!(s > 0) || s > kMaxPingTimeoutSeconds)
    return Error::New(kComponent, "ping request: \"timeout\" must be above 0 and at most ", kMaxPingTimeoutSeconds,
                      " seconds");
  // Rounded up so that a tiny value does not become a timeout of zero: 0.0004 seconds is 0.4 ms
  // and gives 1 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(s * 1000)));
}

}  // namespace

// Stops at the first member that fails, so the error names one problem even if the request has
// several.
Result<PingRequest> ParsePingRequest(const boost::json::value& request) {
  if (!request.is_object()) return Error::New(kComponent, "ping request must be a JSON object");
  const auto& o = request.get_object();
  PingRequest r;
  auto datDir = TextMember(o, "datDir", false);
  if (!datDir) return datDir.error();
  r.datDir = std::move(*datDir);
  auto config = TextMember(o, "configPath", true);
  if (!config) return config.error();
  if (config->empty()) return Error::New(kComponent, "ping request: \"configPath\" is empty");
  r.configPath = std::move(*config);
  auto timeout = TimeoutMember(o);
  if (!timeout) return timeout.error();
  r.timeout = *timeout;
  auto url = TextMember(o, "url", true);
  if (!url) return url.error();
  // Parsed only to refuse a bad URL before an instance is started. The text itself is kept, and
  // FetchThroughSocks parses it again.
  KH_TRY(ParseTarget(*url));
  r.url = std::move(*url);
  auto proxy = TextMember(o, "proxy", true);
  if (!proxy) return proxy.error();
  auto pu = boost::urls::parse_absolute_uri(*proxy);
  std::string scheme = pu ? std::string(pu->scheme()) : "";
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The test of pu comes first because the later ones dereference it. Both schemes act alike, as
  // the target's host is sent to the proxy as a name in either case.
  if (!pu || (scheme != "socks5" && scheme != "socks5h") || !pu->has_port() || pu->port_number() == 0 ||
      (pu->host_type() != boost::urls::host_type::ipv4 && pu->host_type() != boost::urls::host_type::ipv6))
    return Error::New(kComponent, "ping request: \"proxy\" must be socks5://IP:port, not \"", *proxy, "\"");
  r.proxyHost = pu->host_address();
  r.proxyPort = pu->port_number();
  return r;
}

Result<int64_t> FetchThroughSocks(const std::string& proxyHost, uint16_t proxyPort, const std::string& url,
                                  Clock::time_point deadline) {
  auto target = ParseTarget(url);
  if (!target) return target.error();
  // The measured time covers the connection to the proxy, the SOCKS exchange, the TLS handshake if
  // there is one, and the request up to the end of the response headers. Starting the instance is
  // not part of it.
  const auto start = Clock::now();
  auto fd = ConnectTo(proxyHost, proxyPort, deadline);
  if (!fd) return fd.error();
  // Declared before the Conn and so destroyed after it: the TLS objects are gone before the socket
  // closes, on every return path.
  Fd owned(*fd);
  Conn c(*fd);
  KH_TRY(SocksConnect(c, target->host, target->port, deadline));
  if (target->tls) KH_TRY(c.StartTls(target->host, deadline));
  std::string req = "GET " + target->path + " HTTP/1.1\r\nHost: " + target->hostHeader +
                    "\r\nUser-Agent: keelhaven-latency\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  KH_TRY(c.WriteAll(req, deadline));
  std::string head;
  char buf[4096];
  for (;;) {
    auto n = c.ReadSome(buf, sizeof buf, deadline);
    if (!n) return n.error();
    if (*n == 0) return Error::New(kComponent, "the connection ended before the response headers");
    head.append(buf, *n);
    // The whole text so far is searched because the blank line may be split between two reads. The
    // size limit comes after this test, so headers that end within the latest read are accepted
    // even if it went past the limit.
    if (head.find("\r\n\r\n") != std::string::npos) break;
    if (head.size() > kMaxResponseHead) return Error::New(kComponent, "response headers larger than ", kMaxResponseHead, " bytes");
  }
  if (!IsStatusLine(head)) return Error::New(kComponent, "the answer is not an HTTP/1.x response");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A measured answer is never reported as 0, which callers may take for "not measured".
  return std::max<int64_t>(ms, 1);
}

Result<int64_t> Ping(const PingRequest& request) {
  // Fixed before the document is read and the instance started, so the time these take is also
  // taken from the request's timeout.
  const auto deadline = Clock::now() + request.timeout;
  KH_TRY(RegisterCoreModules());
  auto doc = platform::ReadFile(request.configPath, kMaxPingDocument);
  if (!doc) return doc.error();
  // The instance's own settings: its asset and certificate directories are the client's library
  // directory, without touching the process environment that other threads read.
  auto env = std::make_shared<platform::Environment>();
  // Without a datDir both settings stay unset in this environment.
  if (!request.datDir.empty()) {
    env->values["vela.location.asset"] = request.datDir;
    env->values["vela.location.cert"] = request.datDir;
  }
  auto instance = core::StartInstance("json", *doc, env);
  if (!instance) return Error::New(kComponent, "the core refuses the document").Base(instance.error());
  // An error is held rather than returned at once, so that the instance is closed after a failed
  // measurement as well.
  auto ms = FetchThroughSocks(request.proxyHost, request.proxyPort, request.url, deadline);
  (void)(*instance)->Close();
  return ms;
}

}  // namespace kh::vela
