/*
 * Pulls two secret texts out of a stored XML definition. A hand-written reader tries first,
 * walking the text once with a stack of open names and a small state that tells whether it stands
 * inside the root's first config element. It gives up on anything it does not fully understand,
 * and the text then goes to pugixml from the start. Both paths must select the same elements and
 * the same text, so a change to the selection in one has to be made in the other.
 */
#include "check/detail/definition_secrets.h"

#include <cstddef>

#include <pugixml.hpp>

namespace dravik::check::detail {

namespace {

// Cuts at the first colon: "a:secret" gives "secret", a name without a colon comes back whole.
std::string_view localOf(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Carriage return is absent because Read gives up on any text that holds one.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }
// Narrower than the parser's name characters, so a name read here ends where the parser's does.
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The one-pass read of a plain document: elements with quoted attributes and text, nothing to
// decode. None whenever the text holds anything else, or anything the parser might refuse: the
// parser then decides. The parse options this mirrors keep whitespace-only text, so the first
// text of a secret element may be blanks.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : text_(text) {}

  // The whole text must be read to its end before a result counts, even when both secrets were
  // found early: a later fault could make the parser refuse the document.
  std::optional<DefinitionSecrets> Read() {
    // One pass over the bytes: find_first_of with a set searches the set once per byte.
    for (const char c : text_) {
      // An ampersand would need decoding, and the parser turns carriage returns into line feeds;
      // copying the raw bytes would differ from its result.
      if (c == '&' || c == '\r' || c == '\0') return std::nullopt;
    }
    if (text_.find("<!") != std::string_view::npos || text_.find("<?") != std::string_view::npos) {
      return std::nullopt;
    }
    while (at_ < text_.size()) {
      // Each of the three readers either moves at_ forward or returns false, so the loop ends.
      bool read = text_[at_] != '<' ? readText() : at_ + 1 < text_.size() && text_[at_ + 1] == '/' ? readEndTag()
                                                                                                    : readStartTag();
      if (!read) return std::nullopt;
    }
    // Elements left open, or no root at all, are left to the parser to judge.
    if (depth_ != 0 || !rootDone_) return std::nullopt;
    return std::move(out_);
  }

 private:
  enum class Wanted { None, SecretKey, Secret };
  // Bounds the fixed open_ array; readStartTag gives up at this depth before openElement could
  // write past its end.
  static constexpr std::size_t kMaxDepth = 32;

  bool readText() {
    std::size_t end = text_.find('<', at_);
    if (end == std::string_view::npos) end = text_.size();
    const std::string_view run = text_.substr(at_, end - at_);
    at_ = end;
    if (depth_ == 0) {
      for (char c : run) {
        if (!isSpace(c)) return false;
      }
      return true;
    }
    // Only the first text directly inside a secret element counts, and only while no earlier
    // element of the same name gave a text.
    if (depth_ == 3 && config_ == Config::Inside && wanted_ != Wanted::None && !taken_) {
      taken_ = true;
      std::string& target = wanted_ == Wanted::SecretKey ? out_.SecretKey : out_.Secret;
      if (target.empty()) target.assign(run);
    }
    return true;
  }

  bool readEndTag() {
    if (depth_ == 0) return false;
    std::size_t end = at_ + 2;
    while (end < text_.size() && isNameChar(text_[end])) ++end;
    // Compared with the prefix included, so an element opened as a:secret must be closed as
    // a:secret.
    if (text_.substr(at_ + 2, end - at_ - 2) != open_[depth_ - 1]) return false;
    end = skipSpaces(end);
    if (end >= text_.size() || text_[end] != '>') return false;
    at_ = end + 1;
    close();
    return true;
  }

  bool readStartTag() {
    if (rootDone_ || depth_ == kMaxDepth || at_ + 1 >= text_.size() || !isNameStart(text_[at_ + 1])) return false;
    std::size_t end = at_ + 2;
    while (end < text_.size() && isNameChar(text_[end])) ++end;
    const std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
    bool empty = false;
    while (true) {
      // Remembers where the name or the last value ended; if no blank follows, another attribute
      // may not start there, so a="1"b="2" is refused.
      const std::size_t before = end;
      end = skipSpaces(end);
      if (end >= text_.size()) return false;
      if (text_[end] == '>') {
        ++end;
        break;
      }
      if (text_[end] == '/') {
        if (end + 1 >= text_.size() || text_[end + 1] != '>') return false;
        end += 2;
        empty = true;
        break;
      }
      if (end == before || !isNameStart(text_[end])) return false;
      while (end < text_.size() && isNameChar(text_[end])) ++end;
      end = skipSpaces(end);
      if (end >= text_.size() || text_[end] != '=') return false;
      end = skipSpaces(end + 1);
      if (end >= text_.size() || (text_[end] != '"' && text_[end] != '\'')) return false;
      const std::size_t closing = text_.find(text_[end], end + 1);
      if (closing == std::string_view::npos) return false;
      // XML forbids a raw "<" in an attribute value, so this is not treated as plain text.
      if (text_.substr(end + 1, closing - end - 1).find('<') != std::string_view::npos) return false;
      end = closing + 1;
    }
    at_ = end;
    openElement(name);
    // A self-closing element goes through open and close as well, so an empty config still counts
    // as the first one and ends the search for another.
    if (empty) close();
    return true;
  }

  std::size_t skipSpaces(std::size_t at) const {
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at;
  }

  void openElement(std::string_view name) {
    if (depth_ == 1 && config_ == Config::NotYet && localOf(name) == "config") config_ = Config::Inside;
    if (depth_ == 2 && config_ == Config::Inside) {
      const std::string_view local = localOf(name);
      wanted_ = local == "secret_key" ? Wanted::SecretKey : local == "secret" ? Wanted::Secret : Wanted::None;
      // Reset for each child of config, so a second secret_key may supply the text when the first
      // gave none.
      taken_ = false;
    }
    // The stack holds views into the input, not copies; the input must outlive the reader.
    open_[depth_++] = name;
  }

  void close() {
    --depth_;
    if (depth_ == 0) rootDone_ = true;
    // Back at depth 1 while Inside means config itself has just closed. Passed is final, so later
    // config siblings are ignored.
    if (depth_ == 1 && config_ == Config::Inside) config_ = Config::Passed;
    if (depth_ == 2) wanted_ = Wanted::None;
  }

  // Only the root's first "config" child is read.
  enum class Config { NotYet, Inside, Passed };

  std::string_view text_;
  std::size_t at_ = 0;
  std::string_view open_[kMaxDepth];
  std::size_t depth_ = 0;
  bool rootDone_ = false;
  Config config_ = Config::NotYet;
  Wanted wanted_ = Wanted::None;
  bool taken_ = false;
  DefinitionSecrets out_;
};

}  // namespace

std::optional<DefinitionSecrets> ParseDefinitionSecrets(std::string_view definition) {
  pugi::xml_document doc;
  // Without parse_ws_pcdata the parser would drop a text of blanks only, while the quick reader
  // keeps it.
  auto options = pugi::parse_default | pugi::parse_ws_pcdata;
  if (!doc.load_buffer(definition.data(), definition.size(), options, pugi::encoding_utf8)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  DefinitionSecrets out;
  for (auto config : root.children()) {
    if (config.type() != pugi::node_element || localOf(config.name()) != "config") continue;
    for (auto child : config.children()) {
      if (child.type() != pugi::node_element) continue;
      std::string_view name = localOf(child.name());
      // The empty test lets a later element of the same name fill in after an empty one, as in
      // QuickReader::readText.
      if (name == "secret_key" && out.SecretKey.empty()) out.SecretKey = child.text().get();
      else if (name == "secret" && out.Secret.empty()) out.Secret = child.text().get();
    }
    // Stops after the first config, even if it held no secrets; the result is then two empty
    // strings, not none.
    break;
  }
  return out;
}

std::optional<DefinitionSecrets> ReadDefinitionSecrets(std::string_view definition) {
  if (auto quick = QuickReader(definition).Read()) return quick;
  return ParseDefinitionSecrets(definition);
}

}  // namespace dravik::check::detail
