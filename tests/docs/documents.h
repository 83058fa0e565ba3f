// The two embedded OpenAPI documents as the suites of this folder read them: YAML with the
// placeholders filled as the documentation routes fill them, and their operations.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "docs/docs.h"

namespace dravik::docs::testdocs {

inline std::string Filled(std::string_view document) {
  std::string text(document);
  for (const auto& [placeholder, value] : {std::pair{PlaceholderServer, std::string_view("https://api.example.test")},
                                           std::pair{PlaceholderVersion, std::string_view("4.2.0")}}) {
    auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  }
  return text;
}

inline YAML::Node Load(std::string_view document) {
  try {
    return YAML::Load(Filled(document));
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << "the document does not parse: " << e.what();
    return {};
  }
}

struct Operation {
  std::string method;  // lower case, as the document writes it
  std::string path;    // with "{name}" for each path parameter
  YAML::Node node;
};

// Every operation of the document, in its order.
inline std::vector<Operation> Operations(const YAML::Node& root) {
  std::vector<Operation> out;
  for (const auto& path : root["paths"]) {
    for (const auto& entry : path.second) {
      std::string method = entry.first.as<std::string>();
      if (method == "parameters") continue;
      out.push_back({method, path.first.as<std::string>(), entry.second});
    }
  }
  return out;
}

// Resources whose routes are being written now, each with its document operations: until they
// land, their routes may be served undocumented and their operations may still lack answers the
// document suite asks for. Each entry is a method (or "*") and a first path segment.
inline bool InProgress(std::string_view method, std::string_view path) {
  static const std::pair<std::string_view, std::string_view> resources[] = {
      {"*", "check_bundle"}, {"*", "graph"}};
  std::string_view first = path.substr(path.starts_with('/') ? 1 : 0);
  first = first.substr(0, first.find('/'));
  std::string upper(method);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& [m, segment] : resources)
    if (segment == first && (m == "*" || m == upper)) return true;
  return false;
}

}  // namespace dravik::docs::testdocs
