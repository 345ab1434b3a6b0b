// Log output of the rule-file and matcher code.
//
// The module reports cache hits, reloads and skipped rule-file entries as core errors of the
// matching severity. The process installs one handler at start (the core's logger); until then
// Error and Warning lines go to standard error and the rest is dropped.
#pragma once

#include <functional>
#include <string>

#include "core/common/errors/errors.h"

namespace kh::geodata {

inline constexpr std::string_view kCaller = "common/geodata";

using LogHandler = std::function<void(const Error&)>;

// Replaces the handler; an empty handler restores the default.
void SetLogHandler(LogHandler handler);

// Hands `message` (raised by this module at `severity`, wrapping `inner` when given) to the handler.
void Log(Severity severity, std::string message, Error inner = {});

}  // namespace kh::geodata

namespace kh::geodata {

// A fresh random (version 4) UUID in its text form; keys the registries' maps of live matchers.
std::string NewUUID();

}  // namespace kh::geodata
