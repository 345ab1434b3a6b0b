/*
 * Rewrites a configuration so that its outbounds name a given network interface, and finds that
 * interface by running "ip" and reading its output. The two halves share no state: a caller
 * obtains a name from the lookup and passes it to the rewriting. The lookup takes the program
 * runner as a parameter, so its parsing can be exercised without touching the host.
 */
#include "client/engine/route_binding.h"

#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>

#include "client/utils/json_members.h"

namespace kh::client {
namespace {

// The name under which the core reads `key`, else `key` itself (a new member).
QString MemberNameOr(const QJsonObject& object, const QString& key) {
  // With "OutBounds" in the object and "outbounds" asked for, this gives "OutBounds", so that a
  // later insert overwrites that member instead of adding a second one.
  const QString name = memberNameIgnoringCase(object, key);
  return name.isEmpty() ? key : name;
}

}  // namespace

void injectSockoptInterface(QJsonObject& document, const QString& interfaceName) {
  const QString outboundsKey = MemberNameOr(document, QStringLiteral("outbounds"));
  // A missing or non-array member ends the work here, before anything is inserted, so the document
  // stays unchanged.
  if (!document.value(outboundsKey).isArray()) return;
  QJsonArray outbounds = document.value(outboundsKey).toArray();
  for (qsizetype i = 0; i < outbounds.size(); ++i) {
    if (!outbounds.at(i).isObject()) continue;
    QJsonObject outbound = outbounds.at(i).toObject();
    const QString streamKey = MemberNameOr(outbound, QStringLiteral("streamSettings"));
    QJsonObject stream = outbound.value(streamKey).toObject();  // a non-object is replaced
    const QString sockoptKey = MemberNameOr(stream, QStringLiteral("sockopt"));
    QJsonObject sockopt = stream.value(sockoptKey).toObject();
    // One "interface" member, whatever case an earlier one was written in.
    removeMembersIgnoringCase(sockopt, QStringLiteral("interface"));
    sockopt.insert(QStringLiteral("interface"), interfaceName);
    // The Qt JSON getters return copies, so each changed level has to be put back into its parent,
    // from the innermost outwards. Leaving out one of these steps would lose the change.
    stream.insert(sockoptKey, sockopt);
    outbound.insert(streamKey, stream);
    outbounds.replace(i, outbound);
  }
  document.insert(outboundsKey, outbounds);
}

std::optional<QString> parsePhysicalInterfaceFromRouteOutput(const QString& output) {
  // The word boundary keeps "nodev x" from matching. Only the first match of a line is examined,
  // so a line whose first device is the tunnel is skipped whole.
  static const QRegularExpression dev(QStringLiteral("\\bdev (\\S+)"));
  const QString tun = QString::fromUtf16(kTunInterfaceName);
  for (const QString& line : output.split(u'\n')) {
    const QRegularExpressionMatch m = dev.match(line);
    if (m.hasMatch() && m.captured(1) != tun) return m.captured(1);
  }
  return std::nullopt;
}

ProgramRunner systemProgramRunner(int timeoutMs) {
  return [timeoutMs](const QString& program,
                     const QStringList& arguments) -> std::optional<QString> {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // With the null device as its input, the program cannot block waiting for something to be
    // typed.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadOnly);
    // Starting and finishing each get the full timeout, so with 5000 ms a call can take about 10
    // s, plus up to 1 s after a kill. The calling thread is blocked meanwhile.
    if (!process.waitForStarted(timeoutMs)) return std::nullopt;
    if (!process.waitForFinished(timeoutMs)) {
      process.kill();
      // Gives the killed process a moment to end before the QProcess object is destroyed.
      process.waitForFinished(1000);
      return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
      return std::nullopt;
    return QString::fromLocal8Bit(process.readAllStandardOutput());
  };
}

std::optional<QString> findPhysicalDefaultInterface(const ProgramRunner& run) {
  // An empty function selects the real runner with its default timeout.
  const ProgramRunner runner = run ? run : systemProgramRunner();
  std::optional<QString> output = runner(
      QStringLiteral("ip"),
      {QStringLiteral("-o"), QStringLiteral("route"), QStringLiteral("show"), QStringLiteral("default")});
  if (!output) return std::nullopt;
  return parsePhysicalInterfaceFromRouteOutput(*output);
}

}  // namespace kh::client
