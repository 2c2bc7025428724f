/*
 * Builds badge images as SVG text without touching a database or a request. StateBadge and
 * UptimeBadge turn a state or a percentage into a value text and a colour, and BadgeSvg lays out
 * both halves. Widths are estimated from the text length, since no font is measured here. No state
 * is kept between calls.
 */
#include "status/badge.h"

#include <fmt/format.h>

#include <cmath>

namespace qm::status {
namespace {

// One pass over the input, so the ampersands it adds are not escaped again. Quotes are covered
// because the texts also land inside attributes such as aria-label.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Verdana 11px averages about 6.5 px a character; 10 px padding on each side of a text.
int TextWidth(std::string_view s) {
  return static_cast<int>(std::lround(6.5 * static_cast<double>(s.size()))) + 20;
}

}  // namespace

std::string BadgeSvg(std::string_view label, std::string_view value, std::string_view color) {
  // Widths come from the raw texts, since "&amp;" is drawn as one character. "status" gives 39 +
  // 20 = 59 and "up" gives 13 + 20 = 33, so that badge is 92 wide.
  const int lw = TextWidth(label), vw = TextWidth(value), w = lw + vw;
  const std::string l = XmlEscape(label), v = XmlEscape(value), c = XmlEscape(color);
  // Each text is drawn twice, a faint dark copy one pixel lower as a shadow and then the white
  // one. The x values are centres because of text-anchor: for "status" and "up" they are 29 and 59
  // + 16 = 75.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{w}\" height=\"20\" role=\"img\" "
      "aria-label=\"{l}: {v}\"><title>{l}: {v}</title>"
      "<linearGradient id=\"s\" x2=\"0\" y2=\"100%\"><stop offset=\"0\" stop-color=\"#bbb\" "
      "stop-opacity=\".1\"/><stop offset=\"1\" stop-opacity=\".1\"/></linearGradient>"
      "<clipPath id=\"r\"><rect width=\"{w}\" height=\"20\" rx=\"3\" fill=\"#fff\"/></clipPath>"
      "<g clip-path=\"url(#r)\"><rect width=\"{lw}\" height=\"20\" fill=\"#555\"/>"
      "<rect x=\"{lw}\" width=\"{vw}\" height=\"20\" fill=\"{c}\"/>"
      "<rect width=\"{w}\" height=\"20\" fill=\"url(#s)\"/></g>"
      "<g fill=\"#fff\" text-anchor=\"middle\" font-family=\"Verdana,Geneva,DejaVu "
      "Sans,sans-serif\" "
      "font-size=\"11\"><text x=\"{lx}\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">{l}</text>"
      "<text x=\"{lx}\" y=\"14\">{l}</text>"
      "<text x=\"{vx}\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">{v}</text>"
      "<text x=\"{vx}\" y=\"14\">{v}</text></g></svg>",
      fmt::arg("w", w), fmt::arg("lw", lw), fmt::arg("vw", vw), fmt::arg("l", l), fmt::arg("v", v),
      fmt::arg("c", c), fmt::arg("lx", lw / 2), fmt::arg("vx", lw + vw / 2));
}

// An unlisted state turns grey but is still printed as given.
std::string StateBadge(std::string_view state) {
  std::string_view color = state == "up"            ? "#16a34a"
                           : state == "down"        ? "#dc2626"
                           : state == "maintenance" ? "#2563eb"
                                                    : "#9ca3af";
  return BadgeSvg("status", state, color);
}

std::string PercentText(std::optional<double> percent) {
  if (!percent) return "—";
  if (*percent >= 100.0) return "100%";
  // Never round a failure up to 100%.
  double floored = std::floor(*percent * 100.0) / 100.0;
  return fmt::format("{:.2f}%", floored);
}

std::string UptimeBadge(std::string_view period, std::optional<double> percent) {
  std::string label = fmt::format("uptime {}", period);
  if (!percent) return BadgeSvg(label, "no data", "#9ca3af");
  // The limits test the exact percentage, and as the text is rounded down the two agree: 99.899
  // prints 99.89% and misses the 99.9 colour.
  std::string_view color = *percent >= 99.9 ? "#16a34a"
                           : *percent >= 99 ? "#65a30d"
                           : *percent >= 95 ? "#d97706"
                                            : "#dc2626";
  return BadgeSvg(label, PercentText(percent), color);
}

}  // namespace qm::status
