/*
 * Turns a format and a list of operands into text in one left-to-right pass. FormatText copies the
 * literal runs, reads the flags, width and precision of each verb into a Spec and gives the next
 * operand to appendOne, which picks a writer by the operand's kind. Numbers end in appendNumber
 * and texts in appendPadded, where the width is applied. A verb that does not fit its operand goes
 * to appendBadVerb, which prints the operand through DefaultText and so enters appendOne again;
 * the recursion ends there because every kind accepts %v.
 */
#include "toolkit/safe_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "toolkit/utf8.h"

namespace dravik::toolkit {
namespace {

// Widths and precisions beyond this are ignored, so a format from outside cannot ask for a huge
// allocation.
constexpr std::size_t kMaxWidth = 1000000;

// What stands between "%" and the verb. The width counts only while hasWidth is set; a "." without
// usable digits sets hasPrecision with precision 0, so "%.f" prints no decimals.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  bool zero = false;
  bool hasWidth = false;
  bool hasPrecision = false;
  std::size_t width = 0;
  std::size_t precision = 0;
};

// Counts characters rather than bytes, so a two-byte "é" fills one place of the width. The loop
// ends only if DecodeChar reports a size of at least 1 for non-empty text.
std::size_t charCount(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(DecodeChar(text).size);
    ++n;
  }
  return n;
}

// Pads with blanks to the width; left-justified with "-".
void appendPadded(std::string& out, std::string_view body, const Spec& spec) {
  std::size_t n = spec.hasWidth ? charCount(body) : 0;
  // Compared before subtracting: both are unsigned, and a text longer than the width would wrap to
  // a huge pad.
  std::size_t pad = spec.hasWidth && spec.width > n ? spec.width - n : 0;
  if (!spec.minus) out.append(pad, ' ');
  out.append(body);
  if (spec.minus) out.append(pad, ' ');
}

// A number: sign, prefix, zeros (with "0" and without "-"), digits.
void appendNumber(std::string& out, bool negative, std::string_view prefix, std::string_view digits, const Spec& spec,
                  bool allowZeroPad = true) {
  std::string sign;
  if (negative) sign = "-";
  else if (spec.plus) sign = "+";
  else if (spec.space) sign = " ";
  // Bytes serve as characters here, since sign, prefix and digits are plain ASCII.
  std::size_t n = sign.size() + prefix.size() + digits.size();
  std::size_t pad = spec.hasWidth && spec.width > n ? spec.width - n : 0;
  // The zeros go between prefix and digits, so the sign stays in front: -42 with "%06d" gives
  // "-00042", and 255 with "%#06x" gives "0x00ff".
  if (spec.zero && !spec.minus && allowZeroPad) {
    out.append(sign).append(prefix).append(pad, '0').append(digits);
    return;
  }
  if (!spec.minus) out.append(pad, ' ');
  out.append(sign).append(prefix).append(digits);
  if (spec.minus) out.append(pad, ' ');
}

// Base 2 needs the most room, 64 digits for a 64-bit value, so the buffer is large enough in every
// base used here and the error code can be dropped.
std::string unsignedDigits(std::uint64_t value, int base, bool upper) {
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  (void)ec;
  std::string digits(buf, end);
  if (upper) {
    for (char& c : digits) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return digits;
}

// Takes sign and magnitude apart, so that the most negative 64-bit integer, whose magnitude no
// signed 64-bit type holds, prints like the others.
void appendInteger(std::string& out, bool negative, std::uint64_t magnitude, char verb, const Spec& spec) {
  int base = 10;
  std::string_view prefix;
  switch (verb) {
    case 'b':
      base = 2;
      if (spec.sharp) prefix = "0b";
      break;
    case 'o':
      base = 8;
      // Zero already prints as "0"; a prefix would double it.
      if (spec.sharp && magnitude != 0) prefix = "0";
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      if (spec.sharp) prefix = "0X";
      break;
    default:
      break;
  }
  std::string digits = unsignedDigits(magnitude, base, verb == 'X');
  // A precision is the least number of digits.
  if (spec.hasPrecision && digits.size() < spec.precision) digits.insert(0, spec.precision - digits.size(), '0');
  // A precision switches zero padding off, leaving blanks to fill the width: 7 with "%06.3d"
  // becomes "007" and then "   007".
  appendNumber(out, negative, prefix, digits, spec, !spec.hasPrecision);
}

// The shortest text that reads back as the value; exponent form when the exponent is below -4 or
// at least 6, as "%g" without a precision and "%v" print floats.
std::string shortestFloat(double value, char verb) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto e = sci.find('e');
  // The exponent is read from the printed digits, copied into a string because atoi needs a
  // terminating null. 1000000 prints as "1e+06", exponent 6, and stays in that form; 100000 gives
  // 5 and is printed again as "100000".
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) {
    std::string text(sci);
    if (verb == 'G') {
      for (char& c : text) {
        if (c == 'e') c = 'E';
      }
    }
    return text;
  }
  // This overwrites the buffer that sci points into, so sci must not be read from here on.
  // Exponents of -4 to 5 keep the fixed form well within 64 bytes.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  (void)fec;
  return std::string(buf, fend);
}

void appendFloat(std::string& out, double value, char verb, const Spec& spec) {
  // The sign bit, unlike a comparison with zero, also keeps the minus of -0.0. The digits are then
  // made from the magnitude, and appendNumber puts the sign back.
  bool negative = std::signbit(value) && !std::isnan(value);
  double magnitude = std::fabs(value);
  if (std::isnan(value) || std::isinf(value)) {
    // Works on a copy without the "0" flag, so that a width fills up with blanks and never puts
    // zeros before "Inf" or "NaN".
    Spec blanks = spec;
    blanks.zero = false;
    std::string body = std::isnan(value) ? "NaN" : "Inf";
    // Infinity always shows its sign, as "+Inf" or "-Inf".
    if (std::isinf(value) && !negative && !spec.plus && !spec.space) blanks.plus = true;
    if (std::isnan(value)) {
      blanks.plus = false;
      blanks.space = spec.plus || spec.space;
    }
    appendNumber(out, negative, "", body, blanks, false);
    return;
  }
  std::string digits;
  char lowerVerb = verb == 'E' ? 'e' : verb == 'F' ? 'f' : verb == 'G' ? 'g' : verb;
  if (lowerVerb == 'v' || (lowerVerb == 'g' && !spec.hasPrecision)) {
    digits = shortestFloat(magnitude, verb);
  } else {
    // The cast cannot overflow, because parseNumber lets no precision above kMaxWidth through.
    int precision = spec.hasPrecision ? static_cast<int>(spec.precision) : 6;
    switch (lowerVerb) {
      case 'e':
        digits = fmt::format("{:.{}e}", magnitude, precision);
        break;
      case 'f':
        digits = fmt::format("{:.{}f}", magnitude, precision);
        break;
      default:
        // The precision of "g" counts significant digits, and there is at least one: 3.7 with
        // "%.0g" gives "4".
        digits = fmt::format("{:.{}g}", magnitude, precision == 0 ? 1 : precision);
        break;
    }
    if (verb == 'E' || verb == 'G') {
      for (char& c : digits) {
        if (c == 'e') c = 'E';
      }
    }
  }
  appendNumber(out, negative, "", digits, spec);
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    DecodedChar c = DecodeChar(text);
    // The size tells a byte that is not valid UTF-8 from a genuine U+FFFD in the text, which takes
    // three bytes and is copied as it is. A stray byte 0xFF is written as \xff.
    if (c.value == kReplacementChar && c.size == 1) {
      out.append("\\x").push_back(kHex[static_cast<unsigned char>(text[0]) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(text[0]) & 0xF]);
    } else if (c.value == '"' || c.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.value));
    } else if (c.value == '\n') {
      out.append("\\n");
    } else if (c.value == '\r') {
      out.append("\\r");
    } else if (c.value == '\t') {
      out.append("\\t");
    } else if (c.value < 0x20 || c.value == 0x7F) {
      // Values here are at most 0x7F, so two hex digits are enough: 0x1B becomes \x1b.
      out.append("\\x").push_back(kHex[c.value >> 4]);
      out.push_back(kHex[c.value & 0xF]);
    } else {
      out.append(text.substr(0, c.size));
    }
    text.remove_prefix(c.size);
  }
  out.push_back('"');
}

// Two digits for each byte. "hi" gives "6869", "68 69" when spaced, "0x6869" when sharp and "0x68
// 0x69" when both.
std::string hexOfBytes(std::string_view text, bool upper, bool spaced, bool sharp) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (spaced && i > 0) out.push_back(' ');
    if (sharp && (spaced || i == 0)) out.append(upper ? "0X" : "0x");
    unsigned char b = static_cast<unsigned char>(text[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

// The marker takes no width or flags. The verb arrives as text, so one of several bytes is shown
// whole.
void appendBadVerb(std::string& out, std::string_view verb, const FormatArg& arg) {
  out.append("%!").append(verb).push_back('(');
  if (arg.kind() == FormatArg::Kind::Nil) {
    out.append("<nil>");
  } else {
    out.append(arg.typeName()).push_back('=');
    out.append(DefaultText(arg));
  }
  out.push_back(')');
}

void appendText(std::string& out, std::string_view text, char verb, const Spec& spec) {
  if (verb == 'q') {
    // Quoted into a string of its own first, so that the width also counts the quotes and escapes.
    // A precision has no effect on this form.
    std::string quoted;
    appendQuoted(quoted, text);
    appendPadded(out, quoted, spec);
    return;
  }
  if (verb == 'x' || verb == 'X') {
    appendPadded(out, hexOfBytes(text, verb == 'X', spec.space, spec.sharp), spec);
    return;
  }
  // The precision counts characters and cuts between them: "%.2s" of "héllo" takes 1 + 2 bytes and
  // gives "hé", never half a character.
  if (spec.hasPrecision) {
    std::string_view rest = text;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < spec.precision && !rest.empty(); ++i) {
      std::size_t n = DecodeChar(rest).size;
      taken += n;
      rest.remove_prefix(n);
    }
    text = text.substr(0, taken);
  }
  appendPadded(out, text, spec);
}

void appendOne(std::string& out, std::string_view verbText, const FormatArg& arg, const Spec& spec) {
  // A verb of several bytes becomes '\0', which matches no case below and so ends in the marker.
  const char verb = verbText.size() == 1 ? verbText[0] : '\0';
  using Kind = FormatArg::Kind;
  // Handled before the kinds because it fits every operand, nil included.
  if (verb == 'T') {
    appendPadded(out, arg.kind() == Kind::Nil ? "<nil>" : arg.typeName(), spec);
    return;
  }
  switch (arg.kind()) {
    case Kind::Text:
    case Kind::Other:
      if (verb == 'v' || verb == 'w' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        appendText(out, arg.text(), verb == 'w' ? 'v' : verb, spec);
        return;
      }
      break;
    case Kind::Nil:
      if (verb == 'v' || verb == 'w' || verb == 's') {
        appendPadded(out, "<nil>", spec);
        return;
      }
      break;
    case Kind::Bool:
      if (verb == 'v' || verb == 'w' || verb == 't') {
        appendPadded(out, arg.intValue() != 0 ? "true" : "false", spec);
        return;
      }
      break;
    case Kind::Int:
    case Kind::Uint: {
      bool negative = arg.kind() == Kind::Int && arg.intValue() < 0;
      // Negated as unsigned, which is defined for every value: the lowest 64-bit integer gives
      // 2^63, where a signed negation would overflow.
      std::uint64_t magnitude = arg.kind() == Kind::Uint ? arg.uintValue()
                                : negative ? std::uint64_t{0} - static_cast<std::uint64_t>(arg.intValue())
                                           : static_cast<std::uint64_t>(arg.intValue());
      if (verb == 'v' || verb == 'w' || verb == 'd' || verb == 'b' || verb == 'o' || verb == 'x' || verb == 'X') {
        appendInteger(out, negative, magnitude, verb == 'v' || verb == 'w' ? 'd' : verb, spec);
        return;
      }
      if (verb == 'c') {
        // Values that are negative or beyond U+10FFFF, the last Unicode code point, print as the
        // replacement character.
        std::string ch;
        AppendChar(ch, negative || magnitude > 0x10FFFF ? kReplacementChar : static_cast<char32_t>(magnitude));
        appendPadded(out, ch, spec);
        return;
      }
      break;
    }
    case Kind::Float:
      if (verb == 'v' || verb == 'w' || verb == 'e' || verb == 'E' || verb == 'f' || verb == 'F' || verb == 'g' ||
          verb == 'G') {
        appendFloat(out, arg.floatValue(), verb == 'w' ? 'v' : verb, spec);
        return;
      }
      break;
  }
  appendBadVerb(out, verbText, arg);
}

// Digits of a width or precision; a value beyond kMaxWidth is dropped.
bool parseNumber(std::string_view format, std::size_t& i, std::size_t& value) {
  std::size_t start = i;
  value = 0;
  bool tooLarge = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Adding stops once the limit is passed, so a long run of digits cannot overflow the value,
    // while i still moves past all of them to reach the verb.
    if (!tooLarge) {
      value = value * 10 + static_cast<std::size_t>(format[i] - '0');
      if (value > kMaxWidth) tooLarge = true;
    }
    ++i;
  }
  if (tooLarge) value = 0;
  return i > start && !tooLarge;
}

}  // namespace

// Names the kind, not the C++ type: the constructors widen the numbers, so a short prints as "int"
// and a float as "float64".
std::string_view FormatArg::typeName() const {
  switch (kind_) {
    case Kind::Text:
      return "string";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint";
    case Kind::Float:
      return "float64";
    case Kind::Bool:
      return "bool";
    case Kind::Nil:
      return "nil";
    case Kind::Other:
      return typeName_;
  }
  return "value";
}

std::string DefaultText(const FormatArg& arg) {
  std::string out;
  appendOne(out, "v", arg, Spec{});
  return out;
}

std::string FormatText(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    std::size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    Spec spec;
    // Flags come in any order and may repeat. A leading "0" is taken here, so "%05d" is the zero
    // flag and width 5.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-') spec.minus = true;
      else if (c == '+') spec.plus = true;
      else if (c == ' ') spec.space = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = true;
      else break;
    }
    spec.hasWidth = parseNumber(format, i, spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // The result is not needed: without digits, or with too large a number, the value is 0.
      parseNumber(format, i, spec.precision);
      spec.hasPrecision = true;
    }
    if (i >= format.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    // Takes a whole character, so that a verb outside ASCII is not split and the scan goes on at a
    // character boundary.
    std::size_t verbSize = DecodeChar(format.substr(i)).size;
    std::string_view verb = format.substr(i, verbSize);
    i += verbSize;
    // Uses up no operand; flags and width before it have no effect.
    if (verb == "%") {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!").append(verb).append("(MISSING)");
      continue;
    }
    // The operand is used up even when the verb does not fit, so later verbs keep their own
    // operands.
    appendOne(out, verb, args[next++], spec);
  }
  // Leftover operands share one marker: "%d" with 1, 2 and "x" gives "1%!(EXTRA int=2, string=x)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      if (args[k].kind() == FormatArg::Kind::Nil) {
        out.append("<nil>");
        continue;
      }
      out.append(args[k].typeName()).push_back('=');
      out.append(DefaultText(args[k]));
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace dravik::toolkit
