// The keelhaven_core program: its -test mode on good and broken documents, a standalone run
// ended by SIGTERM, and its options.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs keelhaven_core with `args`, `input` on standard input. When `stop_after` is set, sends
// SIGTERM once standard output holds that text.
class Process {
 public:
  // Sets up three pipes and forks. The parent keeps the write end of `in` only until `input` is
  // sent, and the read ends of `out` and `err` until Wait closes them.
  Process(std::vector<std::string> args, std::string input) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Once 0, 1 and 2 are duplicates, the six originals must go: a child still holding in[1]
      // would keep its own standard input from ever reaching end of file.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      std::vector<char*> argv{const_cast<char*>(KH_CORE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(KH_CORE_BINARY, argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process, and the test then sees status 127.
      _exit(127);
    }
    // The parent has to drop its copies of the write ends, or the blocking reads in Wait would
    // never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    (void)!write(in[1], input.data(), input.size());
    // Closing the pipe marks the end of the document: ReadStdin in the core returns only when read
    // gives 0.
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
    // Non-blocking, so that Drain comes back when a pipe is empty while the child still runs; Wait
    // undoes this.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }

  // Reads what is available; true once `text` appeared on standard output (waits up to 30 s).
  bool WaitForOutput(std::string_view text) {
    for (int i = 0; i < 3000; ++i) {
      Drain();
      // The search covers all output gathered so far, so a text split across two reads is still
      // found.
      if (o_.out.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Signal(int sig) { kill(pid_, sig); }

  // Reaps the child first, then switches the pipes back to blocking and reads what is left up to
  // end of file. Call it once per Process, since it closes both descriptors and the pid is no
  // longer valid afterwards.
  Outcome Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    fcntl(out_, F_SETFL, 0);
    fcntl(err_, F_SETFL, 0);
    Drain();
    close(out_);
    close(err_);
    // A child killed by an unhandled SIGTERM (15) gives 143; a core that takes the signal through
    // sigwait and closes cleanly gives 0.
    o_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return o_;
  }

 private:
  // Empties both pipes into o_. A read of 0 (end of file) or -1 (EAGAIN when nothing is waiting)
  // ends the loop for that pipe.
  void Drain() {
    char buf[4096];
    for (auto [fd, dst] : {std::pair{out_, &o_.out}, std::pair{err_, &o_.err}}) {
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) dst->append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Grows over every Drain, so the Outcome from Wait also holds what WaitForOutput read earlier.
  Outcome o_;
};

// Without -config the core reads standard input, so the document needs no file.
Outcome TestMode(std::string doc) { return Process({"-test"}, std::move(doc)).Wait(); }

// The document carries a // comment on purpose: the loader has to accept it.
TEST(KeelhavenCore, TestModeAcceptsWhatHasLanded) {
  auto o = TestMode(R"({
    // the client's own sections as far as they load today
    "log": {"loglevel": "warning", "access": "none"},
    "policy": {"levels": {"0": {"handshake": 4, "connIdle": 300, "bufferSize": 512}}},
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "port": "53", "network": "tcp,udp", "outboundTag": "dns-out"},
      {"type": "field", "ip": ["1.1.1.1/32"], "outboundTag": "direct"}]},
    "transport": {},
    "outbounds": [{"protocol": "vless", "tag": "proxy",
                   "settings": {"address": "192.0.2.1", "port": 443, "id": "abc", "encryption": "none",
                                "flow": "kyte-dovn-vision"}}]
  })");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  // In -test mode a load error is printed on standard output, so empty output means there was
  // none.
  EXPECT_EQ(o.out, "");
}

TEST(KeelhavenCore, TestModeAcceptsSocksInbounds) {
  // The latency probe's inbound object, and a local proxy port with a password, written as
  // "mixed" with keys in mixed case and without "listen".
  auto o = TestMode(R"({
    "inbounds": [{"port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}},
                 {"Port": 10809, "Protocol": "Mixed", "Settings": {"Auth": "password", "Accounts": [{"User": "u", "Pass": "p"}]}}],
    "outbounds": [{"protocol": "freedom"}]
  })");
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "");
}

TEST(KeelhavenCore, TestModePrintsTheExactError) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\n  \"log\": {\n    \"loglevel\": x\n  }\n}",
       "infra/conf: failed to read config file at line 3 char 17 > json: syntax error at 'x'\n"},
      {"{\"outbounds\": [{\"protocol\": \"vmess\", \"tag\": \"proxy\"}]}",
       "infra/conf: failed to parse json config > infra/conf: failed to build outbound config with tag proxy > "
       "infra/conf: failed to load outbound detour config for protocol vmess > infra/conf: outbound protocol "
       "\"vmess\" is not implemented yet\n"},
      {"{\"outbounds\": [{\"protocol\": \"vless\", \"tag\": \"proxy\"}]}",
       "infra/conf: failed to parse json config > infra/conf: failed to build outbound config with tag proxy > "
       "infra/conf: failed to build outbound handler for protocol vless > infra/conf: VLESS settings: \"vnext\" "
       "should have one and only one member. Multiple endpoints in \"vnext\" should use multiple VLESS outbounds "
       "and routing balancer instead\n"},
      {"{\"routing\": {\"rules\": [{\"port\": 53}]}}",
       "infra/conf: failed to parse json config > infra/conf: failed to build routing configuration > infra/conf: "
       "neither outboundTag nor balancerTag is specified in routing rule\n"},
      {"{\"inbounds\": [{\"protocol\": \"tun\", \"tag\": \"vela0\", \"sniffing\": {\"destOverride\": [\"dns\"]}}]}",
       "infra/conf: failed to parse json config > infra/conf: failed to build inbound config with tag vela0 > "
       "infra/conf: failed to build sniffing config > infra/conf: unknown protocol: dns\n"},
  };
  for (auto [doc, want] : cases) {
    auto o = TestMode(std::string(doc));
    EXPECT_EQ(o.status, 1) << doc;
    EXPECT_EQ(o.out, want) << doc;
  }
}

// The signal is sent only after the start message. Before main has blocked SIGTERM, its default
// action would kill the process and Wait would report 143 instead of 0.
TEST(KeelhavenCore, RunsUntilSigterm) {
  char dir[] = "/tmp/kh-core-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/config.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the core opens it.
  std::ofstream(path) << R"({"log": {"loglevel": "warning"}, "policy": {}})";
  Process run({"-config", path, "-assets", dir}, "");
  ASSERT_TRUE(run.WaitForOutput("core: Vela 26.6.27 started"));
  run.Signal(SIGTERM);
  auto o = run.Wait();
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  std::system((std::string("rm -rf ") + dir).c_str());
}

// Covers three ways out of main: 2 for a bad option, 1 for a document that cannot be read, 0 for
// help.
TEST(KeelhavenCore, Options) {
  auto unknown = Process({"-verbose"}, "").Wait();
  EXPECT_EQ(unknown.status, 2);
  // Only the start is compared, because the usage text follows the error on standard error.
  EXPECT_EQ(unknown.err.rfind("keelhaven_core: unknown option: -verbose\n", 0), 0u) << unknown.err;
  // Also exercises the two-dash, "=" form of an option. The document is read before the -test
  // branch, so this failure goes to standard error.
  auto missing = Process({"-test", "--config=/nonexistent/kh.json"}, "").Wait();
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/nonexistent/kh.json"), std::string::npos) << missing.err;
  auto help = Process({"-h"}, "").Wait();
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: keelhaven_core", 0), 0u);
}

}  // namespace
