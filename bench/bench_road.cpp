// The road of a run as an SVG image: plain text, no library needed.
#include "bench_road.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace bench {
namespace {

struct Kind {
  const char* key;
  const char* colour;
  const char* legend;
};

// Like work has one colour on both sides: the updater's copy and `cp -a`, its flush and
// `sync`.
constexpr Kind kKinds[] = {
    {"attach", "#4e79a7", "attach (the tool)"},
    {"copy", "#59a14f", "copy (the updater's; cp -a)"},
    {"requirement", "#f1ce63", "requirement read, volume's bundle checked"},
    {"flush", "#e15759", "flush, the staged copy's check beside it (the updater's); sync"},
    {"walks", "#76b7b2", "requirement, copy, check and flush (not told apart)"},
    {"detach", "#b07aa1", "detach (the tool)"},
    {"other", "#bab0ac", "the rest: start-up, poll, set-aside, renames, log, opening"},
    {"removal", "#f7d4d4", "after the relaunch: the set-aside bundle removed"},
    {"whole", "#d7d7d7", "the updater's run, not split (no trace)"},
};

const Kind& kindOf(const std::string& key) {
  const Kind* other = &kKinds[0];
  for (const auto& k : kKinds) {
    if (key == k.key) return k;
    if (std::string_view(k.key) == "other") other = &k;
  }
  return *other;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string num(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f", v);
  return buffer;
}

std::string secondsText(double s) {
  char buffer[32];
  if (s < 1) {
    std::snprintf(buffer, sizeof buffer, "%.0f ms", s * 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f s", s);
  }
  return buffer;
}

/// A tick step of 1, 2 or 5 times a power of ten, giving about five ticks up to `span`.
double tickStep(double span) {
  const double raw = span / 5;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (const double m : {1.0, 2.0, 5.0}) {
    if (raw <= m * power) return m * power;
  }
  return 10 * power;
}

double sum(const std::vector<RoadPart>& parts) {
  double total = 0;
  for (const auto& p : parts) total += p.seconds;
  return total;
}

class Picture {
 public:
  static constexpr double kWidth = 980, kLeft = 86, kRight = 190, kBar = 22;

  void bar(double y, double scale, const std::string& side, const std::vector<RoadPart>& parts,
           double after) {
    text(kLeft - 8, y + kBar * 0.7, side, "end", 12);
    double x = kLeft;
    for (const auto& p : parts) x = segment(x, y, p.key, p.seconds, scale, false);
    if (after > 0) x = segment(x, y, "removal", after, scale, true);
  }

  double segment(double x, double y, const std::string& key, double seconds, double scale,
                 bool dashed) {
    const Kind& k = kindOf(key);
    const double w = std::max(0.0, seconds * scale);
    out_ << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(w)
         << "\" height=\"" << kBar << "\" fill=\"" << k.colour << "\" stroke=\"#ffffff\""
         << (dashed ? " stroke-dasharray=\"3,2\"" : "") << "><title>" << escaped(k.legend) << ": "
         << secondsText(seconds) << "</title></rect>\n";
    if (w > 46) text(x + w / 2, y + kBar * 0.7, secondsText(seconds), "middle", 10);
    return x + w;
  }

  void text(double x, double y, const std::string& s, const char* anchor, int size,
            const char* weight = "normal") {
    out_ << "<text x=\"" << num(x) << "\" y=\"" << num(y) << "\" font-size=\"" << size
         << "\" text-anchor=\"" << anchor << "\" font-weight=\"" << weight << "\">" << escaped(s)
         << "</text>\n";
  }

  void line(double x1, double y1, double x2, double y2, const char* colour, double width) {
    out_ << "<line x1=\"" << num(x1) << "\" y1=\"" << num(y1) << "\" x2=\"" << num(x2) << "\" y2=\""
         << num(y2) << "\" stroke=\"" << colour << "\" stroke-width=\"" << width << "\"/>\n";
  }

  std::ostringstream& out() { return out_; }

 private:
  std::ostringstream out_;
};

}  // namespace

void writeRoad(const std::string& path, const std::string& caption,
               const std::vector<RoadCase>& cases) {
  Picture p;
  constexpr double kBarArea = Picture::kWidth - Picture::kLeft - Picture::kRight;
  double y = 28;
  p.text(12, y, caption, "start", 14, "bold");
  y += 14;
  // The legend, two columns.
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const size_t column = i % 2, row = i / 2;
    const double x = 12 + 480 * static_cast<double>(column), ly = y + 18 * static_cast<double>(row);
    p.out() << "<rect x=\"" << x << "\" y=\"" << ly << "\" width=\"14\" height=\"12\" fill=\""
            << kKinds[i].colour << "\"/>\n";
    p.text(x + 20, ly + 10, kKinds[i].legend, "start", 11);
  }
  const size_t legendRows = (std::size(kKinds) + 1) / 2;
  y += 18 * static_cast<double>(legendRows) + 20;
  for (const auto& c : cases) {
    const double traced = sum(c.updater);
    const double ours = (c.updater.empty() ? c.updaterUntraced : traced) + c.removal;
    const double theirs = sum(c.baseline);
    const double longest = std::max({ours, theirs, c.updaterUntraced, 1e-3});
    const double scale = kBarArea / longest;
    p.text(12, y, c.label, "start", 12, "bold");
    y += 10;
    const double ourY = y, theirY = y + Picture::kBar + 6;
    if (c.updater.empty()) {
      p.bar(ourY, scale, "updater", {{"whole", c.updaterUntraced}}, c.removal);
    } else {
      p.bar(ourY, scale, "updater", c.updater, c.removal);
    }
    // The totals in a column of their own, right of the bars.
    const double column = Picture::kLeft + kBarArea + 8;
    const double relaunch = c.updater.empty() ? c.updaterUntraced : traced;
    p.text(column, ourY + Picture::kBar * 0.45,
           "relaunch " + secondsText(c.updaterUntraced) +
               (c.updater.empty() ? "" : " (traced " + secondsText(relaunch) + ")"),
           "start", 10);
    if (c.removal > 0) {
      p.text(column, ourY + Picture::kBar * 0.95, "end " + secondsText(relaunch + c.removal),
             "start", 10);
    }
    p.bar(theirY, scale, "baseline", c.baseline, 0);
    p.text(column, theirY + Picture::kBar * 0.7, secondsText(theirs), "start", 10);
    // The untraced runs' median, which the ratio in the table is taken from.
    const double mark = Picture::kLeft + c.updaterUntraced * scale;
    p.line(mark, ourY - 3, mark, ourY + Picture::kBar + 3, "#000000", 2);
    // The axis.
    const double axisY = theirY + Picture::kBar + 4;
    p.line(Picture::kLeft, axisY, Picture::kLeft + kBarArea, axisY, "#888888", 1);
    const double step = tickStep(longest);
    for (int tick = 0; tick * step <= longest + 1e-9; ++tick) {
      const double t = tick * step;
      const double x = Picture::kLeft + t * scale;
      p.line(x, axisY, x, axisY + 4, "#888888", 1);
      p.text(x, axisY + 15, secondsText(t), "middle", 9);
    }
    y = axisY + 36;
  }
  p.text(12, y - 10,
         "Bars: medians of the parts (the updater's from its traced runs); the black mark is the "
         "untraced runs' median time to relaunch, from which the table's ratio is taken.",
         "start", 10);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Picture::kWidth << "\" height=\""
       << y + 4 << "\" font-family=\"sans-serif\">\n"
       << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
       << p.out().str() << "</svg>\n";
  if (!file) throw std::runtime_error("could not write " + path);
}

}  // namespace bench
