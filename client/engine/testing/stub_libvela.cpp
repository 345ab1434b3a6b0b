// A stand-in for libVela.so with the same four exports, for the binding's tests. Its answers are
// canned and chosen by the input, so that one library serves every case:
//   conversion: "stub://fail" fails with an error text, "stub://fail-silent" fails without one,
//     "stub://null" returns no buffer, "stub://garbage" returns text that is not Base64,
//     "stub://array" gives data that is not an object; any other text gives one VLESS outbound
//     carrying the members the client must strip, with the link as its "tag".
//   ping: when "url" is a file:// URL, a report of what the library saw (the request, the
//     document file's text, mode and directory) is written there; the latency is 42, or -1 when
//     the document's first outbound is tagged "unreachable"; a first outbound tagged "refuse"
//     fails the envelope.
//   free ports: {"ports": [40123]}; version: "stub-vela 1.0".
// Every argument must be a buffer of the C allocator (the library may keep or free such
// buffers on its own side in the real thing); one that is not fails the call.
// Built three ways: as it is, without CGoPing (KH_STUB_WITHOUT_PING), and with every export
// failing (KH_STUB_FAILING).
#include <malloc.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

char* Dup(const QByteArray& bytes) {
  char* out = static_cast<char*>(std::malloc(static_cast<size_t>(bytes.size()) + 1));
  std::memcpy(out, bytes.constData(), static_cast<size_t>(bytes.size()));
  out[bytes.size()] = '\0';
  return out;
}

char* Envelope(const QJsonObject& object) {
  return Dup(QJsonDocument(object).toJson(QJsonDocument::Compact).toBase64());
}

char* Success(const QJsonValue& data) {
  return Envelope({{"success", true}, {"data", data}, {"error", QJsonValue::Null}});
}

char* Failure(const QString& error) {
  if (error.isNull()) return Envelope({{"success", false}});
  return Envelope({{"success", false}, {"error", error}});
}

bool FromMalloc(const char* arg) {
  return arg && malloc_usable_size(const_cast<char*>(arg)) >= std::strlen(arg) + 1;
}

QByteArray Unbase64(const char* arg) {
  return QByteArray::fromBase64(QByteArray(arg));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* CGoConvertShareLinksToVelaJson(char* arg) {
#ifdef KH_STUB_FAILING
  (void)arg;
  return Failure("stub: conversion is broken");
#else
  if (!FromMalloc(arg)) return Failure("stub: argument not from the C allocator");
  const QString link = QString::fromUtf8(Unbase64(arg));
  if (link == u"stub://fail") return Failure("stub: cannot convert this link");
  if (link == u"stub://fail-silent") return Failure(QString());
  if (link == u"stub://null") return nullptr;
  if (link == u"stub://garbage") return Dup("%%% not base64 %%%");
  if (link == u"stub://array") return Success(QJsonArray{1, 2});
  const QJsonObject outbound{
      {"protocol", "vless"},
      {"tag", link},
      {"sendThrough", "192.0.2.1"},
      {"SendThrough", "192.0.2.2"},
      {"settings", QJsonObject{{"address", "10.202.0.10"}, {"port", 443}}},
      {"streamSettings",
       QJsonObject{{"security", "reality"},
                   {"realitySettings", QJsonObject{{"serverName", "www.example.com"},
                                                   {"target", "www.example.com:443"},
                                                   {"Dest", "www.example.com:443"}}}}}};
  return Success(QJsonObject{{"outbounds", QJsonArray{outbound}}, {"remarks", "kept"}});
#endif
}

#ifndef KH_STUB_WITHOUT_PING
__attribute__((visibility("default"))) char* CGoPing(char* arg) {
#ifdef KH_STUB_FAILING
  (void)arg;
  return Failure("stub: ping is broken");
#else
  if (!FromMalloc(arg)) return Failure("stub: argument not from the C allocator");
  const QJsonObject request = QJsonDocument::fromJson(Unbase64(arg)).object();
  const QString path = request.value("configPath").toString();
  QFile file(path);
  QByteArray document;
  if (file.open(QIODevice::ReadOnly)) document = file.readAll();
  const QString url = request.value("url").toString();
  if (url.startsWith("file://")) {
    struct stat st {};
    const bool found = ::stat(QFile::encodeName(path).constData(), &st) == 0;
    struct stat dir {};
    ::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &dir);
    const QJsonObject report{{"request", request},
                             {"document", QString::fromUtf8(document)},
                             {"found", found},
                             {"mode", static_cast<int>(st.st_mode & 07777)},
                             {"dirMode", static_cast<int>(dir.st_mode & 07777)}};
    QFile out(url.mid(7));
    if (out.open(QIODevice::WriteOnly)) out.write(QJsonDocument(report).toJson());
  }
  const QString tag = QJsonDocument::fromJson(document)
                          .object()
                          .value("outbounds")
                          .toArray()
                          .at(0)
                          .toObject()
                          .value("tag")
                          .toString();
  if (tag == u"refuse") return Failure("stub: the server refused");
  return Success(tag == u"unreachable" ? -1 : 42);
#endif
}
#endif

__attribute__((visibility("default"))) char* CGoGetFreePorts(int64_t count) {
#ifdef KH_STUB_FAILING
  (void)count;
  return Failure("stub: no ports");
#else
  if (count != 1) return Failure("stub: asked for more than one port");
  return Success(QJsonObject{{"ports", QJsonArray{40123}}});
#endif
}

__attribute__((visibility("default"))) char* CGoVelaVersion() {
#ifdef KH_STUB_FAILING
  return Failure(QString());
#else
  return Success("stub-vela 1.0");
#endif
}

}  // extern "C"
