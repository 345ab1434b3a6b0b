/*
 * Holds the whole preference set in memory and mirrors it to one JSON file. The constructor reads
 * the file once; after that, reads are answered from values_, and write() changes values_ first
 * and then has save() rewrite the complete file. A failed load leaves values_ empty and the reason
 * in load_error_. A failed save goes back to the caller as a StoreResult and leaves memory ahead
 * of the disk until a later save succeeds.
 */
#include "client/models/json_file_preference_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtGlobal>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kh::client {
namespace {

// A preference file larger than this is not ours; reading it would only waste memory.
constexpr qint64 kMaxFileSize = 64LL * 1024 * 1024;

QString errnoText(const QString& what, int error) {
  return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

// Creates `path` and its missing parents with mode 0700, and narrows `path` itself to 0700 when
// it exists wider. The parents are only created, never changed: they may be shared.
std::optional<QString> ensurePrivateDirectory(const QString& path) {
  const QByteArray native = QFile::encodeName(QDir::cleanPath(path));
  // Each '/' or the end of the text closes one prefix: "/a/b" makes "/a", then "/a/b". Starting at
  // 1 skips the root's own slash.
  for (qsizetype i = 1; i <= native.size(); ++i) {
    if (i != native.size() && native[i] != '/') continue;
    const QByteArray prefix = native.left(i);
    // EEXIST also covers a plain file of that name. As a parent it makes the next mkdir fail; as
    // the last part it is caught by the S_ISDIR check below.
    if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST) {
      return errnoText(QStringLiteral("create ") + QFile::decodeName(prefix), errno);
    }
  }
  struct stat st {};
  if (::stat(native.constData(), &st) != 0) {
    return errnoText(QStringLiteral("stat ") + path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return path + QStringLiteral(" is not a directory");
  // 0077 selects the group and other bits: 0755 leaves 0055 and is narrowed, 0700 leaves 0 and
  // needs no chmod.
  if ((st.st_mode & 0077) != 0 && ::chmod(native.constData(), 0700) != 0) {
    return errnoText(QStringLiteral("chmod ") + path, errno);
  }
  return std::nullopt;
}

// write() may accept fewer bytes than asked, so the loop advances by what was taken and retries
// after a signal. On false, errno still belongs to the failed write, which save() reports.
bool writeAll(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

JsonFilePreferenceStore::JsonFilePreferenceStore(QString directory)
    : directory_(std::move(directory)) {
  load();
}

QString JsonFilePreferenceStore::defaultDirectory() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // Relative values are invalid and must be ignored.
  const QString base = QDir::isAbsolutePath(xdg)
                           ? xdg
                           : qEnvironmentVariable("HOME") + QStringLiteral("/.config");
  return base + QStringLiteral("/keelhaven");
}

QString JsonFilePreferenceStore::filePath() const {
  return directory_ + QLatin1Char('/') + QLatin1String(kFileName);
}

void JsonFilePreferenceStore::load() {
  const QByteArray path = QFile::encodeName(filePath());
  // With O_NOFOLLOW a symbolic link at this name fails to open, so its target is never read.
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // ENOENT is the normal first start: the store is empty and load_error_ stays empty.
    if (errno != ENOENT) load_error_ = errnoText(QStringLiteral("open ") + filePath(), errno);
    return;
  }
  struct stat st {};
  QByteArray data;
  bool readable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileSize;
  if (readable) {
    // A file left readable by others by an earlier version is narrowed at once.
    if ((st.st_mode & 0077) != 0) (void)::fchmod(fd, 0600);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readable = false;
      if (n <= 0) break;
      data.append(buffer, n);
      // The file can grow after fstat, so the limit is enforced again on the bytes actually read.
      if (data.size() > kMaxFileSize) {
        readable = false;
        break;
      }
    }
  }
  ::close(fd);
  if (!readable) {
    load_error_ = filePath() + QStringLiteral(" is not a readable preference file");
    return;
  }
  (void)ensurePrivateDirectory(directory_);

  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
  // False for a parse error and also for valid JSON of another shape. "[1, 2]" has no parse error,
  // so its message carries no detail.
  if (document.isObject()) {
    values_ = document.object();
    return;
  }
  load_error_ = filePath() + QStringLiteral(" is not a JSON object") +
                (parseError.error != QJsonParseError::NoError
                     ? QStringLiteral(": ") + parseError.errorString()
                     : QString());
  // Keep the damaged file for whoever wants to recover it; the next write starts afresh.
  const QByteArray aside =
      QFile::encodeName(directory_ + QLatin1Char('/') + QLatin1String(kUnreadableFileName));
  (void)::rename(path.constData(), aside.constData());
}

StoreResult JsonFilePreferenceStore::write(const QJsonObject& values,
                                           const QStringList& removals) {
  // Removals run after insertions, so a key named in both ends up absent.
  for (auto it = values.begin(); it != values.end(); ++it) values_.insert(it.key(), it.value());
  for (const QString& key : removals) values_.remove(key);
  return save();
}

StoreResult JsonFilePreferenceStore::save() const {
  if (std::optional<QString> error = ensurePrivateDirectory(directory_)) {
    return StoreResult::failure(*error);
  }
  // The temporary file sits beside the target because rename() cannot cross file systems. mkostemp
  // fills in the X's in place, so temp then holds the real name.
  const QByteArray target = QFile::encodeName(filePath());
  QByteArray temp = target + ".XXXXXX";
  // mkostemp creates the file with mode 0600 whatever the umask.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return StoreResult::failure(errnoText(QStringLiteral("create ") + filePath(), errno));

  const QByteArray data = QJsonDocument(values_).toJson(QJsonDocument::Indented);
  // The data must be flushed before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  const bool written = writeAll(fd, data) && ::fsync(fd) == 0;
  // Saved now because close and unlink may overwrite errno.
  const int writeErrno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.constData());
    return StoreResult::failure(errnoText(QStringLiteral("write ") + filePath(), writeErrno));
  }
  if (::rename(temp.constData(), target.constData()) != 0) {
    const int renameErrno = errno;
    ::unlink(temp.constData());
    return StoreResult::failure(errnoText(QStringLiteral("replace ") + filePath(), renameErrno));
  }
  // The rename itself is durable once the directory is flushed.
  const int dirFd = ::open(QFile::encodeName(directory_).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failing to open or flush the directory is not reported, since the new file is already in
  // place.
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace kh::client
