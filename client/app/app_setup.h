// What the application and its QML tests set up alike: the QML engine's `services` object,
// the import of the screens' resources, and the design's font.
#pragma once

class QQmlEngine;

namespace kh::client {

class AppServices;

// Sets the application font to the design's family (installed with the application's
// dependencies; without it Qt falls back and says so on the debug output).
void applyBrandFont();

// Makes `services` known to every QML file of `engine` as `services`.
void exposeServices(QQmlEngine& engine, AppServices& services);

}  // namespace kh::client
