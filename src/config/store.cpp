/*
 * Answers each typed read by walking the layers of one process-wide store from the highest down
 * and converting the first value found. Writes go through one helper that takes the lock
 * exclusively and stores under a lowercased key; reads share the lock and lowercase the asked key
 * the same way, so both meet on one spelling. The environment layer is not stored here but asked
 * during the read. The file layer stays empty until LoadConfigFiles runs, and that call uses the
 * directory set at that moment, so a changed directory must be set before it.
 */
#include "config/store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/detail/convert.h"
#include "config/detail/defaults.h"
#include "config/detail/file_formats.h"

namespace dravik::config {
namespace {

using Layer = std::unordered_map<std::string, json::Value>;

constexpr std::string_view kConfigName = "dravik";
// Order decides: with both a json and a yaml file in place, only the json one is read.
// LoadConfigFiles dereferences the result of FormatOfExtension without a test, so an extension
// added here must be known there as well.
constexpr std::string_view kExtensions[] = {"json", "toml",   "yaml",   "yml",    "properties", "props",
                                            "prop", "hcl",    "tfvars", "dotenv", "env",        "ini"};

// Keys are ASCII: folding their letters needs no locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

void lowerInto(std::string_view key, std::string& out) {
  // Resizing keeps the capacity, so a text that is used again needs no new allocation once it has
  // held a key as long.
  out.resize(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) out[i] = lowerASCII(key[i]);
}

std::string lowered(std::string_view key) {
  std::string out;
  lowerInto(key, out);
  return out;
}

// Turns "sql/max-open" into "SQL_MAX_OPEN". Both "/" and "-" become "_", so the keys "a/b" and
// "a-b" share the variable "A_B"; other characters, such as a dot, pass unchanged.
void environmentNameInto(std::string_view key, std::string& out) {
  out.resize(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    out[i] = c == '/' || c == '-' ? '_' : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

// The texts one read builds: the request path reads a score of settings per request, and building
// the key, the variable's name and the variable's value anew for each read was a tenth of its
// processor time outside the kernel. Each thread reuses its own; a read calls nothing that reads
// again, so one set per thread is enough.
struct ReadTexts {
  std::string key;
  std::string environmentName;
  // Must hold a string from the start and keep holding one: find takes a string reference out of
  // it, which throws for a value of another type.
  json::Value environmentValue = std::string();
};

ReadTexts& readTexts() {
  thread_local ReadTexts texts;
  return texts;
}

std::optional<std::string> processEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void writeBuiltInDefaults(Layer& defaults) {
  // Areas are written in this order into one map, so a key named by two of them keeps the value of
  // the later.
  for (auto area : {detail::ServiceDefaults(), detail::AuthDefaults(), detail::SQLDefaults(), detail::MQDefaults(),
                    detail::LumbraDefaults(), detail::CheckEmailDefaults()}) {
    for (const auto& entry : area) defaults[lowered(entry.key)] = std::string(entry.value);
  }
}

// The one store of the process, guarded by one read-write lock.
struct Store {
  // Guards all the members below. It is not recursive, so a function that holds it must not call
  // another that takes it.
  std::shared_mutex configLock;
  Layer program;
  Layer file;
  Layer defaults;
  // Changes together with processLookup, under the exclusive lock; find asks this function only
  // while that flag is false.
  EnvironmentLookup environment = processEnvironment;
  // The lookup is the process environment itself, read without a copy of each value.
  bool processLookup = true;
  std::string configDirectory{kDefaultConfigDirectory};
  std::vector<std::string> legacyDirectories;

  Store() { writeBuiltInDefaults(defaults); }

  // The value of the highest layer that holds the key; the caller holds the lock. An environment
  // value is placed in the thread's texts, valid until the thread's next read.
  const json::Value* find(std::string_view key, ReadTexts& texts) const {
    // Only a second name for the thread's key text, which the next line fills.
    const std::string& k = texts.key;
    lowerInto(key, texts.key);
    // The result points into the map, where a later write may replace the value. Callers therefore
    // convert or copy it before they let go of the lock.
    if (const json::Value* v = held(program, k)) return v;
    if (processLookup) {
      environmentNameInto(k, texts.environmentName);
      // A variable set to an empty text counts as unset, so it does not hide the file's value or
      // the default.
      if (const char* env = std::getenv(texts.environmentName.c_str()); env != nullptr && *env != '\0') {
        texts.environmentValue.get_ref<std::string&>().assign(env);
        return &texts.environmentValue;
      }
    } else if (environment) {
      environmentNameInto(k, texts.environmentName);
      if (auto env = environment(texts.environmentName); env && !env->empty()) {
        texts.environmentValue.get_ref<std::string&>() = std::move(*env);
        return &texts.environmentValue;
      }
    }
    if (const json::Value* v = held(file, k)) return v;
    return held(defaults, k);
  }

  // A null (a file entry written without a value) counts as not held, so lower layers show.
  static const json::Value* held(const Layer& layer, const std::string& key) {
    // The null rule holds for each stored layer: a JSON null set in the program layer uncovers
    // whatever lies beneath it.
    auto it = layer.find(key);
    return it == layer.end() || it->second.is_null() ? nullptr : &it->second;
  }
};

Store& store() {
  // Built on first use, and by one thread only, so other static objects may read settings while
  // they are being initialised.
  static Store instance;
  return instance;
}

// A missing key gives T{}: an empty text or list, zero or false. The conversion runs under the
// shared lock, because the value may still lie inside a layer; it must not call back into the
// store.
template <class T, class Convert>
T read(std::string_view key, Convert convert) {
  Store& s = store();
  std::shared_lock lock(s.configLock);
  const json::Value* value = s.find(key, readTexts());
  if (value == nullptr) return T{};
  return convert(*value);
}

// The member pointer picks the layer, so program values and defaults share one locked path. The
// value is built by the caller before the lock is taken, which keeps the exclusive section short.
void write(Layer Store::*layer, std::string_view key, json::Value value) {
  Store& s = store();
  std::unique_lock lock(s.configLock);
  (s.*layer)[lowered(key)] = std::move(value);
}

}  // namespace

std::string EnvironmentName(std::string_view key) {
  std::string name;
  environmentNameInto(key, name);
  return name;
}

void Set(std::string_view key, const json::Value& value) { write(&Store::program, key, value); }
void Set(std::string_view key, std::string_view text) { write(&Store::program, key, std::string(text)); }
// Without this overload a text literal would choose the bool one, since a pointer turns into bool
// before it turns into a string_view. A null pointer is stored as an empty text, which counts as
// held and hides the lower layers.
void Set(std::string_view key, const char* text) { write(&Store::program, key, std::string(text ? text : "")); }
void Set(std::string_view key, const std::string& text) { write(&Store::program, key, text); }
void Set(std::string_view key, bool flag) { write(&Store::program, key, flag); }
void Set(std::string_view key, double number) { write(&Store::program, key, number); }
void Set(std::string_view key, const std::vector<std::string>& texts) { write(&Store::program, key, texts); }
// The header's integer template comes here for signed types and to SetUnsigned for the others, so
// neither kind passes through double and loses digits.
void SetInteger(std::string_view key, std::int64_t number) { write(&Store::program, key, number); }
void SetUnsigned(std::string_view key, std::uint64_t number) { write(&Store::program, key, number); }

void SetDefault(std::string_view key, const json::Value& value) { write(&Store::defaults, key, value); }
void SetDefault(std::string_view key, std::string_view text) { write(&Store::defaults, key, std::string(text)); }
void SetDefault(std::string_view key, const char* text) {
  write(&Store::defaults, key, std::string(text ? text : ""));
}
void SetDefault(std::string_view key, const std::string& text) { write(&Store::defaults, key, text); }
void SetDefault(std::string_view key, bool flag) { write(&Store::defaults, key, flag); }
void SetDefault(std::string_view key, double number) { write(&Store::defaults, key, number); }
void SetDefault(std::string_view key, const std::vector<std::string>& texts) {
  write(&Store::defaults, key, texts);
}
void SetDefaultInteger(std::string_view key, std::int64_t number) { write(&Store::defaults, key, number); }
void SetDefaultUnsigned(std::string_view key, std::uint64_t number) { write(&Store::defaults, key, number); }

// The first regular file found ends the search, even when it fails to load. The lock is held while
// reading and parsing, so readers wait. With no file at all, the values of an earlier load stay.
errors::Status LoadConfigFiles() {
  Store& s = store();
  std::unique_lock lock(s.configLock);
  namespace fs = std::filesystem;
  for (std::string_view extension : kExtensions) {
    fs::path path = fs::path(s.configDirectory) / (std::string(kConfigName) + "." + std::string(extension));
    std::error_code ec;
    // The error code form does not throw: a path that is missing or cannot be examined is skipped.
    if (!fs::is_regular_file(path, ec)) continue;

    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
      return std::unexpected(
          errors::New(errors::ErrConfiguration, "unable to open config file " + path.string()));
    }
    std::ostringstream content;
    // An empty file marks only the output stream as failed, so it reaches the parser as an empty
    // text.
    content << in.rdbuf();
    if (in.bad()) {
      return std::unexpected(
          errors::New(errors::ErrConfiguration, "unable to read config file " + path.string()));
    }
    auto table = detail::ParseConfigText(*detail::FormatOfExtension(extension), content.str());
    if (!table) {
      return std::unexpected(errors::New(errors::ErrConfiguration,
                                         "unable to parse config file " + path.string() + ": " + table.error()));
    }
    // Filled aside and moved in last, so a failed load leaves the old layer whole. The new layer
    // replaces the old one, with no merging. Keys that differ only in case fall together, and the
    // last one visited wins.
    Layer layer;
    for (auto& [key, value] : table->items()) layer[lowered(key)] = value;
    s.file = std::move(layer);
    return {};
  }
  return {};
}

std::string GetString(std::string_view key) { return read<std::string>(key, detail::ToText); }
std::vector<std::string> GetStringSlice(std::string_view key) {
  return read<std::vector<std::string>>(key, detail::ToTextList);
}
bool GetBool(std::string_view key) { return read<bool>(key, detail::ToBool); }
std::int64_t GetInt64(std::string_view key) { return read<std::int64_t>(key, detail::ToInt64); }
std::int32_t GetInt32(std::string_view key) { return read<std::int32_t>(key, detail::ToInt32); }
std::uint64_t GetUint64(std::string_view key) { return read<std::uint64_t>(key, detail::ToUint64); }
double GetFloat64(std::string_view key) { return read<double>(key, detail::ToFloat64); }
std::chrono::nanoseconds GetDuration(std::string_view key) {
  return read<std::chrono::nanoseconds>(key, detail::ToDuration);
}

std::optional<json::Value> GetValue(std::string_view key) {
  Store& s = store();
  std::shared_lock lock(s.configLock);
  const json::Value* value = s.find(key, readTexts());
  if (value == nullptr) return std::nullopt;
  return *value;
}

void SetEnvironmentLookup(EnvironmentLookup lookup) {
  Store& s = store();
  std::unique_lock lock(s.configLock);
  // Must be worked out before the next line moves the function away.
  s.processLookup = !lookup;
  s.environment = lookup ? std::move(lookup) : EnvironmentLookup(processEnvironment);
}

void SetConfigDirectory(std::string directory) {
  Store& s = store();
  std::unique_lock lock(s.configLock);
  // Values already loaded stay as they are; the new directory counts from the next load.
  s.configDirectory = directory.empty() ? std::string(kDefaultConfigDirectory) : std::move(directory);
}

std::string ConfigDirectory() {
  Store& s = store();
  std::shared_lock lock(s.configLock);
  return s.configDirectory;
}

void SetLegacyDirectories(std::vector<std::string> directories) {
  Store& s = store();
  std::unique_lock lock(s.configLock);
  s.legacyDirectories = std::move(directories);
}

std::vector<std::string> LegacyDirectories() {
  {
    // The inner block frees the lock before the file system is asked for the working directory.
    Store& s = store();
    std::shared_lock lock(s.configLock);
    if (!s.legacyDirectories.empty()) return s.legacyDirectories;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return {"/www/etc"};
  // With the working directory "/srv/app/bin" this gives "/srv/app/bin", "/srv/app/bin/config",
  // "/srv/config" and "/www/etc".
  return {cwd.string(), (cwd / "config").string(), (cwd.parent_path().parent_path() / "config").string(), "/www/etc"};
}

// All of it happens under one exclusive lock, so no reader meets a half-reset store.
void ResetStore() {
  Store& s = store();
  std::unique_lock lock(s.configLock);
  s.program.clear();
  s.file.clear();
  s.defaults.clear();
  writeBuiltInDefaults(s.defaults);
  s.environment = processEnvironment;
  s.processLookup = true;
  s.configDirectory = std::string(kDefaultConfigDirectory);
  s.legacyDirectories.clear();
}

}  // namespace dravik::config
