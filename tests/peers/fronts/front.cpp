/*
 * Starts real peers for transport tests, an nginx TLS front or a Python script, and builds the
 * client settings to reach them. Each peer's constructor picks a port, starts the process and
 * waits until it is ready; the destructor stops the process first and then deletes its files. The
 * nginx front and LeafTlsSettings use the same test PKI and the name leaf.test, so the two must
 * change together.
 */
#include "tests/peers/fronts/front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "core/infra/conf/registry.h"
#include "core/transport/internet/stream_config.h"
#include "core/transport/internet/tls/testing/pki.h"

namespace kh::testing {

namespace fs = std::filesystem;

namespace {

// A missing file reads as empty text, not as an error.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The process ID keeps parallel test runs apart. Within one process the name must be unique among
// live fronts, because an existing directory of that name is wiped first.
fs::path ScratchDir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("kh_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

std::string SourceDir() {
  const char* s = std::getenv("KH_SOURCE_DIR");
  return s ? s : fs::current_path().string();
}

// Takes the JSON through the configuration's own steps, decode, build and conversion to the
// in-memory form, and returns the first error met.
Result<std::shared_ptr<const transport::internet::MemoryStreamConfig>> BuildStreamSettings(const boost::json::value& doc) {
  auto rec = conf::NewStreamSettings();
  if (!rec) return rec.error();
  conf::Decoder d;
  KH_TRY((*rec)->Decode(d, doc));
  auto built = (*rec)->Build();
  if (!built) return built.error();
  return transport::internet::ToMemoryStreamConfig(*built);
}

boost::json::object LeafTlsSettings() {
  const std::string pem = ReadText(tls::testing::ScriptPki::Get().Path("root.pem"));
  boost::json::array lines;
  // The certificate is given as an array of lines. For "a\nb\n" the loop adds "a" and "b" and ends
  // with start at 4, so the final newline adds no empty line; a last line without a newline is
  // still taken.
  for (size_t start = 0; start < pem.size();) {
    size_t nl = pem.find('\n', start);
    if (nl == std::string::npos) nl = pem.size();
    lines.emplace_back(pem.substr(start, nl - start));
    start = nl + 1;
  }
  return {{"serverName", "leaf.test"}, {"certificates", boost::json::array{boost::json::object{{"certificate", lines}}}}};
}

bool HavePythonModule(const std::string& module) {
  std::string cmd = "/usr/bin/python3 -c 'import " + module + "' 2>/dev/null";
  // A missing interpreter also gives a nonzero status, so it counts as a missing module.
  return std::system(cmd.c_str()) == 0;
}

bool WaitForPort(uint16_t port) {
  // With 50 ms between tries, this gives up after about 10 seconds.
  for (int i = 0; i < 200; ++i) {
    // A fresh socket for each try, since a socket whose connect failed cannot be reused portably.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

NginxFront::NginxFront(std::string name, std::string locations, bool http2) {
  if (!tls::testing::HaveProgram("nginx")) return;
  const auto& pki = tls::testing::ScriptPki::Get();
  if (!pki.ok()) return;
  dir_ = ScratchDir("nginx_" + name);
  // nginx does not create the directory of its error log, so it must exist before the start.
  fs::create_directories(dir_ / "logs");
  port_ = tls::testing::FreePort();
  std::ofstream conf(dir_ / "nginx.conf");
  const std::string d = dir_.string();
  // In the foreground and without a master process, nginx is the very process that Stop ends. Its
  // pid and temporary files are kept in the scratch directory, away from system paths.
  conf << "daemon off; master_process off; pid " << d << "/nginx.pid;\n"
       << "error_log " << d << "/logs/error.log info;\n"
       << "events { worker_connections 128; }\n"
       << "http { access_log off; client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
       << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
       << " server { listen 127.0.0.1:" << port_ << " ssl" << (http2 ? " http2" : "") << ";\n"
       << "  server_name leaf.test;\n"
       << "  ssl_certificate " << pki.Path("chain.pem") << "; ssl_certificate_key " << pki.Path("leaf.key") << ";\n"
       << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
       << locations << "\n } }\n";
  // Flushes the configuration to disk before nginx reads it.
  conf.close();
  server_ = std::make_unique<tls::testing::Process>(
      std::vector<std::string>{"nginx", "-p", d, "-c", (dir_ / "nginx.conf").string()});
  // The port is polled only if the process started, which avoids the full wait otherwise.
  ok_ = server_->started() && WaitForPort(port_);
}

NginxFront::~NginxFront() {
  // The constructor may have returned early, leaving no process and no directory, hence both
  // checks.
  if (server_) server_->Stop();
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::string NginxFront::log() const { return dir_.empty() ? std::string() : ReadText(dir_ / "logs/error.log"); }

PythonPeer::PythonPeer(std::string script, std::vector<std::string> extra_args, uint16_t port) {
  port_ = port ? port : tls::testing::FreePort();
  log_ = fs::temp_directory_path() /
         ("kh_peer_" + std::to_string(::getpid()) + "_" + std::to_string(port_) + ".log");
  // The script's contract: the port comes first, then the log path, then the extra arguments.
  std::vector<std::string> argv{"/usr/bin/python3", SourceDir() + "/" + script, std::to_string(port_), log_.string()};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  server_ = std::make_unique<tls::testing::Process>(std::move(argv));
  // The script announces itself with READY, so no probing connection reaches it.
  ok_ = server_->started() && server_->WaitFor("READY");
}

PythonPeer::~PythonPeer() {
  // Stopped first, so that the script no longer writes to the log being removed.
  server_->Stop();
  fs::remove(log_);
}

// Reads the file anew on each call, so lines logged since the last call are included.
std::vector<std::string> PythonPeer::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadText(log_));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

}  // namespace kh::testing
