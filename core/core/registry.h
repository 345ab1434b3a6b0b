// The core's two process-wide registries: configuration loaders by format, and object creators
// by settings type. Both are filled by explicit registration functions that the program calls
// once at start-up (static initialisers in static libraries would be dropped by the linker), and
// read afterwards.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/common/errors/result.h"
#include "core/core/config.h"
#include "core/core/feature.h"
#include "core/common/session/context.h"

namespace kh::core {

// Registers `format` under its lower-cased name and each lower-cased extension. A name already
// present fails with "<name> already registered."; an extension already present fails with
// "<ext> already registered to <owner's name>". Nothing is registered when either fails.
Result<void> RegisterConfigLoader(ConfigFormat format);

// "pb"/"protobuf" -> "protobuf", "yml"/"yaml" -> "yaml", "toml" -> "toml", "json"/"jsonc" ->
// "json" (letter case ignored); anything else -> "".
std::string GetFormatByExtension(std::string_view ext);
// The format of a file name by the text after its last dot; "" without a dot.
std::string GetFormat(std::string_view fileName);

// Reads `input` with the loader registered under `formatName` (looked up as given; registered
// names are lower case). Without one: "Unable to load config in <name>" at severity warning.
Result<Config> LoadConfig(std::string_view formatName, std::string_view input);

// Turns a settings record into a live object. `ctx` carries the instance being built.
using ObjectCreator = std::function<Result<ObjectPtr>(const Context& ctx, const TypedSettings& settings)>;

// Adds the creator of `settingsType`; a type already present fails with "<type> is already
// registered" (severity error).
Result<void> RegisterConfig(std::string_view settingsType, ObjectCreator creator);

// Typed form: `creator(const Context&, const S&)` for the settings type S.
template <typename S, typename F>
Result<void> RegisterConfig(F creator) {
  return RegisterConfig(S::kTypeName, [creator = std::move(creator)](const Context& ctx, const TypedSettings& settings) {
    return creator(ctx, static_cast<const S&>(settings));
  });
}

// Whether a creator is registered for `settingsType`.
bool HasCreator(std::string_view settingsType);

// Calls the creator registered for the settings' type with `ctx`; none registered fails with
// "<type> is not registered" (severity error).
Result<ObjectPtr> CreateObjectWithContext(const Context& ctx, const TypedSettings& settings);

}  // namespace kh::core
