/*
 * Measures latency to a server through the native library, with several measurements running in
 * the background. A submitted request waits in a queue until a worker takes it; the worker builds
 * a configuration with a local SOCKS entrance, writes it to a short-lived file, has the library
 * ping through that entrance and reduces the answer to milliseconds or -1. The result returns
 * through a mailbox object to the thread that created the LatencyWorkers, so contexts must live on
 * that thread. One mutex guards the queue, the counters and the measuring function, and is
 * released while a measurement runs.
 */
#include "client/engine/latency_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>

#include <cerrno>
#include <cstring>
#include <limits>

#include "client/utils/json_members.h"

namespace kh::client {
namespace {

QString Errno(const QString& what) {
  return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// A write may take only part of the bytes, so the loop advances by what was accepted. Interrupted
// calls are repeated; a result of 0 counts as failure, which keeps the loop from spinning.
bool WriteAll(int fd, const QByteArray& bytes) {
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

Result<QJsonObject> ParseObject(const QString& text, const QString& what) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError)
    return ClientError{what + QStringLiteral(" is not valid JSON: ") + error.errorString()};
  if (!doc.isObject()) return ClientError{what + QStringLiteral(" is not a JSON object")};
  return doc.object();
}

Result<int> FreePort(const LibVelaNative& library) {
  Result<QString> envelope = library.getFreePorts(1);
  if (!envelope) return ClientError{envelope.errorMessage()};
  Result<QJsonValue> data = LibVelaNative::decodeCallResponse(*envelope);
  if (!data) return ClientError{data.errorMessage()};
  const QJsonValue first = data->toObject().value(u"ports").toArray().at(0);
  // A fraction such as 8080.5 becomes -1 here and fails the range check, while a missing entry or
  // a string such as "8080" fails isDouble.
  const qint64 port = first.toInteger(-1);
  if (!first.isDouble() || port < 1 || port > 65535 || first.toDouble() != double(port))
    return ClientError{QStringLiteral("libVela gave no free port")};
  return static_cast<int>(port);
}

}  // namespace

QString probeDocumentDir() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  // An empty result makes create fall back to a private directory.
  if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)) return {};
  const QFileInfo info(runtime);
  if (!info.isDir() || !info.isWritable()) return {};
  return runtime;
}

Result<std::unique_ptr<ProbeDocumentFile>> ProbeDocumentFile::create(const QString& dir,
                                                                     const QByteArray& contents) {
  QString base = dir.isEmpty() ? probeDocumentDir() : dir;
  QString privateDir;
  QByteArray path;
  int fd = -1;
  if (base.isEmpty()) {
    // No private runtime directory: a directory of our own in the shared temporary directory,
    // which nobody else can enter, holds the file.
    QByteArray templ = QFile::encodeName(QDir::tempPath() + QStringLiteral("/keelhaven-ping-XXXXXX"));
    if (!::mkdtemp(templ.data())) return ClientError{Errno(QStringLiteral("probe directory"))};
    privateDir = QFile::decodeName(templ);
    path = templ + "/probe.json";
    fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } else {
    path = QFile::encodeName(base + QStringLiteral("/keelhaven-ping-XXXXXX.json"));
    // The 5 is the length of ".json", which mkostemps leaves in place behind the characters it
    // replaces.
    fd = ::mkostemps(path.data(), 5, O_CLOEXEC);  // a fresh name, created 0600
  }
  if (fd < 0) {
    // Formatted first, because the rmdir below may overwrite errno.
    const QString error = Errno(QStringLiteral("probe document"));
    if (!privateDir.isEmpty()) ::rmdir(QFile::encodeName(privateDir).constData());
    return ClientError{error};
  }
  std::unique_ptr<ProbeDocumentFile> file(
      new ProbeDocumentFile(QFile::decodeName(path), std::move(privateDir)));
  // From here on the destructor removes the file on every way out.
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, contents)) {
    const QString error = Errno(QStringLiteral("probe document"));
    ::close(fd);
    return ClientError{error};
  }
  if (::close(fd) != 0) return ClientError{Errno(QStringLiteral("probe document"))};
  return file;
}

ProbeDocumentFile::~ProbeDocumentFile() {
  ::unlink(QFile::encodeName(path_).constData());
  if (!private_dir_.isEmpty()) ::rmdir(QFile::encodeName(private_dir_).constData());
}

Result<QJsonObject> buildProbeDocument(const LibVelaNative& library, const QString& config,
                                       int port, const std::optional<QString>& physicalInterface) {
  const QString trimmed = config.trimmed();
  Result<QJsonObject> document = ClientError{};
  if (trimmed.startsWith(u'{')) {
    document = ParseObject(trimmed, QStringLiteral("the server's configuration"));
  } else {
    Result<QString> converted = convertShareLinkToOutboundJson(library, trimmed);
    if (!converted) return ClientError{converted.errorMessage()};
    document = ParseObject(*converted, QStringLiteral("the converted share link"));
  }
  if (!document) return document;
  QJsonObject out = *document;
  if (physicalInterface) injectSockoptInterface(out, *physicalInterface);
  // A document may spell the key "Inbounds"; left in place, its entries would stand beside the
  // SOCKS one inserted next, since inserting replaces only the exact spelling.
  removeMembersIgnoringCase(out, QStringLiteral("inbounds"));
  out.insert(QStringLiteral("inbounds"),
             QJsonArray{QJsonObject{{QStringLiteral("port"), port},
                                    {QStringLiteral("listen"), QStringLiteral("127.0.0.1")},
                                    {QStringLiteral("protocol"), QStringLiteral("socks")},
                                    {QStringLiteral("settings"),
                                     QJsonObject{{QStringLiteral("udp"), true}}}}});
  return out;
}

Result<int> runLatencyMeasurement(const PingRequest& request) {
  Result<LibVelaNative> library = LibVelaNative::open(request.libraryPath);
  if (!library) return ClientError{library.errorMessage()};

  // Bound to the physical interface, the probe leaves past the tunnel when the tunnel is up.
  const std::optional<QString> physical = findPhysicalDefaultInterface(request.runProgram);
  Result<int> port = FreePort(*library);
  if (!port) return port;
  Result<QJsonObject> document = buildProbeDocument(*library, request.config, *port, physical);
  if (!document) return ClientError{document.errorMessage()};

  // The file must outlive the ping call below, which is given only its path; leaving the function
  // deletes it, on errors too.
  auto file = ProbeDocumentFile::create(request.documentDir,
                                        QJsonDocument(*document).toJson(QJsonDocument::Compact));
  if (!file) return ClientError{file.errorMessage()};
  // The proxy address repeats the port of the document's SOCKS entrance; with different ports the
  // request would not pass through the server being measured.
  const QJsonObject ping{
      {QStringLiteral("datDir"), request.libraryDir},
      {QStringLiteral("configPath"), (*file)->path()},
      {QStringLiteral("timeout"), request.timeoutSeconds},
      {QStringLiteral("url"), request.probeUrl},
      {QStringLiteral("proxy"), QStringLiteral("socks5://127.0.0.1:%1").arg(*port)},
  };
  const QByteArray json = QJsonDocument(ping).toJson(QJsonDocument::Compact);
  Result<QString> envelope = library->ping(QString::fromLatin1(json.toBase64()));
  if (!envelope) return ClientError{envelope.errorMessage()};
  Result<QJsonValue> data = LibVelaNative::decodeCallResponse(*envelope);
  if (!data) return ClientError{data.errorMessage()};
  if (!data->isDouble()) return ClientError{QStringLiteral("libVela gave no latency")};
  const qint64 ms = data->toInteger(-1);
  // Accepts whole numbers from 0 up to the int limit: 87 passes, 87.5 has already become -1, and
  // 3000000000 is too large.
  if (ms < 0 || data->toDouble() != double(ms) || ms > std::numeric_limits<int>::max())
    return ClientError{QStringLiteral("the measurement failed")};
  return static_cast<int>(ms);
}

// Folds failures, exceptions included, into -1; an exception leaving a noexcept function would end
// the program.
int measureLatency(const PingRequest& request) noexcept {
  try {
    Result<int> ms = runLatencyMeasurement(request);
    return ms ? *ms : -1;
  } catch (...) {
    return -1;
  }
}

// One waiting or running measurement. `context` is only touched on its own thread.
struct LatencyWorkers::Job {
  PingRequest request;
  QPointer<QObject> context;
  std::function<void(int)> done;
};

// Starts no threads yet. A limit below 1 is raised to 1, because otherwise no worker would be
// created and jobs would wait forever.
LatencyWorkers::LatencyWorkers(int maxConcurrent)
    : max_concurrent_(maxConcurrent < 1 ? 1 : maxConcurrent),
      mailbox_(std::make_unique<QObject>()),
      measure_(&measureLatency) {}

// Waiting jobs are dropped without calling done, while running measurements are waited for, so
// this can block as long as the slowest one. The mutex is released before joining because workers
// need it to finish.
LatencyWorkers::~LatencyWorkers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

// Jobs that have not started yet use the new function; a running one keeps its own copy. An empty
// function restores the default.
void LatencyWorkers::setMeasure(Measure measure) {
  std::lock_guard lock(mu_);
  measure_ = measure ? std::move(measure) : Measure(&measureLatency);
}

// With a limit of 2 and slow measurements, the first two jobs each start a thread and the third
// stays queued until a worker is free.
void LatencyWorkers::submit(PingRequest request, QObject* context, std::function<void(int)> done) {
  auto job = std::make_shared<Job>(Job{std::move(request), context, std::move(done)});
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(job));
  // A new worker only when every existing one is busy and the limit allows it.
  if (idle_ == 0 && static_cast<int>(threads_.size()) < max_concurrent_)
    threads_.emplace_back([this] { workerLoop(); });
  wake_.notify_one();
}

int LatencyWorkers::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void LatencyWorkers::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    // The condition is tested before sleeping, so a new worker takes its job even if the
    // notification came before it was listening.
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    Measure measure = measure_;
    lock.unlock();
    int ms = -1;  // whatever a measurement raises is a failed measurement
    try {
      ms = measure(job->request);
    } catch (...) {
    }
    // Retaken for the counter and the next wait. The result is posted with the lock held, but done
    // runs later from the event loop, so it may call submit.
    lock.lock();
    --running_;
    // The mailbox outlives every worker (the destructor joins them first); the context's
    // QPointer is read only on the mailbox's thread, where the context lives.
    QMetaObject::invokeMethod(
        mailbox_.get(),
        [job, ms] {
          if (job->context && job->done) job->done(ms);
        },
        Qt::QueuedConnection);
  }
}

}  // namespace kh::client
