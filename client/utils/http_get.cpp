/*
 * Runs one asynchronous GET and hands its outcome to a callback from the reply's finished signal.
 * The deadline, the size limit and the redirect check share one way to stop: they note a reason
 * and abort the reply, and the finished handler then reports that reason instead of a response.
 * The caller's thread needs an event loop for any of this to proceed.
 */
#include "client/utils/http_get.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace kh::client {

bool isHttpUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
         !url.host().isEmpty();
}

void httpGet(QNetworkAccessManager& http, const QUrl& url, const HttpGetOptions& options,
             QObject* context, std::function<void(Result<HttpResponse>)> done) {
  QNetworkRequest request(url);
  // Redirects are checked one by one, so that a response cannot send the client to file: or
  // any other scheme the network stack would also open.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       options.followRedirects ? QNetworkRequest::UserVerifiedRedirectPolicy
                                               : QNetworkRequest::ManualRedirectPolicy);
  // Without followRedirects, a 301 reaches the finished handler as an ordinary response.
  QNetworkReply* reply = http.get(request);

  // Why the request was cut short by us, when it was.
  auto cutShort = std::make_shared<QString>();
  QPointer<QObject> guard(context);
  auto stop = [reply, cutShort](const char* why) {
    // The first reason is kept if a second limit is hit later.
    if (cutShort->isEmpty()) *cutShort = QString::fromLatin1(why);
    reply->abort();
  };

  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, [stop] { stop(kHttpTimedOut); });
  // Started once and never extended, so it bounds the whole exchange, redirects included, even
  // while bytes keep trickling in.
  deadline->start(options.timeout);

  const qint64 maxBytes = options.maxBodyBytes;
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [stop, maxBytes](qint64 received, qint64 total) {
                     // An announced length over the limit stops the transfer early; when the total
                     // is unknown (-1), the received count does. A body of exactly maxBytes
                     // passes.
                     if (received > maxBytes || total > maxBytes) stop(kHttpBodyTooLarge);
                   });
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, stop](const QUrl& target) {
    if (isHttpUrl(target)) {
      emit reply->redirectAllowed();
    } else {
      stop(kHttpBadRedirect);
    }
  });
  // Abandoned with its context: the reply goes, the callback stays silent.
  if (context) {
    QObject::connect(context, &QObject::destroyed, reply, [reply] {
      // Disconnecting must come first, since abort() emits finished and would otherwise run the
      // handler below. That handler's deleteLater() is then lost too, hence the one here.
      reply->disconnect();
      reply->abort();
      reply->deleteLater();
    });
  }

  QObject::connect(reply, &QNetworkReply::finished, reply,
                   [reply, cutShort, guard, hasContext = context != nullptr,
                    done = std::move(done)] {
                     reply->deleteLater();
                     // The guard is null both for a destroyed context and for one never given;
                     // hasContext tells them apart, so a call without context still gets its
                     // callback.
                     if (hasContext && !guard) return;
                     if (!cutShort->isEmpty()) {
                       done(ClientError{*cutShort});
                       return;
                     }
                     const QVariant status =
                         reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     // No status means that no HTTP answer came. A 404 has one and is delivered as
                     // a response, not as an error.
                     if (!status.isValid()) {
                       done(ClientError{reply->errorString()});
                       return;
                     }
                     HttpResponse response;
                     response.status = status.toInt();
                     response.body = reply->readAll();
                     for (const auto& [name, value] : reply->rawHeaderPairs()) {
                       response.headers.insert(QString::fromLatin1(name).toLower(),
                                               QString::fromUtf8(value));
                     }
                     done(std::move(response));
                   });
}

}  // namespace kh::client
