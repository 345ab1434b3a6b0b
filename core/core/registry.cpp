/*
 * Keeps the process-wide tables that turn a format name into a config loader and a settings type
 * name into an object creator. Registration fills them and refuses duplicates; LoadConfig and
 * CreateObjectWithContext look up an entry and call it.
 */
#include "core/core/registry.h"

#include "core/common/registry/registry.h"
#include "core/common/strings.h"

#include <map>
#include <mutex>

namespace kh::core {

namespace {

constexpr std::string_view kCaller = "core";

// The mutex guards the two loader maps; creators is used without it. Each name in
// loader_name_by_ext is also a key of loaders_by_name.
struct Registries {
  std::mutex mu;
  std::map<std::string, ConfigFormat, std::less<>> loaders_by_name;
  std::map<std::string, std::string, std::less<>> loader_name_by_ext;  // ext -> lower-cased name
  Registry<ObjectCreator> creators;
};

Registries& Get() {
  // Built on first use, so registrations made during static initialization find it ready.
  static Registries r;
  return r;
}

}  // namespace

Result<void> RegisterConfigLoader(ConfigFormat format) {
  auto& r = Get();
  std::lock_guard lock(r.mu);
  std::string name = AsciiLower(format.Name);
  if (r.loaders_by_name.count(name)) return Error::New(kCaller, format.Name, " already registered.");
  // Checks every extension before storing one, so a refused format leaves both maps unchanged.
  for (const auto& ext : format.Extension) {
    if (auto it = r.loader_name_by_ext.find(AsciiLower(ext)); it != r.loader_name_by_ext.end()) {
      return Error::New(kCaller, ext, " already registered to ", r.loaders_by_name.at(it->second).Name);
    }
  }
  // Must come before format is moved from.
  for (const auto& ext : format.Extension) r.loader_name_by_ext.emplace(AsciiLower(ext), name);
  r.loaders_by_name.emplace(name, std::move(format));
  return {};
}

std::string GetFormatByExtension(std::string_view ext) {
  std::string e = AsciiLower(ext);
  if (e == "pb" || e == "protobuf") return "protobuf";
  if (e == "yml" || e == "yaml") return "yaml";
  if (e == "toml") return "toml";
  if (e == "json" || e == "jsonc") return "json";
  return "";
}

std::string GetFormat(std::string_view fileName) {
  size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) return "";
  return GetFormatByExtension(fileName.substr(dot + 1));
}

Result<Config> LoadConfig(std::string_view formatName, std::string_view input) {
  ConfigLoader loader;
  {
    auto& r = Get();
    std::lock_guard lock(r.mu);
    // Keys are lower case and the name is compared as given, so callers pass it in lower case.
    auto it = r.loaders_by_name.find(formatName);
    if (it == r.loaders_by_name.end()) {
      return Error::New(kCaller, "Unable to load config in ", formatName).AtWarning();
    }
    // Copied so that the loader runs without the lock held.
    loader = it->second.Loader;
  }
  return loader(input);
}

Result<void> RegisterConfig(std::string_view settingsType, ObjectCreator creator) {
  if (!Get().creators.Add(settingsType, std::move(creator)))
    return Error::New(kCaller, settingsType, " is already registered").AtError();
  return {};
}

bool HasCreator(std::string_view settingsType) {
  return Get().creators.Contains(settingsType);
}

Result<ObjectPtr> CreateObjectWithContext(const Context& ctx, const TypedSettings& settings) {
  ObjectCreator creator = Get().creators.Find(settings.TypeName());
  if (!creator) return Error::New(kCaller, settings.TypeName(), " is not registered").AtError();
  return creator(ctx, settings);
}

}  // namespace kh::core
