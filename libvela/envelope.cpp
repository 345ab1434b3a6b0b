/*
 * Builds the Base64 JSON envelopes that carry results and errors, and checks and decodes Base64
 * arguments. The three envelope builders differ only in the fields they fix; one helper serializes
 * the object and encodes it. Decoding tests the text itself before OpenSSL sees it, because
 * OpenSSL's decoder accepts more than the strict form wanted here. ToMallocString copies a
 * finished text into memory that free can release.
 */
#include "libvela/envelope.h"

#include <openssl/evp.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <cstring>

namespace kh::vela {

namespace {

constexpr std::string_view kComponent = "libvela";

std::string Envelope(bool success, const boost::json::value& data, std::string_view error) {
  boost::json::object o;
  o["success"] = success;
  o["data"] = data;
  o["error"] = error;
  return EncodeBase64(boost::json::serialize(o));
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; callers stay far below that (kMaxArgument and results
  // of the same order).
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() > kMaxArgument) return Error::New(kComponent, "argument larger than ", kMaxArgument, " bytes");
  if (text.size() % 4 != 0) return Error::New(kComponent, "argument is not Base64: its length is not a multiple of 4");
  // At most two trailing '=' count as padding. A third one, or one further inside, stays in the
  // range checked below and fails there.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // EVP_DecodeBlock skips blanks around the text, so without this loop they would pass and the
  // size computed below would be wrong.
  for (size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsBase64Char(text[i])) return Error::New(kComponent, "argument is not Base64: byte ", i, " is not in the alphabet");
  }
  // "QUI=" takes 3 bytes here; cutting its one padding byte leaves "AB".
  std::string out(text.size() / 4 * 3, '\0');
  if (!text.empty()) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return Error::New(kComponent, "argument is not Base64");
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - pad);
  return out;
}

std::string SuccessEnvelope(const boost::json::value& data) { return Envelope(true, data, ""); }

std::string OutcomeEnvelope(const boost::json::value& data, std::string_view error) {
  return Envelope(true, data, error);
}

std::string FailureEnvelope(std::string_view error) { return Envelope(false, nullptr, error); }

char* ToMallocString(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace kh::vela
