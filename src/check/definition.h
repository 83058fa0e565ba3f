// The check definition sent to the agents and stored with every check: the run's attributes and
// the module configuration under the root element "check".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check/config.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check {

struct CheckBundle;

// Every field is left out of both forms when unset.
struct Attrib {
  std::optional<std::string> Name{};       // "c_<account>_<check>::<type>", or "testcheck"
  std::optional<std::int64_t> Period{};    // milliseconds
  std::optional<std::string> Target{};
  std::optional<double> Timeout{};         // milliseconds
  std::optional<std::string> Module{};
  std::optional<std::string> Filterset{};  // "filterset_<id>" or "allowall"
  std::optional<std::int32_t> Seq{};

  json::Value ToJSON() const;
};

struct Definition {
  std::optional<Attrib> Attributes{};
  std::optional<Config> Configuration{};

  // "<check xmlns:histogram=... xmlns:reverse=...><attributes>...</attributes><config>...</config></check>",
  // the histogram namespace only when the configuration names histograms.
  errors::Result<std::string> MarshalXML() const;
  // Reads a stored definition: the first element is the root whatever its name; a declared
  // character set is not acted on.
  static errors::Result<Definition> UnmarshalXML(std::string_view xml);
};

// A check definition built for a check: the text to send and store, and whether it differs from the
// one stored with the check (unchanged: the stored text itself, with its old sequence number).
struct CheckXML {
  std::string XML{};
  bool Changed = false;
};

// Typographic single and double quotes as the plain ones; every other character (and every byte
// that is no character) unchanged.
std::string replaceSpecialQuotes(std::string_view text);

// Fills the bundle's unset period, timeout and type, and a configuration without items, from the
// parent check's stored definition; set fields are never overwritten.
errors::Status populateConfigFromParent(CheckBundle& bundle, std::string_view parentDefinition);

// The timeout's text: the shortest decimal that reads back to the same double, in exponent form
// from one million upward and below 0.0001 ("10000", "2500.5", "1e+06", "1e-05").
std::string formatTimeout(double value);

}  // namespace dravik::check
