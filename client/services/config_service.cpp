/*
 * Turns the text of an environment file into a table of strings and answers typed questions from
 * it. initialize runs readEnvFile, then parseEnvFile, and replaces the whole table. Before it
 * runs, or after a failed load, the table is empty and the getters give their defaults. Values
 * stay strings until a getter interprets them.
 */
#include "client/services/config_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTextStream>
#include <cstdio>

namespace kh::client {
namespace {

// The text between matching quotes at the start of `value`, or absent when it is not quoted.
std::optional<QString> Unquote(QStringView value) {
  // A lone quote character cannot be both the opening and the closing one.
  if (value.size() < 2) return std::nullopt;
  const QChar quote = value.front();
  if (quote != u'"' && quote != u'\'') return std::nullopt;
  if (quote == u'\'') {
    // The first closing quote ends the value and the rest of the line is dropped: 'a' b gives a.
    const qsizetype end = value.indexOf(u'\'', 1);
    if (end < 0) return std::nullopt;
    return value.mid(1, end - 1).toString();
  }
  QString out;
  for (qsizetype i = 1; i < value.size(); ++i) {
    const QChar c = value[i];
    if (c == u'"') return out;
    // The backslash takes the next character with it, so \" does not end the value. An unknown
    // escape keeps both characters: \t stays a backslash and a t.
    if (c == u'\\' && i + 1 < value.size()) {
      const QChar next = value[++i];
      if (next == u'n') {
        out += u'\n';
      } else if (next == u'"' || next == u'\\') {
        out += next;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

QStringView StripComment(QStringView value) {
  // Starts at 1 because a # opens a comment only after whitespace; a value that begins with #,
  // such as #fff, is kept.
  for (qsizetype i = 1; i < value.size(); ++i) {
    if (value[i] == u'#' && value[i - 1].isSpace()) return value.left(i).trimmed();
  }
  return value;
}

void PrintToStdout(const QString& line) {
  QTextStream out(stdout);
  out << line << Qt::endl;
}

}  // namespace

QHash<QString, QString> parseEnvFile(QStringView text) {
  QHash<QString, QString> values;
  for (QStringView line : text.split(u'\n')) {
    line = line.trimmed();  // also drops the "\r" of CRLF lines
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    if (line.startsWith(u"export ")) line = line.mid(7).trimmed();
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0) continue;
    const QStringView key = line.left(eq).trimmed();
    if (key.isEmpty()) continue;
    const QStringView raw = line.mid(eq + 1).trimmed();
    std::optional<QString> quoted = Unquote(raw);
    // An unterminated quote gives nothing from Unquote, so the text is treated as unquoted and
    // keeps its opening quote.
    values.insert(key.toString(), quoted ? *quoted : StripComment(raw).toString());
  }
  return values;
}

EnvFileText readEnvFile(const QString& path, qint64 maxBytes) {
  // Opening a FIFO or a device would wait for a writer and hold up the start; a directory cannot
  // be read at all.
  const QFileInfo info(path);
  // A path that does not exist passes this check, so that open below fails and supplies the
  // system's reason.
  if (info.exists() && !info.isFile()) return {std::nullopt, path + QStringLiteral(": not a file")};
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return {std::nullopt, path + QStringLiteral(": ") + file.errorString()};
  // One byte more than allowed tells a file at the limit from a larger one.
  const QByteArray bytes = file.read(maxBytes + 1);
  if (file.error() != QFileDevice::NoError)
    return {std::nullopt, path + QStringLiteral(": ") + file.errorString()};
  if (bytes.size() > maxBytes)
    return {std::nullopt, path + QStringLiteral(": larger than %1 bytes").arg(maxBytes)};
  // Stateless makes a character cut off at the end of the bytes an error instead of holding it
  // back for a next call.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The assignment to QString runs the conversion, so hasError has an answer only after it.
  QString text = decode(bytes);
  if (decode.hasError()) return {std::nullopt, path + QStringLiteral(": not valid UTF-8")};
  return {std::move(text), {}};
}

// An empty std::function throws when called, so it is replaced here and initialize can call print_
// unchecked.
ConfigService::ConfigService(QString envPath, Printer print)
    : env_path_(std::move(envPath)), print_(print ? std::move(print) : Printer(PrintToStdout)) {}

QString ConfigService::defaultEnvFilePath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/.env");
}

void ConfigService::initialize() {
  EnvFileText file = readEnvFile(env_path_);
  if (!file.text) {
    // Forgets what an earlier successful load left, so that the defaults printed below really
    // apply.
    values_.clear();
    print_(QStringLiteral("⚠️  ConfigService: Could not load .env file: ") + file.error);
    print_(QStringLiteral("Using default values"));
    return;
  }
  values_ = parseEnvFile(*file.text);
  print_(QStringLiteral("✅ ConfigService: .env loaded successfully"));
}

std::optional<QString> ConfigService::value(const QString& key) const {
  auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  return *it;
}

bool ConfigService::flag(const QString& key, bool fallback) const {
  std::optional<QString> v = value(key);
  if (!v) return fallback;
  // The fallback covers only an absent key. ENABLE_LOGGING=yes or an empty value reads as false,
  // although that flag defaults to true.
  return v->toLower() == u"true";
}

QString ConfigService::appName() const {
  return value(QStringLiteral("APP_NAME")).value_or(QStringLiteral("Keelhaven VPN"));
}

bool ConfigService::debugMode() const { return flag(QStringLiteral("DEBUG_MODE"), false); }

bool ConfigService::enableLogging() const { return flag(QStringLiteral("ENABLE_LOGGING"), true); }

bool ConfigService::autoConnectOnStart() const {
  return flag(QStringLiteral("AUTO_CONNECT_ON_START"), false);
}

}  // namespace kh::client
