// Draws the service's icon at build time and writes it as an ICO file of three 32-bit images, 48,
// 32 and 16 pixels square. The artwork is the logo's pictogram: a pulse line across a filled
// disc, laid out on the logo's 64-unit grid and rendered with 8x8 supersampling so that the small
// sizes stay smooth.
//
//   make_icon <output.ico>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Point {
  double x;
  double y;
};

struct RGBA {
  double r, g, b, a;  // straight alpha, 0..1
};

// The pictogram on the 64-unit grid of the logo.
constexpr Point kCentre{32, 32};
constexpr double kDiscRadius = 30;
constexpr double kLineHalfWidth = 3.2;
constexpr std::array<Point, 7> kPulse{{{8, 35}, {22, 35}, {28, 18}, {36.5, 49}, {42.5, 31}, {48, 31}, {56, 31}}};
constexpr RGBA kDisc{0x12 / 255.0, 0x7e / 255.0, 0x9b / 255.0, 1};
constexpr RGBA kLine{1, 1, 1, 1};

double distanceToSegment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
  t = std::clamp(t, 0.0, 1.0);
  const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return std::sqrt(ex * ex + ey * ey);
}

bool onPulse(Point p) {
  for (std::size_t i = 1; i < kPulse.size(); ++i) {
    if (distanceToSegment(p, kPulse[i - 1], kPulse[i]) <= kLineHalfWidth) return true;
  }
  return false;
}

bool inDisc(Point p) {
  const double dx = p.x - kCentre.x, dy = p.y - kCentre.y;
  return dx * dx + dy * dy <= kDiscRadius * kDiscRadius;
}

std::uint8_t toByte(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); }

// Pixels top row first, each B, G, R, A.
std::vector<std::uint8_t> render(int size) {
  constexpr int kSamples = 8;
  std::vector<std::uint8_t> pixels;
  pixels.reserve(static_cast<std::size_t>(size) * size * 4);
  const double scale = 64.0 / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Premultiplied sums of the samples: white on the pulse, the disc's colour elsewhere on the
      // disc, nothing outside it.
      double r = 0, g = 0, b = 0, covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{(x + (sx + 0.5) / kSamples) * scale, (y + (sy + 0.5) / kSamples) * scale};
          if (!inDisc(p)) continue;
          const RGBA& c = onPulse(p) ? kLine : kDisc;
          r += c.r;
          g += c.g;
          b += c.b;
          covered += 1;
        }
      }
      const double d = std::max(covered, 1.0);
      const RGBA c{r / d, g / d, b / d, covered / (kSamples * kSamples)};
      pixels.push_back(toByte(c.b));
      pixels.push_back(toByte(c.g));
      pixels.push_back(toByte(c.r));
      pixels.push_back(toByte(c.a));
    }
  }
  return pixels;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One icon image: a bitmap header, the colour rows bottom-up and the transparency mask (1 bit a
// pixel, rows padded to 32 bits, set where the pixel is fully transparent).
std::string iconImage(int size) {
  const std::vector<std::uint8_t> pixels = render(size);
  const std::uint32_t maskRow = static_cast<std::uint32_t>((size + 31) / 32 * 4);
  const std::uint32_t colourBytes = static_cast<std::uint32_t>(size * size * 4);
  std::string out;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(size));
  put32(out, static_cast<std::uint32_t>(size * 2));  // colour and mask stacked
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // no compression
  put32(out, colourBytes + maskRow * static_cast<std::uint32_t>(size));
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    const auto* row = pixels.data() + static_cast<std::size_t>(y) * size * 4;
    out.append(reinterpret_cast<const char*>(row), static_cast<std::size_t>(size) * 4);
  }
  for (int y = size - 1; y >= 0; --y) {
    std::string bits(maskRow, '\0');
    for (int x = 0; x < size; ++x) {
      if (pixels[(static_cast<std::size_t>(y) * size + x) * 4 + 3] == 0) {
        bits[static_cast<std::size_t>(x / 8)] = static_cast<char>(bits[static_cast<std::size_t>(x / 8)] | (0x80 >> (x % 8)));
      }
    }
    out += bits;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_icon <output.ico>\n";
    return 2;
  }
  constexpr std::array<int, 3> kSizes{48, 32, 16};
  std::vector<std::string> images;
  for (int size : kSizes) images.push_back(iconImage(size));

  std::string file;
  put16(file, 0);  // reserved
  put16(file, 1);  // icon
  put16(file, static_cast<std::uint16_t>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    file.push_back(static_cast<char>(kSizes[i]));
    file.push_back(static_cast<char>(kSizes[i]));
    file.push_back(0);  // no palette
    file.push_back(0);
    put16(file, 1);   // planes
    put16(file, 32);  // bits per pixel
    put32(file, static_cast<std::uint32_t>(images[i].size()));
    put32(file, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const std::string& image : images) file += image;

  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) {
    std::cerr << "make_icon: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
