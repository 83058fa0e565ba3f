/*
 * Checks a printf-like formatter whose arguments carry their own types, including a user type that
 * joins in through two template specialisations. One test covers verbs, flags, widths and
 * precisions. The other covers mistakes in the format or its arguments, which show up as markers
 * in the output instead of stopping the call.
 */
#include "toolkit/safe_format.h"

#include <gtest/gtest.h>

namespace dravik::toolkit {
namespace {

struct Point {
  int x, y;
};

}  // namespace

// Gives the name that %T prints for Point. It has to be declared before the first Sprintf call
// that uses a Point, since C++ requires a specialisation before the use that would instantiate the
// template.
template <>
struct FormatTypeName<Point> {
  static constexpr std::string_view value = "point";
};

}  // namespace dravik::toolkit

// The base formatter supplies parse, so only the output is written here; %v and %s both print it.
template <>
struct fmt::formatter<dravik::toolkit::Point> : fmt::formatter<std::string_view> {
  auto format(const dravik::toolkit::Point& p, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "({},{})", p.x, p.y);
  }
};

namespace dravik::toolkit {
namespace {

TEST(SafeFormatTest, VerbsOfEachKind) {
  EXPECT_EQ(Sprintf("/alerts/%s/view", "42"), "/alerts/42/view");
  EXPECT_EQ(Sprintf("%v|%d|%s", 42, -7, std::string("x")), "42|-7|x");
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 3, 3), "   42|42   |-0042|+3| 3");
  // A precision overrides the zero flag: %08.3d first makes 7 into 007, then fills up to eight
  // columns with spaces.
  EXPECT_EQ(Sprintf("%x %X %#x %o %#o %b %08.3d", 255, 255, 255, 8, 8, 5, 7), "ff FF 0xff 10 010 101      007");
  EXPECT_EQ(Sprintf("%v %v %v %v", 0.25, 1e6, 100000.0, 1e-5), "0.25 1e+06 100000 1e-05");
  EXPECT_EQ(Sprintf("%.2f %8.3f %e %g %.3g %G", 3.14159, -2.5, 1234.5, 0.5, 1234.5, 1e-7),
            "3.14   -2.500 1.234500e+03 0.5 1.23e+03 1E-07");
  EXPECT_EQ(Sprintf("%t %v", true, false), "true false");
  // The precision of %.2s counts characters, not bytes, so the two-byte é is kept whole and three
  // bytes come out.
  EXPECT_EQ(Sprintf("%q|%.2s|%6s|%-4s|", "a\"b\n", "h\xC3\xA9llo", "ab", "c"), "\"a\\\"b\\n\"|h\xC3\xA9|    ab|c   |");
  EXPECT_EQ(Sprintf("%x % X", "hi", "hi"), "6869 68 69");
  EXPECT_EQ(Sprintf("%c%c", 65, 0x20AC), "A\xE2\x82\xAC");
  EXPECT_EQ(Sprintf("%T %T %T %T", "a", 1, 2.0, true), "string int float64 bool");
  EXPECT_EQ(Sprintf("%v %s %T", Point{1, 2}, Point{3, 4}, Point{0, 0}), "(1,2) (3,4) point");
  EXPECT_EQ(Sprintf("%w: %+v", "outer", std::string_view("inner")), "outer: inner");
  EXPECT_EQ(Sprintf("100%% %v", 5u), "100% 5");
  EXPECT_EQ(Sprintf("%v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()),
            "+Inf -Inf");
}

TEST(SafeFormatTest, MarkersInsteadOfUndefinedBehaviour) {
  EXPECT_EQ(Sprintf("%s and %d"), "%!s(MISSING) and %!d(MISSING)");
  // Surplus arguments are gathered into one note at the end, with type and value.
  EXPECT_EQ(Sprintf("/alerts/%s", "1", 2, "x"), "/alerts/1%!(EXTRA int=2, string=x)");
  EXPECT_EQ(Sprintf("no verbs", 3.5), "no verbs%!(EXTRA float64=3.5)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(string=text)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  EXPECT_EQ(Sprintf("%z", 2.5), "%!z(float64=2.5)");
  EXPECT_EQ(Sprintf("%n %p", "a", "b"), "%!n(string=a) %!p(string=b)");
  // A star is not a width here: it is treated as an unknown verb and uses up the argument, and the
  // d after it is plain text.
  EXPECT_EQ(Sprintf("%*d", 3), "%!*(int=3)d");
  EXPECT_EQ(Sprintf("ends with %"), "ends with %!(NOVERB)");
  EXPECT_EQ(Sprintf("%-"), "%!(NOVERB)");
  // A null prints as <nil> where text is expected, while a number verb marks it as a mismatch.
  EXPECT_EQ(Sprintf("%s", nullptr), "<nil>");
  EXPECT_EQ(Sprintf("%d", static_cast<const char*>(nullptr)), "%!d(<nil>)");
  // A width beyond reason is ignored rather than allocated.
  EXPECT_EQ(Sprintf("%99999999999d|%.99999999999s", 1, "ab"), "1|");
  // The verb is read as a whole UTF-8 character, so the marker does not split its two bytes.
  EXPECT_EQ(Sprintf("%\xC3\xA9", 1), "%!\xC3\xA9(int=1)");
}

}  // namespace
}  // namespace dravik::toolkit
