// LibVelaNative: the binding to libVela.so, the native library that converts share links, measures
// latency through a short-lived proxy core, finds free local ports and reports the core's version.
//
// The library exports four C functions; texts cross as NUL-terminated UTF-8. The client allocates
// every argument buffer with malloc and frees it after the call (also when the call fails); every
// result is a buffer the library allocated with malloc, which the client copies and releases
// with free. Each result is an envelope: the Base64 of a UTF-8 JSON object {"success": bool,
// "data": ..., "error": text}.
#pragma once

#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <memory>

#include "client/utils/result.h"

namespace kh::client {

class LibVelaNative {
 public:
  // The exports' C signatures.
  using UnaryEntry = char* (*)(char*);
  using FreePortsEntry = char* (*)(int64_t);
  using VersionEntry = char* (*)();

  // Opens the library at `path` with the system's dynamic loader and binds the four exports
  // "CGoConvertShareLinksToVelaJson", "CGoPing", "CGoGetFreePorts" and "CGoVelaVersion". Fails
  // with the loader's message when the library cannot be opened, and with a message naming the
  // export when one is missing. Every handle opened this way is its own, released on destruction;
  // the library itself stays mapped for the rest of the process, because a library whose core
  // still has threads running must not be unmapped under them.
  static Result<LibVelaNative> open(const QString& path);

  LibVelaNative(LibVelaNative&&) noexcept = default;
  LibVelaNative& operator=(LibVelaNative&&) noexcept = default;
  ~LibVelaNative();

  const QString& path() const { return path_; }

  // The raw envelopes of the four exports. Fails only when the library returns no buffer or one
  // that is not UTF-8. `convertShareLinksToVelaJson` takes the Base64 of the share-link text,
  // `ping` the Base64 of the JSON request object.
  Result<QString> convertShareLinksToVelaJson(const QString& base64Links) const;
  Result<QString> ping(const QString& base64Request) const;
  Result<QString> getFreePorts(int64_t count = 1) const;
  Result<QString> velaVersion() const;

  // The "data" of an envelope; when "success" is not true, fails with its "error" text or
  // "unknown error". Text that is not the Base64 of a JSON object fails with a message that says
  // what is wrong with it.
  static Result<QJsonValue> decodeCallResponse(const QString& envelope);

 private:
  struct Handle;  // the dlopen handle, closed by its deleter
  LibVelaNative(QString path, std::shared_ptr<Handle> handle, UnaryEntry convert, UnaryEntry ping,
                FreePortsEntry freePorts, VersionEntry version);

  // Copies `text` into a malloc'd UTF-8 buffer, calls `entry` with it, copies and frees the
  // result, and frees the argument buffer.
  Result<QString> callUtf8Unary(UnaryEntry entry, const char* name, const QString& text) const;

  QString path_;
  std::shared_ptr<Handle> handle_;
  UnaryEntry convert_ = nullptr;
  UnaryEntry ping_ = nullptr;
  FreePortsEntry free_ports_ = nullptr;
  VersionEntry version_ = nullptr;
};

// Share-link conversion as the client uses it, also inside the measurement worker: the link as
// UTF-8 and standard Base64 to the library, the envelope decoded, "data" required to be an
// object; then every element of its "outbounds" array (each must be an object) loses
// "sendThrough", and REALITY settings lose "target" and "dest" (the client must not choose where
// a server's REALITY handshake is forwarded). Member names match without regard to case, as the
// core reads them. Returns the object as compact JSON text.
Result<QString> convertShareLinkToOutboundJson(const LibVelaNative& library, const QString& link);

// The core's version text ("data"), or the empty text when the envelope carries none.
Result<QString> velaVersionText(const LibVelaNative& library);

}  // namespace kh::client
