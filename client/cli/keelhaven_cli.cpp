// keelhaven: the command-line client. It runs on the same logic library as keelhaven_app and
// shares its stored state (the preference file under $XDG_CONFIG_HOME/keelhaven), so a
// subscription imported here shows in the application and the other way round. Every command is
// one short run of the event loop: the tunnel itself lives in keelhaven_daemon, which outlives
// the command that started it.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSaveFile>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "client/engine/vpnclient_libvela_engine.h"
#include "client/models/json_file_preference_store.h"
#include "client/models/stored_state.h"
#include "client/providers/engine_latency_meter.h"
#include "client/providers/split_tunnel_provider.h"
#include "client/providers/subscription_provider.h"
#include "client/services/config_service.h"
#include "client/services/connect_orchestrator.h"
#include "client/services/dns_settings.h"
#include "client/services/network_checks.h"
#include "client/services/vpn_service.h"

namespace kh::client::cli {
namespace {

// The text goes to the result stream when help is asked for and to standard error on misuse. It is
// turned into a QString with fromLatin1, so it has to stay plain ASCII: a UTF-8 character here
// would print as several wrong ones.
constexpr char kUsage[] = R"(usage: keelhaven [--json] [--socket PATH] COMMAND [ARGS]

  import URL|FILE [--name N] [--no-auto-update]   add a subscription and make it active
  subscriptions                                   list the subscriptions
  servers [--ping]                                list the active subscription's servers
  select SERVER|auto                              choose a server, or the fastest
  connect [SERVER]                                start the tunnel
  disconnect                                      stop the tunnel
  status [--watch] [--interval SECONDS]           state, server, backend, elapsed, checks
  refresh [SUB]                                   fetch a subscription again
  kill-switch on|off                              block traffic while the tunnel is down
  dns list                                        the DNS servers of the tunnel
  dns add NAME ADDRESS [--protocol udp|dot|doh] [--host HOST]
  dns enable|disable|remove DNS

SERVER is a number from "servers", a server id or a server name; SUB a subscription id or
name; DNS a number from "dns list", an id or a name. See keelhaven(1).
)";

// Commands and the options each takes; a flag has no value.
struct OptionRule {
  const char* name;
  // Decides whether the parser takes the following argument as the value when no "=" is given, and
  // whether "--name=value" is accepted at all.
  bool takesValue;
};
// One table serves all commands: the parser accepts an option listed here with whatever command it
// stands beside, and a command that does not read it ignores it. A new option needs an entry here
// before a handler can see it.
constexpr OptionRule kOptions[] = {
    {"json", false},     {"socket", true},       {"name", true}, {"no-auto-update", false},
    {"ping", false},     {"watch", false},       {"protocol", true}, {"host", true},
    {"interval", true},  {"help", false},
};

struct Args {
  // The first word that is not an option; empty when there was none, which main answers with the
  // usage text.
  QString command;
  QStringList positional;
  // Keyed by the name without dashes. A flag is stored with an empty value, so test it with has(),
  // not with value(). When an option is repeated the last one wins, since insert() replaces.
  QHash<QString, QString> options;
  bool has(const char* name) const { return options.contains(QLatin1String(name)); }
  QString value(const char* name) const { return options.value(QLatin1String(name)); }
};

// Options may stand anywhere; "--name=N" and "--name N" both work; "--" ends the options.
Result<Args> ParseArgs(const QStringList& arguments) {
  Args args;
  bool optionsEnded = false;
  // Starts at 1 because the first argument is the program's own name.
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments[i];
    if (!optionsEnded && arg == QLatin1String("--")) {
      optionsEnded = true;
      continue;
    }
    if (!optionsEnded && arg.startsWith(QLatin1String("--"))) {
      QString name = arg.mid(2);
      // Kept optional so that "--name=" (a value that is empty) differs from "--name" (no value
      // yet, so the next argument is taken).
      std::optional<QString> value;
      // Splits at the first "=", so the value may contain more of them: "--name=a=b" gives the
      // name "name" and the value "a=b".
      if (const qsizetype eq = name.indexOf(u'='); eq >= 0) {
        value = name.mid(eq + 1);
        name = name.left(eq);
      }
      const OptionRule* option = nullptr;
      for (const OptionRule& s : kOptions) {
        if (name == QLatin1String(s.name)) option = &s;
      }
      if (!option) return ClientError{QStringLiteral("unknown option --%1").arg(name)};
      if (option->takesValue && !value) {
        if (i + 1 >= arguments.size())
          return ClientError{QStringLiteral("option --%1 needs a value").arg(name)};
        // The next argument is taken as it stands, even if it begins with dashes, and the index
        // moves past it so that the loop does not read it again as a command or positional word.
        // For "status --interval 5", the 5 ends up in options and positional stays empty.
        value = arguments[++i];
      }
      if (!option->takesValue && value)
        return ClientError{QStringLiteral("option --%1 takes no value").arg(name)};
      args.options.insert(name, value.value_or(QString()));
      continue;
    }
    if (arg == QLatin1String("-h")) {
      args.options.insert(QStringLiteral("help"), QString());
      continue;
    }
    // With "import URL" the command is "import" and positional holds just the URL, so the handlers
    // count their arguments without the command word.
    if (args.command.isEmpty()) {
      args.command = arg;
    } else {
      args.positional.append(arg);
    }
  }
  return args;
}

// What the command prints as its result. Standard output itself is pointed at standard error
// when the program starts (see main), so that what a library prints there (the measuring core's
// log lines) cannot mix with a result that a script reads, --json above all.
FILE* g_result = stdout;

// Flushes after every write: a stream that leads to a pipe or file is normally fully buffered, and
// a reader of "status --watch" would otherwise wait long for the lines. It also keeps the order of
// results and messages when both go to the same place.
void Print(FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
  std::fflush(stream);
}
void Out(const QString& line) { Print(g_result, line + u'\n'); }
void Err(const QString& line) { Print(stderr, line + u'\n'); }
// Takes an array or an object; another kind of value would print as an empty object. Indented text
// from Qt already ends in a newline while compact text does not, so the newline is added when
// missing, and compact objects then come out one per line.
void OutJson(const QJsonValue& value, QJsonDocument::JsonFormat format = QJsonDocument::Indented) {
  const QJsonDocument document =
      value.isArray() ? QJsonDocument(value.toArray()) : QJsonDocument(value.toObject());
  QByteArray text = document.toJson(format);
  if (!text.endsWith('\n')) text += '\n';
  Print(g_result, QString::fromUtf8(text));
}

// Zero counts as a measured time. Among the negative values the failure constant reads "failed"
// and the rest read "-".
QString PingText(int pingMs) {
  if (pingMs >= 0) return QStringLiteral("%1 ms").arg(pingMs);
  return pingMs == Server::kMeasurementFailed ? QStringLiteral("failed") : QStringLiteral("-");
}

// An unset value becomes JSON null rather than an empty string; checksLine relies on this to print
// "not run".
template <typename E>
QJsonValue OptionalName(const std::optional<E>& value) {
  return value ? QJsonValue(nameOf(*value)) : QJsonValue(QJsonValue::Null);
}

// The connection this command line started, kept beside the preference file so that "status"
// can name the server and the elapsed time. The daemon's answer decides whether it still holds.
struct ConnectionRecord {
  QString serverId;
  QString serverName;
  // The one field a stored record must have: fromJson rejects a record whose time does not parse.
  QDateTime connectedAt;
  // Holds the object made by checksJson, with its keys unchanged, because checksLine looks them up
  // by name when a later run prints the record.
  QJsonObject checks;
  QStringList warnings;

  // The same object is the file content and the base of what "connect --json" prints, so renaming
  // a key changes the output for scripts and also makes records already on disk lose that field.
  QJsonObject toJson() const {
    return {{"serverId", serverId},
            {"serverName", serverName},
            {"connectedAt", connectedAt.toString(Qt::ISODateWithMs)},
            {"checks", checks},
            {"warnings", QJsonArray::fromStringList(warnings)}};
  }
  // Missing text fields read as empty and are tolerated. An unreadable or damaged file reaches
  // this point as an empty object, has no valid time and so gives no record.
  static std::optional<ConnectionRecord> fromJson(const QJsonObject& o) {
    ConnectionRecord r;
    r.serverId = o["serverId"].toString();
    r.serverName = o["serverName"].toString();
    r.connectedAt = QDateTime::fromString(o["connectedAt"].toString(), Qt::ISODateWithMs);
    if (!r.connectedAt.isValid()) return std::nullopt;
    r.checks = o["checks"].toObject();
    for (const QJsonValue& w : o["warnings"].toArray()) r.warnings << w.toString();
    return r;
  }
};

// Runs one command per process. The constructor builds the services, start() picks the handler,
// and the handler ends the event loop through finish(), fail() or usage(), at once or from a
// callback. A path that reaches none of these leaves the process running, which "status --watch"
// uses on purpose.
class Cli : public QObject {
 public:
  explicit Cli(Args args)
      : args_(std::move(args)),
        config_(envFilePath(), [](const QString& line) {
          // A missing file is the usual case for the command line; other trouble is reported.
          if (QFileInfo::exists(envFilePath()) && line.startsWith(QStringLiteral("⚠️")))
            Err(line);
        }),
        store_(JsonFilePreferenceStore::defaultDirectory()) {
    // Has to come before the reads of config_ below, which fill the engine, provider, probe and
    // service options.
    config_.initialize();
    LinuxBackendOptions engineOptions = engineOptionsFromConfig(config_);
    // The option beats the environment variable, which beats the configuration. An empty result
    // replaces nothing, so "--socket=" skips the environment variable and keeps the configured
    // path.
    const QString socket = args_.has("socket") ? args_.value("socket")
                                               : qEnvironmentVariable("KEELHAVEN_SOCKET");
    if (!socket.isEmpty()) engineOptions.socketPath = socket;
    engine_ = std::make_unique<VpnclientLibvelaEngine>(engineOptions);
    // The engine has to exist by now, because the constructor of Meter dereferences engine_.
    meter_ = std::make_unique<Meter>(*this);

    SubscriptionProviderOptions providerOptions;
    providerOptions.autoUpdatePeriod = std::chrono::milliseconds(0);
    // An entry that is present but empty counts as not set, so the default in the options stays;
    // the two probe settings below follow the same rule.
    if (auto geo = config_.value(QStringLiteral("GEOLOCATION_URL")); geo && !geo->isEmpty())
      providerOptions.geolocationService = QUrl(*geo);
    provider_ = std::make_unique<SubscriptionProvider>(store_, http_, *meter_, providerOptions);
    split_ = std::make_unique<SplitTunnelProvider>(store_);

    VpnServiceOptions serviceOptions;
    serviceOptions.enableLogging = config_.enableLogging();
    serviceOptions.debugMode = config_.debugMode();
    NetworkCheckTargets targets;
    if (auto url = config_.value(QStringLiteral("CONNECTIVITY_PROBE_URL")); url && !url->isEmpty())
      targets.probeUrl = QUrl(*url);
    if (auto domain = config_.value(QStringLiteral("DNS_PROBE_DOMAIN")); domain && !domain->isEmpty())
      targets.probeDomain = *domain;
    checks_ = std::make_unique<NetworkChecks>(http_, targets);
    vpn_ = std::make_unique<VpnService>(store_, *engine_, PostConnectChecks::from(*checks_),
                                        serviceOptions);
  }

  // An unreadable preference store is reported but does not stop the command. The handlers return
  // nothing; an unknown command word ends with the usage text and exit code 2.
  void start() {
    if (!store_.loadError().isEmpty()) Err(QStringLiteral("keelhaven: ") + store_.loadError());
    const QString& c = args_.command;
    if (c == "import") return import();
    if (c == "subscriptions") return subscriptions();
    if (c == "servers") return servers();
    if (c == "select") return select();
    if (c == "connect") return connectTunnel();
    if (c == "disconnect") return disconnectTunnel();
    if (c == "status") return status();
    if (c == "refresh") return refresh();
    if (c == "kill-switch") return killSwitch();
    if (c == "dns") return dns();
    usage(QStringLiteral("unknown command \"%1\"").arg(c));
  }

  int exitCode() const { return exit_code_; }

 private:
  // Measures only when a command asks for it ("servers --ping"); otherwise the provider's
  // background measurement after an import is left to the next run that wants it, since this
  // process ends before it would be done.
  class Meter : public LatencyMeter {
   public:
    explicit Meter(Cli& cli) : cli_(cli), engine_meter_(*cli.engine_) {}
    // While measuring_ is false the request is dropped and done is not called, so the provider
    // gets no result for it. For this reason servers() sets the flag before it asks for the
    // measurement.
    void pingServer(const QString& config, std::function<void(int)> done) override {
      if (!cli_.measuring_) return;
      engine_meter_.pingServer(config, [this, done](int ms) {
        // Counting and printing come before done(), because done() can lead the provider to report
        // that it has finished. The handler in servers() then clears measuring_, and progress()
        // would leave out the last step.
        ++cli_.measured_;
        cli_.progress();
        done(ms);
      });
    }

   private:
    Cli& cli_;
    EngineLatencyMeter engine_meter_;
  };

  // Static because the constructor calls it while the members are still being set up. The logging
  // callback there calls it again to tell a missing file from a broken one.
  static QString envFilePath() {
    const QString env = qEnvironmentVariable("KEELHAVEN_ENV_FILE");
    return env.isEmpty() ? ConfigService::defaultEnvFilePath() : env;
  }
  bool json() const { return args_.has("json"); }

  // The exit is queued, so this call returns and the code after it still runs: a handler must
  // return right after calling it. The code given here becomes the return value of exec() and so
  // the exit status of the process.
  void finish(int code) {
    exit_code_ = code;
    QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
  }
  // Exit code 1 stands for a command that was understood but did not succeed, as opposed to 2 for
  // a wrong command line.
  void fail(const QString& message) {
    Err(QStringLiteral("keelhaven: ") + message);
    finish(1);
  }
  void usage(const QString& message) {
    Err(QStringLiteral("keelhaven: ") + message);
    Print(stderr, QString::fromLatin1(kUsage));
    finish(2);
  }
  // Both bounds are inclusive, so (1, 1) means exactly one argument. On false the message has been
  // printed and the exit queued; the caller just returns.
  bool wantPositional(qsizetype min, qsizetype max) {
    if (args_.positional.size() < min || args_.positional.size() > max) {
      usage(QStringLiteral("wrong number of arguments for \"%1\"").arg(args_.command));
      return false;
    }
    return true;
  }

  // ---- subscriptions ----

  void import() {
    if (!wantPositional(1, 1)) return;
    const QString input = args_.positional[0];
    const QString name = args_.value("name");
    // Shared by both ways of importing: a file gives its count at once, a URL gives it later
    // through the callback. The name is captured by value because the callback can run after
    // import() has returned.
    auto report = [this, name](Result<int> count) {
      if (!count) return fail(count.errorMessage());
      // Reads back the subscription that the import has just made active, to show the id and name
      // it was stored under.
      const auto sub = provider_->activeSubscription();
      if (json()) {
        OutJson(QJsonObject{{"id", sub ? sub->id : QString()},
                            {"name", sub ? sub->name : QString()},
                            {"servers", *count}});
      } else {
        // The name and id go in with one arg() call, which fills both places in a single pass.
        // With separate calls, a name containing "%4" would be taken for a place marker.
        Out(QStringLiteral("Imported %1 server%2 into \"%3\" (%4), now the active subscription.")
                .arg(*count)
                .arg(*count == 1 ? "" : "s")
                .arg(sub ? sub->name : name, sub ? sub->id : QString()));
      }
      finish(0);
    };
    const QFileInfo file(input);
    // An existing regular file wins; everything else is handed on as a URL, including a mistyped
    // path.
    if (file.isFile()) {
      QFile f(input);
      constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
      // Checked before reading, so that a huge file is not loaded into memory. A file of exactly
      // 16 MiB (16777216 bytes) still passes.
      if (file.size() > kMaxFileBytes) return fail(input + QStringLiteral(" is too large"));
      if (!f.open(QIODevice::ReadOnly)) return fail(input + QStringLiteral(": ") + f.errorString());
      const QString content = QString::fromUtf8(f.readAll());
      return report(provider_->importFromFile(content, name));
    }
    // The option is worded as a negative and the parameter as a positive, hence the "!": without
    // the flag, auto-update is on.
    provider_->importFromUrl(input, name, !args_.has("no-auto-update"), report);
  }

  // Gives the number of servers, not the servers themselves. A subscription with no refresh time
  // has null in lastRefreshedAt.
  QJsonObject subscriptionJson(const Subscription& s, bool active) const {
    return {{"id", s.id},
            {"name", s.name},
            {"url", s.url},
            {"servers", int(s.servers.size())},
            {"autoUpdate", s.autoUpdate},
            {"expiry", s.expiry},
            {"lastRefreshedAt", s.lastRefreshedAt ? s.lastRefreshedAt->toString(Qt::ISODate)
                                                  : QJsonValue(QJsonValue::Null)},
            {"active", active}};
  }

  void subscriptions() {
    if (!wantPositional(0, 0)) return;
    const auto active = provider_->activeSubscription();
    QJsonArray list;
    for (const Subscription& s : provider_->subscriptions()) {
      const bool isActive = active && active->id == s.id;
      // JSON rows are gathered and printed as one array after the loop, since separate objects
      // would not form one document.
      if (json()) {
        list.append(subscriptionJson(s, isActive));
        continue;
      }
      Out(QStringLiteral("%1 %2  %3  %4 server%5, expires %6%7")
              .arg(isActive ? "*" : " ", s.id, s.name)
              .arg(s.servers.size())
              .arg(s.servers.size() == 1 ? "" : "s", s.expiry,
                   s.autoUpdate ? QString() : QStringLiteral(", no auto-update")));
    }
    // An empty list prints as an empty array in JSON mode, so a script can parse the answer; the
    // hint below is for people.
    if (json()) OutJson(list);
    if (!json() && provider_->subscriptions().isEmpty())
      Out(QStringLiteral("No subscriptions. Add one with: keelhaven import URL"));
    finish(0);
  }

  // Two passes, so that an exact id match wins over a name match earlier in the list. Among equal
  // names, compared without regard to case, the first one is taken.
  std::optional<Subscription> findSubscription(const QString& wanted) {
    for (const Subscription& s : provider_->subscriptions()) {
      if (s.id == wanted) return s;
    }
    for (const Subscription& s : provider_->subscriptions()) {
      if (s.name.compare(wanted, Qt::CaseInsensitive) == 0) return s;
    }
    return std::nullopt;
  }

  void refresh() {
    if (!wantPositional(0, 1)) return;
    std::optional<Subscription> sub = args_.positional.isEmpty()
                                          ? provider_->activeSubscription()
                                          : findSubscription(args_.positional[0]);
    if (!sub) {
      return fail(args_.positional.isEmpty()
                      ? QStringLiteral("No subscriptions")
                      : QStringLiteral("No subscription matches \"%1\"").arg(args_.positional[0]));
    }
    // The subscription is captured as a copy, because the answer can come after refresh() has
    // returned. The name printed is therefore the one from before the refresh.
    provider_->refreshSubscription(sub->id, [this, sub](Result<int> count) {
      if (!count) return fail(count.errorMessage());
      if (json()) {
        OutJson(QJsonObject{{"id", sub->id}, {"name", sub->name}, {"servers", *count}});
      } else {
        Out(QStringLiteral("Refreshed \"%1\": %2 servers.").arg(sub->name).arg(*count));
      }
      finish(0);
    });
  }

  // ---- servers ----

  std::optional<Server> findServer(const QString& wanted, QString& error) const {
    // Tries the position first, then the id, then the name. The error text is set when the result
    // is empty, and callers read it in that case alone.
    const QList<Server> list = provider_->servers();
    bool isNumber = false;
    const int index = wanted.toInt(&isNumber);
    // Positions count from 1, as printServers shows them: "3" gives list[2]. A number outside the
    // list is not an error yet; it goes on to the id and name searches, so in a list of 12 "2024"
    // can still find a server of that name.
    if (isNumber && index >= 1 && index <= list.size()) return list[index - 1];
    for (const Server& s : list) {
      if (s.id == wanted) return s;
    }
    std::optional<Server> byName;
    for (const Server& s : list) {
      if (s.displayName.compare(wanted, Qt::CaseInsensitive) != 0) continue;
      // A second server with the same name stops the search, because picking one silently could
      // connect to a server the user did not mean.
      if (byName) {
        error = QStringLiteral("Several servers are named \"%1\"; use its number or id").arg(wanted);
        return std::nullopt;
      }
      byName = s;
    }
    if (!byName) error = QStringLiteral("No server matches \"%1\" in the active subscription").arg(wanted);
    return byName;
  }

  void printServers() {
    const QList<Server> list = provider_->servers();
    // Without a selection the comparisons below are false for every server, so no row is marked
    // and the heading says which one connect would use.
    const std::optional<QString> selected = provider_->selectedServerId();
    if (json()) {
      QJsonArray array;
      for (qsizetype i = 0; i < list.size(); ++i) {
        const Server& s = list[i];
        // The same counting from 1 that findServer expects, so a script can pass this number back
        // to select or connect.
        array.append(QJsonObject{{"index", int(i + 1)},
                                 {"id", s.id},
                                 {"name", s.displayName},
                                 {"flag", s.flagCode},
                                 {"pingMs", s.pingMs},
                                 {"selected", selected == s.id}});
      }
      OutJson(array);
      return;
    }
    const auto sub = provider_->activeSubscription();
    if (!sub) {
      Out(QStringLiteral("No subscriptions. Add one with: keelhaven import URL"));
      return;
    }
    Out(QStringLiteral("%1 (%2), %3 mode%4")
            .arg(sub->name, sub->id, nameOf(provider_->selectionMode()),
                 selected ? QString() : QStringLiteral(", connect picks the first")));
    for (qsizetype i = 0; i < list.size(); ++i) {
      const Server& s = list[i];
      // The number is padded to two places, " 7" and "12", so that the columns line up up to 99
      // servers.
      Out(QStringLiteral("%1 %2. %3%4  %5  %6")
              .arg(selected == s.id ? "*" : " ")
              .arg(i + 1, 2)
              .arg(s.flagCode.isEmpty() ? QString() : s.flagCode + u' ', s.displayName,
                   PingText(s.pingMs), s.id));
    }
  }

  void progress() {
    // Silent in JSON mode, and outside a measurement, where the two counts mean nothing.
    if (!measuring_ || json()) return;
    const QString line = QStringLiteral("Measuring %1 of %2 servers...").arg(measured_).arg(to_measure_);
    // On a terminal the line is rewritten in place; otherwise one line per step.
    if (isatty(STDERR_FILENO)) {
      // The carriage return goes first, so the cursor stays at the end of the text. The total is
      // fixed and the count only grows, so a new line is at least as long as the old one and
      // leaves no remains of it.
      Print(stderr, u'\r' + line);
    } else {
      Err(line);
    }
  }

  void servers() {
    if (!wantPositional(0, 0)) return;
    // Without a subscription there is nothing to measure, and printServers() gives the hint, or an
    // empty array, itself.
    if (!args_.has("ping") || !provider_->activeSubscription()) {
      printServers();
      return finish(0);
    }
    // The provider measures the subscription named by the active id.
    provider_->setActive(provider_->activeSubscription()->id);
    // Must be set before refreshAllPings(), since Meter drops requests while it is false.
    measuring_ = true;
    to_measure_ = int(provider_->activeSubscription()->servers.size());
    progress();
    // Connected before the measurement starts, so that a change signalled during the call itself
    // is not missed.
    QObject::connect(provider_.get(), &SubscriptionProvider::changed, this, [this] {
      // The signal tells of any change in the provider, so the handler waits until the measurement
      // is over. Clearing measuring_ keeps later signals from printing the list a second time.
      if (!measuring_ || provider_->isMeasuringActiveSubscription()) return;
      measuring_ = false;
      // Ends the progress line that was being rewritten in place, so that the list starts on a
      // line of its own.
      if (!json() && isatty(STDERR_FILENO)) Print(stderr, QStringLiteral("\n"));
      printServers();
      finish(0);
    });
    provider_->refreshAllPings();
    // If nothing is being measured after the call, there may be no later signal to end the
    // command, so it is ended from here.
    if (!provider_->isMeasuringActiveSubscription()) {
      measuring_ = false;
      printServers();
      finish(0);
    }
  }

  void select() {
    if (!wantPositional(1, 1)) return;
    if (!provider_->activeSubscription()) return fail(QStringLiteral("No subscriptions"));
    // The provider keeps selections per subscription and needs the active id set.
    provider_->setActive(provider_->activeSubscription()->id);
    // "auto" is taken as a keyword before the search, so a server with that very name has to be
    // chosen by its number or id.
    if (args_.positional[0] == QLatin1String("auto")) {
      provider_->selectServer(std::nullopt);
      Out(QStringLiteral("Connect now picks the first server of the list (%1 mode).")
              .arg(nameOf(provider_->selectionMode())));
      return finish(0);
    }
    QString error;
    const std::optional<Server> server = findServer(args_.positional[0], error);
    if (!server) return fail(error);
    provider_->selectServer(server->id);
    Out(QStringLiteral("Selected %1 (%2).").arg(server->displayName, server->id));
    finish(0);
  }

  // ---- the tunnel ----

  QString connectionRecordPath() const {
    return JsonFilePreferenceStore::defaultDirectory() + QStringLiteral("/connection.json");
  }
  std::optional<ConnectionRecord> readConnectionRecord() const {
    QFile f(connectionRecordPath());
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // Reads at most 1 MiB (1 << 20 bytes). A longer file is cut off, normally fails to parse, and
    // is then treated like a missing record.
    return ConnectionRecord::fromJson(QJsonDocument::fromJson(f.read(1 << 20)).object());
  }
  void writeConnectionRecord(const ConnectionRecord& record) const {
    // QSaveFile does not create directories, and this may be the first thing written there.
    QDir().mkpath(JsonFilePreferenceStore::defaultDirectory());
    // Writes to a temporary file that replaces the old one on commit(), so a "status --watch"
    // running at the same time reads either the old record or the new one, not half of each.
    // Failures are passed over: the tunnel is up all the same, and just the details in "status"
    // are lost.
    QSaveFile f(connectionRecordPath());
    if (!f.open(QIODevice::WriteOnly)) return;
    // Set while the file is still empty, so the record is at no time readable by other users with
    // content in it.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    f.write(QJsonDocument(record.toJson()).toJson(QJsonDocument::Compact));
    f.commit();
  }

  QJsonObject checksJson() const {
    return {{"dnsHealth", OptionalName(vpn_->dnsHealthStatus())},
            {"dnsCertificate", OptionalName(vpn_->dnsCertCheckResult())},
            {"connectivity", OptionalName(vpn_->connectivityStatus())}};
  }

  // Prints the service's new log entries to standard error as they come.
  void followLog() {
    // Has to be called before the operation on vpn_ whose messages are wanted. The signal does not
    // say what changed, so the handler compares the service's state with what it has already
    // shown.
    QObject::connect(vpn_.get(), &VpnService::changed, this, [this] {
      const QList<VpnLogEntry>& logs = vpn_->logs();
      // Starts after the entries already handled: with 3 handled and 5 in the log, entries 3 and 4
      // are printed. This relies on the log growing at its end.
      for (qsizetype i = printed_logs_; i < logs.size(); ++i) {
        if (!json()) Err(logs[i].level + QStringLiteral(": ") + logs[i].message);
        // Warnings are collected in JSON mode too, because they go into the connection record and
        // its JSON output.
        if (logs[i].level == QLatin1String("WARNING")) warnings_.append(logs[i].message);
      }
      printed_logs_ = logs.size();
      // A new configuration in the service means that another candidate is being tried. The second
      // test skips the case where there is none.
      if (vpn_->lastConfig() != announced_config_ && vpn_->lastConfig()) {
        announced_config_ = vpn_->lastConfig();
        // The server is found by comparing configuration texts. For "disconnect" candidates_ is
        // empty, so nothing is announced.
        for (const Server& s : candidates_) {
          if (s.config == *announced_config_ && !json())
            Err(QStringLiteral("Trying %1 (%2)...").arg(s.displayName, s.id));
        }
      }
    });
  }

  void connectTunnel() {
    if (!wantPositional(0, 1)) return;
    if (args_.positional.isEmpty()) {
      candidates_ = connect_orchestrator::candidateServersFor(*provider_);
    } else {
      QString error;
      const std::optional<Server> server = findServer(args_.positional[0], error);
      if (!server) return fail(error);
      // A server named by the user is the single candidate, so there is no falling back to another
      // one if it fails.
      candidates_ = {*server};
    }
    if (candidates_.isEmpty())
      return fail(QStringLiteral("No servers to connect to; import a subscription first"));
    // Before initialize(), so that the log entries made during start-up are shown as well.
    followLog();
    vpn_->initialize([this] {
      connect_orchestrator::connectToCandidates(*vpn_, candidates_, split_.get(), [this](bool ok) {
        if (!ok) return fail(vpn_->lastErrorText());
        // Wait for the checks (and any DNS switch they lead to), then report.
        auto report = [this] {
          // Called from the timer and again on every change, so reported_ makes sure that the
          // record is written and the result printed once. While the service is busy the call does
          // nothing and waits for a later change.
          if (reported_ || vpn_->busy()) return;
          reported_ = true;
          // The connect succeeded earlier, but the tunnel may have gone down again while the
          // checks ran, so the state is tested once more before success is reported.
          if (vpn_->status() != ConnectionStatus::connected)
            return fail(vpn_->lastErrorText().isEmpty() ? QStringLiteral("The tunnel went down")
                                                        : vpn_->lastErrorText());
          ConnectionRecord record;
          for (const Server& s : candidates_) {
            // Names the server that was really used, which need not be the first candidate. If two
            // candidates have the same configuration, the later one is recorded.
            if (vpn_->lastConfig() == s.config) {
              record.serverId = s.id;
              record.serverName = s.displayName;
            }
          }
          // The time is taken after the checks, so the elapsed time in "status" counts from this
          // report rather than from the moment the tunnel came up.
          record.connectedAt = QDateTime::currentDateTime();
          record.checks = checksJson();
          record.warnings = warnings_;
          writeConnectionRecord(record);
          if (json()) {
            QJsonObject o = record.toJson();
            // Added to the printed copy alone. The stored record has no status, because "status"
            // asks the daemon for it.
            o.insert(QStringLiteral("status"), vpn_->statusName());
            OutJson(o);
          } else {
            Out(QStringLiteral("Connected to %1 (%2).").arg(record.serverName, record.serverId));
            Out(checksLine(record.checks));
          }
          finish(0);
        };
        QObject::connect(vpn_.get(), &VpnService::changed, this, report);
        // Needed besides the signal: if the service is already idle, no further change may come,
        // and the command would wait forever.
        QTimer::singleShot(0, this, report);
      });
    });
  }

  // Works on the JSON object and not on the service, so that connect can print fresh checks and
  // status the ones read from the file.
  static QString checksLine(const QJsonObject& checks) {
    auto text = [&](const char* key) {
      const QJsonValue v = checks[QLatin1String(key)];
      return v.isString() ? v.toString() : QStringLiteral("not run");
    };
    return QStringLiteral("Checks: DNS %1, DNS certificate %2, connectivity %3")
        .arg(text("dnsHealth"), text("dnsCertificate"), text("connectivity"));
  }

  void disconnectTunnel() {
    if (!wantPositional(0, 0)) return;
    followLog();
    vpn_->disconnect([this] {
      // Still connected after the attempt means that it failed; the newest log entry then serves
      // as the reason.
      if (vpn_->status() == ConnectionStatus::connected) {
        return fail(vpn_->logs().isEmpty() ? QStringLiteral("The tunnel could not be stopped")
                                           : vpn_->logs().last().message);
      }
      // Without this, a later connection made by another client would be shown with this server
      // and its old start time, since "status" trusts the file whenever the daemon says it is
      // connected.
      QFile::remove(connectionRecordPath());
      if (json()) {
        OutJson(QJsonObject{{"status", vpn_->statusName()}});
      } else {
        Out(QStringLiteral("Disconnected."));
      }
      finish(0);
    });
  }

  void status() {
    if (!wantPositional(0, 0)) return;
    bool ok = false;
    const int interval = args_.has("interval") ? args_.value("interval").toInt(&ok) : 2;
    // "0", "-1", "1.5" and "abc" all end here: toInt() fails or the value is below 1. Without the
    // option the interval is 2 seconds.
    if (args_.has("interval") && (!ok || interval < 1))
      return usage(QStringLiteral("--interval needs a whole number of seconds"));
    statusOnce([this, interval](bool succeeded) {
      // The exit code tells whether the daemon answered, not whether the tunnel is up: a
      // disconnected tunnel still gives 0.
      if (!args_.has("watch")) return finish(succeeded ? 0 : 1);
      auto* timer = new QTimer(this);
      timer->setInterval(std::chrono::seconds(interval));
      // While watching, a failed query is printed and the next tick tries again, so the watch
      // survives a restart of the daemon. Nothing here calls finish(); the process runs until it
      // is stopped from outside.
      QObject::connect(timer, &QTimer::timeout, this, [this] { statusOnce([](bool) {}); });
      timer->start();
    });
  }

  // Two queries in a row, the daemon's state and then its list of backends; done is called once,
  // with false when the first one fails.
  void statusOnce(std::function<void(bool)> done) {
    engine_->queryStatus(this, [this, done](Result<DaemonStatus> daemon) {
      if (!daemon) {
        Err(QStringLiteral("keelhaven: ") + daemon.errorMessage());
        return done(false);
      }
      engine_->getObservatoryStatus(this, [this, daemon, done](Result<QList<QJsonObject>> list) {
        // A failure here is not fatal: the list is taken as empty and the backend is shown as "-"
        // or null.
        const QList<QJsonObject> observatory = list.ok() ? list.value() : QList<QJsonObject>();
        printStatus(*daemon, observatory);
        done(true);
      });
    });
  }

  void printStatus(const DaemonStatus& daemon, const QList<QJsonObject>& observatory) {
    // The file is read just when the daemon reports a connection, so a record left from a tunnel
    // that has since gone down is not shown.
    const std::optional<ConnectionRecord> record =
        daemon.connected ? readConnectionRecord() : std::nullopt;
    const std::optional<QJsonObject> backend = pickActiveBackend(observatory);
    // -1 means that there is no record. A clock set back after connecting would give a negative
    // difference, for example -5, which is raised to 0.
    const qint64 elapsed =
        record ? std::max<qint64>(0, record->connectedAt.secsTo(QDateTime::currentDateTime())) : -1;
    const QString state = daemon.connected ? QStringLiteral("connected") : QStringLiteral("disconnected");
    if (json()) {
      QJsonObject o{{"status", state},
                    {"killSwitch", daemon.killSwitchEnabled},
                    {"server", record ? QJsonValue(QJsonObject{{"id", record->serverId},
                                                               {"name", record->serverName}})
                                      : QJsonValue(QJsonValue::Null)},
                    {"backend", backend ? QJsonValue(*backend) : QJsonValue(QJsonValue::Null)},
                    {"elapsedSeconds", elapsed >= 0 ? QJsonValue(elapsed) : QJsonValue(QJsonValue::Null)},
                    {"checks", record ? QJsonValue(record->checks) : QJsonValue(QJsonValue::Null)},
                    {"warnings", QJsonArray::fromStringList(record ? record->warnings : QStringList())}};
      // While watching, each object takes one line, so a reader can split the stream at the
      // newlines.
      OutJson(o, args_.has("watch") ? QJsonDocument::Compact : QJsonDocument::Indented);
      return;
    }
    if (args_.has("watch")) Out(QStringLiteral("--- %1").arg(QDateTime::currentDateTime().toString(Qt::ISODate)));
    Out(QStringLiteral("Status: ") + state);
    if (daemon.connected) {
      // A connection without a record was not made by this command line, or its record could not
      // be written or read; the daemon's own answer still holds.
      Out(QStringLiteral("Server: ") +
          (record ? QStringLiteral("%1 (%2)").arg(record->serverName, record->serverId)
                  : QStringLiteral("unknown (not connected by this command line)")));
      Out(QStringLiteral("Backend: ") +
          (backend ? QStringLiteral("%1 (%2 ms)")
                         .arg((*backend)["outboundTag"].toString())
                         .arg((*backend)["delayMs"].toInteger())
                   : QStringLiteral("-")));
      if (record) Out(QStringLiteral("Elapsed: ") + VpnService::formatDuration(std::chrono::seconds(elapsed)));
      if (record) Out(checksLine(record->checks));
      for (const QString& w : record ? record->warnings : QStringList()) Out(QStringLiteral("Warning: ") + w);
    }
    Out(QStringLiteral("Kill switch: ") + (daemon.killSwitchEnabled ? "on" : "off"));
  }

  void killSwitch() {
    if (!wantPositional(1, 1)) return;
    const QString& v = args_.positional[0];
    if (v != QLatin1String("on") && v != QLatin1String("off"))
      return usage(QStringLiteral("kill-switch takes on or off"));
    const bool on = v == QLatin1String("on");
    // The switch is set from the callback of initialize(), and the message then uses the service's
    // status to tell whether it waits for the next connect.
    vpn_->initialize([this, on] {
      vpn_->setKillSwitchEnabled(on, [this, on](Result<bool> result) {
        if (!result) return fail(QStringLiteral("Kill switch error: ") + result.errorMessage());
        Out(QStringLiteral("Kill switch %1%2.")
                .arg(on ? "on" : "off",
                     vpn_->status() == ConnectionStatus::connected
                         ? QString()
                         : QStringLiteral(" (applies from the next connect)")));
        finish(0);
      });
    });
  }

  // ---- DNS ----

  std::optional<DnsServerEntry> findDns(const QList<DnsServerEntry>& entries, const QString& wanted) {
    bool isNumber = false;
    const int index = wanted.toInt(&isNumber);
    // Positions count from 1 as in printDns. A number out of range goes on to the search by id and
    // label, where, unlike with servers, the first match is taken without a check for duplicates.
    if (isNumber && index >= 1 && index <= entries.size()) return entries[index - 1];
    for (const DnsServerEntry& e : entries) {
      if (e.id == wanted || e.label.compare(wanted, Qt::CaseInsensitive) == 0) return e;
    }
    return std::nullopt;
  }

  void printDns(const QList<DnsServerEntry>& entries) {
    if (json()) {
      QJsonArray array;
      for (qsizetype i = 0; i < entries.size(); ++i) {
        // The stored form of the entry with two extra fields, its position and the server string
        // built from it, both made for the output alone.
        QJsonObject o = entries[i].toJson();
        o.insert(QStringLiteral("index"), int(i + 1));
        o.insert(QStringLiteral("server"), buildVelaDnsServerString(entries[i]));
        array.append(o);
      }
      OutJson(array);
      return;
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
      const DnsServerEntry& e = entries[i];
      Out(QStringLiteral("%1 %2. %3  %4 %5  %6%7")
              .arg(e.enabled ? "+" : "-")
              .arg(i + 1, 2)
              .arg(e.label, dnsProtocolLabel(e.protocol), buildVelaDnsServerString(e), e.id,
                   e.builtin ? QStringLiteral(" (built in)") : QString()));
    }
  }

  void dns() {
    // value(0) gives an empty string when "dns" stands alone, where operator[] would not be
    // allowed; that case then falls through to the usage message at the end.
    const QString sub = args_.positional.value(0);
    const QStringList rest = args_.positional.mid(1);
    // Every subcommand starts from this list. The helpers below return a changed list and nothing
    // is stored before saveDns(), so a refused change leaves the settings as they were.
    QList<DnsServerEntry> entries = readVpnSettings(store_).dnsServerEntries;
    if (sub == QLatin1String("list") && rest.isEmpty()) {
      printDns(entries);
      return finish(0);
    }
    if (sub == QLatin1String("add") && rest.size() == 2) {
      const DnsServerFormErrors errors = validateDnsServerForm(rest[0], rest[1]);
      // If both fields are wrong, the name is reported first.
      if (!errors.valid())
        return fail(errors.name ? QStringLiteral("The name must not be empty")
                                : QStringLiteral("\"%1\" is not an IP address").arg(rest[1]));
      DnsProtocol protocol = kDefaultNewDnsServerProtocol;
      if (args_.has("protocol")) {
        // Lower-cased first, so "DoT" is accepted as "dot".
        const auto p = fromName<DnsProtocol>(args_.value("protocol").toLower());
        if (!p) return usage(QStringLiteral("--protocol takes udp, dot or doh"));
        protocol = *p;
      }
      // The last argument is the current time in microseconds, made from milliseconds:
      // 1700000000000 becomes 1700000000000000.
      const DnsServerEntry entry = newCustomDnsServerEntry(
          entries, rest[0], protocol, rest[1], args_.value("host"),
          QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000);
      return saveDns(withDnsServerAdded(entries, entry),
                     QStringLiteral("Added %1 (%2).").arg(entry.label, entry.id));
    }
    if ((sub == QLatin1String("enable") || sub == QLatin1String("disable") ||
         sub == QLatin1String("remove")) &&
        rest.size() == 1) {
      // Turns the number, id or label from the user into an entry; the helpers then work with its
      // id, which does not depend on the position in the list.
      const std::optional<DnsServerEntry> entry = findDns(entries, rest[0]);
      if (!entry) return fail(QStringLiteral("No DNS server matches \"%1\"").arg(rest[0]));
      if (sub == QLatin1String("remove")) {
        const DnsDeleteResult result = withDnsServerDeleted(entries, entry->id);
        if (result.outcome == DnsDeleteOutcome::builtin)
          return fail(QStringLiteral("%1 is built in and cannot be removed; disable it instead").arg(entry->label));
        return saveDns(result.entries, QStringLiteral("Removed %1.").arg(entry->label));
      }
      const bool enable = sub == QLatin1String("enable");
      const DnsEnableResult result = withDnsServerEnabled(entries, entry->id, enable);
      // The last enabled server cannot be disabled, so the list keeps at least one in use.
      if (result.outcome == DnsEnableOutcome::keepOneEnabled)
        return fail(QStringLiteral("%1 is the only enabled DNS server; enable another first").arg(entry->label));
      return saveDns(result.entries, QStringLiteral("%1 %2.").arg(enable ? "Enabled" : "Disabled", entry->label));
    }
    // Reached by an unknown subcommand as well as by a known one with the wrong number of
    // arguments, which is why dns() does not call wantPositional().
    usage(QStringLiteral("dns takes list, add NAME ADDRESS, enable DNS, disable DNS or remove DNS"));
  }

  void saveDns(const QList<DnsServerEntry>& entries, const QString& message) {
    vpn_->setDnsServerEntries(entries);
    // In JSON mode the whole new list replaces the message, so a script sees the new positions,
    // which shift after a removal.
    if (json()) {
      printDns(entries);
    } else {
      Out(message + QStringLiteral(" The DNS servers apply from the next connect."));
    }
    finish(0);
  }

  // Members are built in this order and destroyed in reverse. The services further down are given
  // references to the store, the network manager, the engine and the meter above them, so a member
  // must stay below those it uses.
  Args args_;
  ConfigService config_;
  JsonFilePreferenceStore store_;
  QNetworkAccessManager http_;
  std::unique_ptr<VpnclientLibvelaEngine> engine_;
  std::unique_ptr<Meter> meter_;
  std::unique_ptr<SubscriptionProvider> provider_;
  std::unique_ptr<SplitTunnelProvider> split_;
  std::unique_ptr<NetworkChecks> checks_;
  std::unique_ptr<VpnService> vpn_;
  int exit_code_ = 0;

  bool measuring_ = false;
  int measured_ = 0;
  int to_measure_ = 0;
  // A member rather than a local, because the callbacks that connect, announce and report run
  // after connectTunnel() has returned.
  QList<Server> candidates_;
  qsizetype printed_logs_ = 0;
  std::optional<QString> announced_config_;
  QStringList warnings_;
  bool reported_ = false;
};

}  // namespace
}  // namespace kh::client::cli

int main(int argc, char** argv) {
  // The result goes to a copy of the original standard output; descriptor 1 becomes standard
  // error for everything else in the process.
  if (const int result = ::dup(STDOUT_FILENO); result >= 0) {
    // The result stream is switched when both calls succeed; otherwise g_result keeps its default,
    // stdout. The copy has to be made before dup2(), which replaces descriptor 1 and would lose
    // the original output.
    if (FILE* stream = ::fdopen(result, "w"); stream && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
      kh::client::cli::g_result = stream;
    }
  }
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("keelhaven"));
  using namespace kh::client;
  using namespace kh::client::cli;
  // Read through Qt, so the application object has to exist first.
  Result<Args> args = ParseArgs(QCoreApplication::arguments());
  if (!args) {
    Err(QStringLiteral("keelhaven: ") + args.errorMessage());
    Print(stderr, QString::fromLatin1(kUsage));
    return 2;
  }
  // "--help" wins over whatever command stands beside it. The text was asked for, so it goes to
  // the result stream with exit code 0; the misuse cases go to standard error with 2.
  if (args->has("help") || args->command == QLatin1String("help")) {
    Print(g_result, QString::fromLatin1(kUsage));
    return 0;
  }
  if (args->command.isEmpty()) {
    Print(stderr, QString::fromLatin1(kUsage));
    return 2;
  }
  Cli cli(std::move(args).value());
  // Queued so that the command begins once the event loop runs, on which finish() and the
  // asynchronous answers depend.
  QTimer::singleShot(0, &cli, [&cli] { cli.start(); });
  return app.exec();
}
