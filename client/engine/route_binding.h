// Binding a configuration's outbounds to the physical network interface, and finding that
// interface from the host's default routes. A latency measurement made while the tunnel is up
// must leave through the physical interface, not through the tunnel's own "vela0".
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kh::client {

// The TUN interface the client's documents create.
inline constexpr char16_t kTunInterfaceName[] = u"vela0";

// Sets "streamSettings"."sockopt"."interface" of every outbound object of `document` to
// `interfaceName`, creating the two objects where missing and replacing an earlier interface.
// Member names match without regard to case, as the core reads them: an outbound that says
// "StreamSettings" gets its interface there rather than a second, competing member. Elements of
// "outbounds" that are not objects are left alone; so is a document without "outbounds".
void injectSockoptInterface(QJsonObject& document, const QString& interfaceName);

// The device of the first line of `ip -o route show default` output whose first "dev NAME" is
// not the tunnel's own interface; absent when there is none.
std::optional<QString> parsePhysicalInterfaceFromRouteOutput(const QString& output);

// Runs a program with arguments and gives its standard output, or absent when it could not be
// started, did not finish, or exited with a status other than 0. Tests replace the real one.
using ProgramRunner = std::function<std::optional<QString>(const QString& program,
                                                           const QStringList& arguments)>;

// The real runner: the program is found through the search path; it is given `timeoutMs` to end.
ProgramRunner systemProgramRunner(int timeoutMs = 5000);

// The physical interface of the host's default route: `ip -o route show default` through
// `run`, parsed as above; absent when "ip" fails or no default route leaves through another
// interface than the tunnel's.
std::optional<QString> findPhysicalDefaultInterface(const ProgramRunner& run);

}  // namespace kh::client
