#include "client/engine/linux_paths.h"

#include <QDir>
#include <QFileInfo>

namespace kh::client {

QString bundleLibDirFor(const QString& executableDir) {
  const QString lib = executableDir + QStringLiteral("/lib");
  return QFileInfo(lib).isDir() ? lib : executableDir;
}

QString bundleLibDir() {
  // /proc/self/exe names the program itself, with every symbolic link on its way resolved.
  QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
  if (exe.isEmpty()) exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
  return bundleLibDirFor(QFileInfo(exe).absolutePath());
}

QString libVelaSoPath() { return bundleLibDir() + QStringLiteral("/libVela.so"); }

}  // namespace kh::client
