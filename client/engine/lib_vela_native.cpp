/*
 * Turns libVela.so's C exports into calls that return a value or an error text. Opening yields an
 * object with the loader handle and the bound entry points; its calls pass raw envelopes through,
 * and a separate static step decodes an envelope into its data. The two free functions at the end
 * chain these steps, and the share-link one also edits the decoded document. Errors travel as text
 * from whichever step failed first, so callers see the library's own message where it gave one.
 */
#include "client/engine/lib_vela_native.h"

#include <dlfcn.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

#include <cstdlib>
#include <cstring>

#include "client/utils/json_members.h"

namespace kh::client {

struct LibVelaNative::Handle {
  void* so = nullptr;
  ~Handle() {
    if (so) ::dlclose(so);
  }
};

namespace {

// Reading dlerror() also clears it, so this gives the message once, and only if no other loader
// call came in between.
QString DlError() {
  const char* e = ::dlerror();
  return e ? QString::fromLocal8Bit(e) : QStringLiteral("unknown loader error");
}

}  // namespace

LibVelaNative::LibVelaNative(QString path, std::shared_ptr<Handle> handle, UnaryEntry convert,
                             UnaryEntry ping, FreePortsEntry freePorts, VersionEntry version)
    : path_(std::move(path)),
      handle_(std::move(handle)),
      convert_(convert),
      ping_(ping),
      free_ports_(freePorts),
      version_(version) {}

// The last owner of the handle closes it here. The shared_ptr carries its own deleter, which lets
// the header declare moves while Handle is still an incomplete type.
LibVelaNative::~LibVelaNative() = default;

Result<LibVelaNative> LibVelaNative::open(const QString& path) {
  if (path.isEmpty()) return ClientError{QStringLiteral("libVela.so: no library path given")};
  const QByteArray file = QFile::encodeName(path);
  ::dlerror();
  // RTLD_NODELETE: closing this handle never unmaps the library, whose core may still have
  // threads of its own finishing after the call that started them returned.
  void* so = ::dlopen(file.constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  // The message is fetched before any other loader call can replace it.
  if (!so) return ClientError{DlError()};
  // From here on every return path closes the library through this owner, including the one for
  // missing exports.
  auto handle = std::make_shared<Handle>();
  handle->so = so;

  // Names are collected instead of stopping at the first, so one error lists them all, as in
  // "<path>: missing export CGoPing, CGoVelaVersion".
  QStringList missing;
  auto bind = [&](const char* name) -> void* {
    ::dlerror();
    void* sym = ::dlsym(so, name);
    if (!sym) missing << QString::fromLatin1(name);
    return sym;
  };
  // dlsym knows nothing of types: the casts must match the exports' real C signatures, as neither
  // compiler nor loader would notice a difference.
  auto convert = reinterpret_cast<UnaryEntry>(bind("CGoConvertShareLinksToVelaJson"));
  auto ping = reinterpret_cast<UnaryEntry>(bind("CGoPing"));
  auto freePorts = reinterpret_cast<FreePortsEntry>(bind("CGoGetFreePorts"));
  auto version = reinterpret_cast<VersionEntry>(bind("CGoVelaVersion"));
  if (!missing.isEmpty()) {
    return ClientError{path + QStringLiteral(": missing export ") +
                       missing.join(QStringLiteral(", "))};
  }
  return LibVelaNative(path, std::move(handle), convert, ping, freePorts, version);
}

namespace {

// Copies a result buffer of the library and releases it with free.
Result<QString> TakeResult(char* out, const char* name) {
  // A null result leaves nothing to free and must be caught before the copy, where it would pass
  // for an empty text.
  if (!out) return ClientError{QStringLiteral("%1 returned no result").arg(QLatin1String(name))};
  // Copying up to the NUL first lets the library's buffer be freed at once, so no return below can
  // leak it.
  const QByteArray bytes(out);
  std::free(out);
  // Stateless makes a sequence cut off at the end count as an error instead of being kept for a
  // next call.
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Decoding happens in this conversion to QString, so hasError() means something only after it.
  QString text = decode(bytes);
  if (decode.hasError())
    return ClientError{QStringLiteral("%1 returned text that is not UTF-8").arg(QLatin1String(name))};
  return text;
}

}  // namespace

Result<QString> LibVelaNative::callUtf8Unary(UnaryEntry entry, const char* name,
                                             const QString& text) const {
  const QByteArray utf8 = text.toUtf8();
  // The library gets a buffer of its own from the C allocator; ours is freed on every way out.
  std::unique_ptr<char, decltype(&std::free)> arg(
      static_cast<char*>(std::malloc(static_cast<size_t>(utf8.size()) + 1)), &std::free);
  if (!arg) return ClientError{QStringLiteral("out of memory")};
  // The copy leaves out the terminator, which the next line writes into the extra byte: a text of
  // 4 bytes gets 5, with the NUL at index 4.
  std::memcpy(arg.get(), utf8.constData(), static_cast<size_t>(utf8.size()));
  arg.get()[utf8.size()] = '\0';
  // The result is copied and freed before `arg` goes out of scope, so the argument stays valid for
  // the whole call.
  return TakeResult(entry(arg.get()), name);
}

Result<QString> LibVelaNative::convertShareLinksToVelaJson(const QString& base64Links) const {
  return callUtf8Unary(convert_, "CGoConvertShareLinksToVelaJson", base64Links);
}

Result<QString> LibVelaNative::ping(const QString& base64Request) const {
  return callUtf8Unary(ping_, "CGoPing", base64Request);
}

Result<QString> LibVelaNative::getFreePorts(int64_t count) const {
  return TakeResult(free_ports_(count), "CGoGetFreePorts");
}

Result<QString> LibVelaNative::velaVersion() const {
  return TakeResult(version_(), "CGoVelaVersion");
}

Result<QJsonValue> LibVelaNative::decodeCallResponse(const QString& envelope) {
  const QByteArray ascii = envelope.trimmed().toLatin1();
  // By default Qt skips characters outside the alphabet; the strict option refuses them. That is
  // why surrounding white space is trimmed off beforehand.
  auto decoded =
      QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  // Empty text decodes without error to zero bytes, so it needs a check of its own.
  if (!decoded || envelope.trimmed().isEmpty())
    return ClientError{QStringLiteral("libVela answered with text that is not Base64")};
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(*decoded, &error);
  if (error.error != QJsonParseError::NoError)
    return ClientError{QStringLiteral("libVela answered with invalid JSON: ") + error.errorString()};
  if (!doc.isObject())
    return ClientError{QStringLiteral("libVela answered with JSON that is not an object")};
  const QJsonObject object = doc.object();
  // Only the JSON boolean true counts: a missing member, 1 or the string "true" all take the error
  // path.
  if (object.value(u"success") != QJsonValue(true)) {
    const QJsonValue message = object.value(u"error");
    if (message.isString() && !message.toString().isEmpty()) return ClientError{message.toString()};
    return ClientError{QStringLiteral("unknown error")};
  }
  // An absent "data" comes back as an undefined value and not as a failure, so callers check the
  // type they need.
  return object.value(u"data");
}

Result<QString> convertShareLinkToOutboundJson(const LibVelaNative& library, const QString& link) {
  const QString base64 = QString::fromLatin1(link.toUtf8().toBase64());
  Result<QString> envelope = library.convertShareLinksToVelaJson(base64);
  if (!envelope) return ClientError{envelope.errorMessage()};
  Result<QJsonValue> data = LibVelaNative::decodeCallResponse(*envelope);
  if (!data) return ClientError{data.errorMessage()};
  // Catches an array or number as well as a successful envelope that has no "data".
  if (!data->isObject())
    return ClientError{QStringLiteral("libVela converted the link to something other than an object")};
  QJsonObject document = data->toObject();
  // The spelling found is kept and used again for writing back, so an "Outbounds" is replaced in
  // place and no second "outbounds" appears beside it.
  const QString outboundsKey = memberNameIgnoringCase(document, QStringLiteral("outbounds"));
  // A document without such an array passes through unedited.
  if (!outboundsKey.isEmpty() && document.value(outboundsKey).isArray()) {
    QJsonArray outbounds = document.value(outboundsKey).toArray();
    for (qsizetype i = 0; i < outbounds.size(); ++i) {
      // One bad element fails the whole conversion; nothing is skipped or returned half edited.
      if (!outbounds.at(i).isObject())
        return ClientError{QStringLiteral("libVela returned an outbound that is not an object")};
      QJsonObject outbound = outbounds.at(i).toObject();
      removeMembersIgnoringCase(outbound, QStringLiteral("sendThrough"));
      const QString streamKey = memberNameIgnoringCase(outbound, QStringLiteral("streamSettings"));
      if (!streamKey.isEmpty() && outbound.value(streamKey).isObject()) {
        // Qt's JSON values are copies, so each edit must be put back level by level: reality into
        // stream, stream into outbound, outbound into the array, the array into the document.
        // Leaving out one step would silently bring the removed members back.
        QJsonObject stream = outbound.value(streamKey).toObject();
        const QString realityKey = memberNameIgnoringCase(stream, QStringLiteral("realitySettings"));
        if (!realityKey.isEmpty() && stream.value(realityKey).isObject()) {
          QJsonObject reality = stream.value(realityKey).toObject();
          removeMembersIgnoringCase(reality, QStringLiteral("target"));
          removeMembersIgnoringCase(reality, QStringLiteral("dest"));
          stream.insert(realityKey, reality);
        }
        outbound.insert(streamKey, stream);
      }
      outbounds.replace(i, outbound);
    }
    document.insert(outboundsKey, outbounds);
  }
  return QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));
}

Result<QString> velaVersionText(const LibVelaNative& library) {
  Result<QString> envelope = library.velaVersion();
  if (!envelope) return ClientError{envelope.errorMessage()};
  Result<QJsonValue> data = LibVelaNative::decodeCallResponse(*envelope);
  if (!data) return ClientError{data.errorMessage()};
  // A successful envelope whose data is not text gives an empty string, while a failed one has
  // already returned its error above.
  return data->isString() ? data->toString() : QString();
}

}  // namespace kh::client
