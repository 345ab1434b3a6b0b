// The start-up configuration: KEY=VALUE lines of the environment file ".env" shipped with the
// application's assets, with a default for every key that the file does not set.
#pragma once

#include <QHash>
#include <QString>
#include <QStringView>

#include <functional>
#include <optional>

namespace kh::client {

// The assignments of an environment file. Lines are read one by one: blank lines and lines that
// start with "#" are skipped, an "export " prefix is dropped, the key is what stands before the
// first "=" and the value what follows, both trimmed; a line without "=" or with an empty key is
// skipped. A value in matching single or double quotes is taken between them as written (in
// double quotes \n, \", \\ are unescaped); an unquoted value ends at a " #" comment. A key set
// twice takes its last value.
QHash<QString, QString> parseEnvFile(QStringView text);

// The file's text, or the reason it cannot be used: not a regular file, unreadable, larger than
// `maxBytes`, or not UTF-8.
struct EnvFileText {
  std::optional<QString> text;
  QString error;
};
EnvFileText readEnvFile(const QString& path, qint64 maxBytes = 64 * 1024);

class ConfigService {
 public:
  // Where start-up lines go; standard output by default.
  using Printer = std::function<void(const QString& line)>;

  // Reads the environment file at `envPath` when initialised.
  explicit ConfigService(QString envPath, Printer print = {});

  // The file beside the other assets: "assets/.env" in the directory of the running program.
  static QString defaultEnvFilePath();

  // Loads the file and prints the outcome. When the file cannot be loaded every key keeps its
  // default; nothing else fails.
  void initialize();

  QString appName() const;          // APP_NAME, "Keelhaven VPN"
  bool debugMode() const;           // DEBUG_MODE, false: log entries also go to the debug output
  bool enableLogging() const;       // ENABLE_LOGGING, true: log entries are recorded at all
  bool autoConnectOnStart() const;  // AUTO_CONNECT_ON_START, false

  // The value of a key as the file set it, absent when it did not.
  std::optional<QString> value(const QString& key) const;

 private:
  // True exactly when the value, lower-cased, is "true"; `fallback` when the key is not set.
  bool flag(const QString& key, bool fallback) const;

  QString env_path_;
  Printer print_;
  QHash<QString, QString> values_;
};

}  // namespace kh::client
