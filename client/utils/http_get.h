// httpGet: one HTTP GET with a deadline for the whole response, a bound on the body, and
// redirects limited to http and https. Used for subscription fetches, country lookups and the
// connectivity probe; the request carries only the HTTP client's default headers.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>

#include "client/utils/result.h"

class QNetworkAccessManager;

namespace kh::client {

struct HttpResponse {
  int status = 0;
  QByteArray body;
  // By lower-case name; a header sent twice keeps its last value.
  QMap<QString, QString> headers;
};

struct HttpGetOptions {
  // From sending the request to the last byte of the body.
  std::chrono::milliseconds timeout{15'000};
  // A longer body fails the request.
  qint64 maxBodyBytes = 16 * 1024 * 1024;
  // Off: a redirect is the response (its status is reported, its target is not fetched).
  bool followRedirects = true;
};

inline constexpr char kHttpTimedOut[] = "Request timed out";
inline constexpr char kHttpBodyTooLarge[] = "Response is too large";
inline constexpr char kHttpBadRedirect[] = "Redirected to a URL that is not http or https";

// Sends the request and calls `done` once with the response (any status) or a network error,
// the timeout, a body over the limit or a redirect to another scheme. When `context` is
// destroyed first, the request is abandoned and `done` never runs.
void httpGet(QNetworkAccessManager& http, const QUrl& url, const HttpGetOptions& options,
             QObject* context, std::function<void(Result<HttpResponse>)> done);

// Whether the URL's scheme is http or https (case-insensitive) and it names a host.
bool isHttpUrl(const QUrl& url);

}  // namespace kh::client
