// The latency measurement: a short-lived proxy core inside libVela.so, started from the server's
// document with a local SOCKS inbound, fetches the probe URL through the server. Each measurement
// runs on a worker thread of its own, with its own library handle, free port and document file,
// so that the blocking library calls never hold up the event loop.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/engine/lib_vela_native.h"
#include "client/engine/route_binding.h"
#include "client/utils/result.h"

namespace kh::client {

// The default probe: a public endpoint that answers 204 with an empty body. Users behind filters
// and the tests set another one (LATENCY_PROBE_URL in the environment file).
inline constexpr char kDefaultLatencyProbeUrl[] = "https://www.google.com/generate_204";
inline constexpr int kLatencyProbeTimeoutSeconds = 5;
inline constexpr int kMaxConcurrentLatencyProbes = 5;

// One measurement, handed to its worker by value.
struct PingRequest {
  QString libraryPath;  // libVela.so, opened again by the worker
  QString libraryDir;   // "datDir" of the request: where the library's rule files lie
  QString config;       // a share link, or a whole configuration document ("{...}")
  int timeoutSeconds = kLatencyProbeTimeoutSeconds;
  QString probeUrl = QString::fromLatin1(kDefaultLatencyProbeUrl);
  // Where the probe document is written; empty: probeDocumentDir().
  QString documentDir;
  // Runs "ip" to find the physical interface; empty: the system's.
  ProgramRunner runProgram;
};

// The probe document holds the server's credentials. It is written to a file of a unique name,
// mode 0600, in $XDG_RUNTIME_DIR (the user's private runtime directory) when that is set to an
// absolute path, else in a private directory of mode 0700 made for this one file under the
// system's temporary directory; the file, and that directory, are removed on destruction.
class ProbeDocumentFile {
 public:
  // `dir` empty: the rule above.
  static Result<std::unique_ptr<ProbeDocumentFile>> create(const QString& dir,
                                                           const QByteArray& contents);
  ~ProbeDocumentFile();
  ProbeDocumentFile(const ProbeDocumentFile&) = delete;
  ProbeDocumentFile& operator=(const ProbeDocumentFile&) = delete;

  const QString& path() const { return path_; }

 private:
  ProbeDocumentFile(QString path, QString privateDir)
      : path_(std::move(path)), private_dir_(std::move(privateDir)) {}
  QString path_;
  QString private_dir_;  // the directory made for this file, or empty
};

// $XDG_RUNTIME_DIR when it is set to an absolute path, else empty (a private directory is made
// per file).
QString probeDocumentDir();

// Builds the probe document from `config` for a SOCKS inbound on 127.0.0.1:`port`: a document
// is taken as it is, a share link is converted; the outbounds are bound to `physicalInterface`
// when given; the inbounds are replaced by the one SOCKS inbound with UDP.
Result<QJsonObject> buildProbeDocument(const LibVelaNative& library, const QString& config,
                                       int port, const std::optional<QString>& physicalInterface);

// Runs one measurement on the calling thread and blocks until it ends: the latency in
// milliseconds, or the reason it failed (a negative result of the library included).
Result<int> runLatencyMeasurement(const PingRequest& request);
// The same, -1 on any failure.
int measureLatency(const PingRequest& request) noexcept;

// Runs measurements on worker threads, at most `maxConcurrent` at once; the rest wait in order.
// Each result is delivered through the event loop of the thread that made the workers (where the
// contexts live, the client's one event loop), and dropped when its context is gone. Destruction drops the waiting requests and waits for the running ones, which
// the library's own timeout bounds.
class LatencyWorkers {
 public:
  explicit LatencyWorkers(int maxConcurrent = kMaxConcurrentLatencyProbes);
  ~LatencyWorkers();
  LatencyWorkers(const LatencyWorkers&) = delete;
  LatencyWorkers& operator=(const LatencyWorkers&) = delete;

  // `measure` is what a worker runs (tests count and hold measurements with their own).
  using Measure = std::function<int(const PingRequest&)>;
  void setMeasure(Measure measure);

  void submit(PingRequest request, QObject* context, std::function<void(int)> done);

  // Measurements running at this moment.
  int running() const;

 private:
  struct Job;
  void workerLoop();

  const int max_concurrent_;
  // Lives on the owner's thread; workers post their results to it, so that no worker touches a
  // context that its thread may be destroying.
  std::unique_ptr<QObject> mailbox_;
  Measure measure_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  int running_ = 0;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kh::client
