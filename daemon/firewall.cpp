#include "daemon/firewall.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "daemon/json_text.h"
#include "daemon/log.h"

namespace kh::daemon::firewall {

namespace json = boost::json;

namespace {

// iptables' tables whose INPUT chain filters what is delivered to the host.
constexpr std::string_view kIptablesTables[] = {"filter", "mangle", "security"};
// Output of a tool is read up to this size; a ruleset listing is far smaller.
constexpr size_t kMaxToolOutput = 64u << 20;
// The nftables listing nests as deep as its rules' expressions; the daemon's own limit for
// configuration documents is deeper than any rule.
constexpr int kMaxListingDepth = 128;

Error Fail(std::string_view what, std::string_view detail) {
  std::string d(detail);
  while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
  return Error::New("", what, ": ", d);
}

// Calls `f` with each line of `text`, without its line feed.
template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    f(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool IsIptablesTable(std::string_view table) {
  for (auto t : kIptablesTables)
    if (t == table) return true;
  return false;
}

// The tool's absolute path, or empty when it is not installed.
std::string FindTool(std::string_view name) {
  for (std::string_view dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

struct ToolOutput {
  int status = -1;  // exit status, -1 when the tool did not end normally
  std::string out;  // standard output
  std::string err;  // standard error
  // What to show when the tool failed: its complaint, else its output.
  std::string_view Complaint() const { return err.empty() ? std::string_view(out) : std::string_view(err); }
};

// Runs `argv` (argv[0] an absolute path) with a fixed environment and standard input from
// /dev/null, collecting both output streams apart (a warning on standard error must not end up in
// the JSON on standard output).
Result<ToolOutput> RunTool(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail("pipe", std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail("pipe", std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The tool starts with no blocked signals and SIGPIPE at its default, whatever the daemon set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char locale[] = "LC_ALL=C";
  char* env[] = {path, locale, nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Fail(argv[0], std::strerror(rc));
  }
  ToolOutput r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      if (sinks[i]->size() < kMaxToolOutput) sinks[i]->append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return Fail(argv[0], std::strerror(errno));  // never a guessed success
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs one nft command given as JSON, so that names read from the ruleset travel as JSON strings
// and are never spliced into command text. The nft program runs in a process of its own rather
// than libnftables in the daemon: libnftables 1.0.6 reads freed memory while it lists a table that
// has flags (the owner flag, for example), and its output then comes back cut off.
Result<std::string> Nft(const json::value& command) {
  std::string tool = FindTool("nft");
  if (tool.empty()) return Error::New("", "nft: not installed");
  auto r = RunTool({tool, "-j", json::serialize(command)});
  if (!r) return r.error();
  if (r->status != 0) return Fail("nft", r->Complaint().empty() ? "command failed" : r->Complaint());
  return std::move(r->out);
}

json::value Batch(json::array commands) { return json::object{{"nftables", std::move(commands)}}; }

struct Chain {
  std::string family, table, name;
  bool base = false;  // a filter chain on the input hook
};
struct MarkedRule {
  std::string family, table, chain;
  int64_t handle = 0;
};
struct Ruleset {
  std::vector<Chain> chains;  // all chains, base or not
  std::vector<MarkedRule> marked;
};

std::string Text(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The nftables ruleset. A kernel or sandbox without nftables cannot list one; it has no chain of
// nftables that could drop anything either, so that counts as an empty ruleset (logged, since a
// failure for another reason would leave such chains alone).
Result<Ruleset> ListRuleset() {
  auto out = Nft(Batch({json::object{{"list", json::object{{"ruleset", nullptr}}}}}));
  if (!out) {
    Logf("warning: firewall: nftables left alone: {}", out.error().String());
    return Ruleset{};
  }
  auto tree = ParseJson(*out, kMaxListingDepth);
  if (!tree) return Error::New("", "nft: unreadable ruleset listing").Base(tree.error());
  Ruleset r;
  const json::array* items = nullptr;
  if (auto* top = tree->if_object())
    if (auto* list = top->if_contains("nftables")) items = list->if_array();
  if (!items) return r;
  for (const auto& item : *items) {
    const auto* o = item.if_object();
    if (!o) continue;
    if (const auto* c = o->if_contains("chain"); c && c->is_object()) {
      const auto& chain = c->get_object();
      Chain ch{Text(chain, "family"), Text(chain, "table"), Text(chain, "name")};
      ch.base = Text(chain, "hook") == "input" && Text(chain, "type") == "filter";
      r.chains.push_back(std::move(ch));
    } else if (const auto* ru = o->if_contains("rule"); ru && ru->is_object()) {
      const auto& rule = ru->get_object();
      const auto* handle = rule.if_contains("handle");
      if (Text(rule, "comment") != kMarker || !handle || !handle->is_int64()) continue;
      r.marked.push_back({Text(rule, "family"), Text(rule, "table"), Text(rule, "chain"), handle->get_int64()});
    }
  }
  return r;
}

// An iptables binary and one of its tables.
struct IptablesTable {
  std::string tool;  // absolute path
  std::string table;
  bool v6 = false;
};

std::string IptablesTool(bool legacy, bool v6) {
  return FindTool(std::string(v6 ? "ip6tables" : "iptables") + (legacy ? "-legacy" : "-nft"));
}

// The tables of iptables-nft that exist and have an INPUT chain, as iptables-nft-save lists them
// (it lists only tables that exist, and not those holding rules it cannot read).
std::vector<IptablesTable> NftIptablesTables() {
  std::vector<IptablesTable> out;
  for (bool v6 : {false, true}) {
    std::string tool = IptablesTool(false, v6);
    std::string save = FindTool(v6 ? "ip6tables-nft-save" : "iptables-nft-save");
    if (tool.empty() || save.empty()) continue;
    auto listed = RunTool({save});
    if (!listed) continue;
    std::string table;
    ForEachLine(listed->out, [&](std::string_view line) {
      if (line.starts_with("*")) table = line.substr(1);
      if (line.starts_with(":INPUT ") && IsIptablesTable(table)) out.push_back({tool, table, v6});
    });
  }
  return out;
}

// iptables-legacy keeps its tables in the kernel's x_tables; the kernel lists the tables that
// exist in the network namespace. Reading the list creates nothing, whereas running the tool
// would instantiate the table it asks for.
std::vector<IptablesTable> LegacyTables() {
  std::vector<IptablesTable> out;
  for (bool v6 : {false, true}) {
    std::ifstream names(v6 ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names");
    std::set<std::string> present;
    for (std::string name; std::getline(names, name);) present.insert(name);
    for (auto t : kIptablesTables) {
      if (!present.count(std::string(t))) continue;
      std::string tool = IptablesTool(true, v6);
      if (tool.empty()) continue;  // a table without its tool: nothing could have put rules there
      out.push_back({tool, std::string(t), v6});
    }
  }
  return out;
}

bool HandledByIptablesNft(const Chain& c, const std::vector<IptablesTable>& nftTables) {
  for (const auto& t : nftTables)
    if (t.table == c.table && t.v6 == (c.family == "ip6") && c.name == "INPUT") return true;
  return false;
}

json::object Match(json::value left, json::value right) {
  return json::object{{"match", json::object{{"op", "=="}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}

json::object InsertRule(const Chain& c, const TunListener& l, bool v6) {
  json::array expr;
  expr.push_back(Match(json::object{{"meta", json::object{{"key", "iifname"}}}}, json::value(l.device)));
  if (c.family == "inet") expr.push_back(Match(json::object{{"meta", json::object{{"key", "nfproto"}}}}, v6 ? "ipv6" : "ipv4"));
  expr.push_back(Match(json::object{{"payload", json::object{{"protocol", "tcp"}, {"field", "dport"}}}}, v6 ? l.port6 : l.port4));
  expr.push_back(json::object{{"accept", nullptr}});
  return json::object{{"insert", json::object{{"rule", json::object{{"family", c.family},
                                                                      {"table", c.table},
                                                                      {"chain", c.name},
                                                                      {"comment", kMarker},
                                                                      {"expr", std::move(expr)}}}}}};
}

Result<void> Iptables(const IptablesTable& t, std::vector<std::string> args) {
  std::vector<std::string> argv{t.tool, "-w", "5", "-t", t.table};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunTool(argv);
  if (!r) return r.error();
  if (r->status != 0) return Fail(t.tool + " -t " + t.table, r->Complaint());
  return {};
}

Result<void> RemoveFromIptables(const IptablesTable& t) {
  std::vector<std::string> argv{t.tool, "-w", "5", "-t", t.table, "-S", "INPUT"};
  auto listed = RunTool(argv);
  if (!listed) return listed.error();
  if (listed->status != 0) return Fail(t.tool + " -t " + t.table, listed->Complaint());
  Error first;
  ForEachLine(listed->out, [&](std::string_view line) {
    if (auto del = DeletionOf(line)) {
      if (auto r = Iptables(t, std::move(*del)); !r && !first) first = r.error();
    }
  });
  if (first) return first;
  return {};
}

}  // namespace

bool IsPlainDeviceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> DeletionOf(std::string_view line) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) tokens.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  // Only rules of the INPUT chain whose comment is exactly the marker; a quoted token means a
  // comment or name with blanks in it, which no rule of the daemon has.
  if (tokens.size() < 2 || tokens[0] != "-A" || tokens[1] != "INPUT") return std::nullopt;
  bool marked = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].find_first_of("\"'") != std::string::npos) return std::nullopt;
    if (tokens[i] == "--comment" && i + 1 < tokens.size() && tokens[i + 1] == kMarker) marked = true;
  }
  if (!marked) return std::nullopt;
  tokens[0] = "-D";
  return tokens;
}

Result<void> Open(const std::vector<TunListener>& listeners) {
  std::vector<const TunListener*> wanted;
  for (const auto& l : listeners) {
    if (!IsPlainDeviceName(l.device)) return Error::New("", "invalid device name ", l.device);
    if (l.port4 || l.port6) wanted.push_back(&l);
  }
  if (wanted.empty()) return {};

  auto rs = ListRuleset();
  if (!rs) return rs.error();
  auto nftTables = NftIptablesTables();
  json::array inserts;
  for (const auto& c : rs->chains) {
    if (!c.base || (c.family != "inet" && c.family != "ip" && c.family != "ip6")) continue;
    if (HandledByIptablesNft(c, nftTables)) continue;
    for (const auto* l : wanted) {
      if (l->port4 && c.family != "ip6") inserts.push_back(InsertRule(c, *l, false));
      if (l->port6 && c.family != "ip") inserts.push_back(InsertRule(c, *l, true));
    }
  }

  Error failed;
  if (!inserts.empty()) {
    if (auto r = Nft(Batch(std::move(inserts))); !r) failed = r.error();
  }
  std::vector<IptablesTable> tables = nftTables;
  for (auto& t : LegacyTables()) tables.push_back(std::move(t));
  for (const auto& t : tables) {
    if (failed) break;
    for (const auto* l : wanted) {
      uint16_t port = t.v6 ? l->port6 : l->port4;
      if (!port) continue;
      auto r = Iptables(t, {"-I", "INPUT", "1", "-i", l->device, "-p", "tcp", "--dport", std::to_string(port), "-m",
                            "comment", "--comment", std::string(kMarker), "-j", "ACCEPT"});
      if (!r) {
        failed = r.error();
        break;
      }
    }
  }
  if (failed) {
    (void)Close();
    return failed;
  }
  return {};
}

Result<void> Close() {
  Error first;
  auto note = [&](const Result<void>& r) {
    if (!r && !first) first = r.error();
  };
  if (auto rs = ListRuleset(); !rs) {
    note(rs.error());
  } else {
    json::array deletes;
    for (const auto& m : rs->marked) {
      deletes.push_back(json::object{{"delete", json::object{{"rule", json::object{{"family", m.family},
                                                                                    {"table", m.table},
                                                                                    {"chain", m.chain},
                                                                                    {"handle", m.handle}}}}}});
    }
    if (!deletes.empty()) {
      auto r = Nft(Batch(std::move(deletes)));
      note(r ? Result<void>() : Result<void>(r.error()));
    }
  }
  std::vector<IptablesTable> tables = NftIptablesTables();
  for (auto& t : LegacyTables()) tables.push_back(std::move(t));
  for (const auto& t : tables) note(RemoveFromIptables(t));
  if (first) return first;
  return {};
}

}  // namespace kh::daemon::firewall
