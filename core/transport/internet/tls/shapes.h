// The fingerprint tables: browser names to ClientHello shapes.
//
// "chrome" and "firefox" (and their "_auto" names) are the hellos of Debian's chromium and
// firefox-esr as captured by tools/tls_capture (test data under testdata/hellos, with the
// browser versions). Other names are derived from those by the rules written in shapes.cpp.
// A name whose entry has no shape ("unsafe", "helloplain") selects the plain libssl client.
#pragma once

#include <string_view>

#include "core/transport/internet/tls/shape.h"

namespace kh::tls {

struct FingerprintEntry {
  bool found = false;
  ShapePtr shape;  // nullptr: the plain client (no mimicry)
};

// Lookup by lower-cased name: empty → Chrome automatic; then the preset, modern and other tables.
FingerprintEntry LookupFingerprint(std::string_view name);

// Every name of the three tables (for tests and tools).
std::vector<std::string_view> AllFingerprintNames();

// The name of the plain-client entry of the "other" table.
inline constexpr std::string_view kPlainClientFingerprint = "helloplain";

// Individual shapes, for tests and the REALITY client.
ShapePtr ChromeShape();   // captured Chromium
ShapePtr FirefoxShape();  // captured Firefox ESR

}  // namespace kh::tls
