// Frame-numbered file names and frame lists.
#include "frames.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "effects.h"

namespace rqfx {
namespace fs = std::filesystem;

namespace {

// Empty text counts as no number, which is how ParseFrame refuses a missing field. The cast
// matters because isdigit is undefined for negative char values.
bool AllDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(uint8_t(c)) != 0; });
}

// A frame number of at most 7 digits; false otherwise.
bool ParseFrame(const std::string& s, long* out) {
  // The length test comes before the conversion: seven digits fit any long, so from_chars cannot
  // overflow and its result needs no check.
  if (!AllDigits(s) || s.size() > 7) return false;
  std::from_chars(s.data(), s.data() + s.size(), *out);
  return *out <= kMaxFrame;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// Scans left to right, collecting plain text in `literal`. At the placeholder that text becomes
// prefix_ and collecting starts afresh, so what is left at the end is suffix_: "a%%b.%04d.png"
// gives "a%b.", width 4 and ".png".
FramePattern::FramePattern(const std::string& text) : text_(text) {
  std::string literal;  // the text with "%%" undone, before the placeholder
  auto fail = [&](const std::string& why) {
    throw UsageError("bad frame pattern '" + text + "': " + why);
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // 0 means no placeholder starts here; a real one ends at i + 1 or later, so the value cannot
    // be mistaken.
    size_t field_end = 0;
    int width = 0;
    if (c == '#') {
      field_end = text.find_first_not_of('#', i);
      if (field_end == std::string::npos) field_end = text.size();
      width = static_cast<int>(field_end - i);
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    } else if (c == '%') {
      // %d, %Nd or %0Nd; any other '%' stands for itself.
      size_t j = i + 1;
      while (j < text.size() && std::isdigit(uint8_t(text[j]))) ++j;
      if (j < text.size() && text[j] == 'd') {
        const std::string digits = text.substr(i + 1, j - i - 1);
        // "%04d" has the digits "04" and gets width 4, "%d" gets width 0, while "%4d" and "%10d"
        // stop here.
        if (!digits.empty() && digits[0] != '0') fail("write a padded number as %0Nd");
        if (digits.size() > 2) fail("padding over 9 digits");
        width = digits.size() == 2 ? digits[1] - '0' : 0;
        field_end = j + 1;
      }
    }
    if (field_end == 0) {
      literal += c;
      ++i;
      continue;
    }
    if (sequence_) fail("more than one frame number placeholder");
    sequence_ = true;
    prefix_ = literal;
    literal.clear();
    width_ = width;
    i = field_end;
  }
  if (!sequence_) return;
  suffix_ = literal;
  // FramesOnDisk lists a single folder, the one named in prefix_, so the number may not vary a
  // folder name.
  if (suffix_.find('/') != std::string::npos)
    fail("the frame number must be in the file name, not in a folder name");
}

std::string FramePattern::Path(long frame) const {
  if (!sequence_) return text_;
  std::string digits = std::to_string(frame);
  if (static_cast<int>(digits.size()) < width_)
    digits.insert(0, static_cast<size_t>(width_) - digits.size(), '0');
  return prefix_ + digits + suffix_;
}

std::vector<long> FramePattern::FramesOnDisk() const {
  std::vector<long> frames;
  if (!sequence_) return frames;
  // "out/shot." splits into folder "out" and stem "shot."; "out/" has an empty stem, and a prefix
  // without a folder means the current one.
  const fs::path head(prefix_);
  const std::string stem = head.has_filename() ? head.filename().string() : std::string();
  fs::path dir = head.has_filename() ? head.parent_path() : head;
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // With the error_code forms a folder that cannot be listed gives an empty result, not an
  // exception; an error midway keeps the frames found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test leaves at least one character for the number and keeps stem and suffix from
    // overlapping, so the subtractions below cannot wrap.
    if (name.size() <= stem.size() + suffix_.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0)
      continue;
    long frame;
    if (!ParseFrame(name.substr(stem.size(), name.size() - stem.size() - suffix_.size()), &frame))
      continue;
    // Writing the number back is the padding test: under "shot.####.png", "shot.12.png" parses as
    // 12 but Path(12) is "shot.0012.png".
    if (fs::path(Path(frame)).filename() != name) continue;  // other padding
    frames.push_back(frame);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

std::vector<long> ParseFrameList(const std::string& text) {
  std::vector<long> frames;
  // Returns the error for the call site to throw, unlike the lambda in the FramePattern
  // constructor, which throws itself.
  auto fail = [&](const std::string& item, const std::string& why) {
    return UsageError("bad --frames '" + text + "': '" + item + "' " + why +
                      " (use e.g. 1-240, 1-240x2 or 1,5,10-20)");
  };
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // Also refuses an empty list and a trailing comma, which leaves one last blank item.
    if (item.empty()) throw fail(item, "is empty");
    long first, last, step = 1;
    const size_t dash = item.find('-');
    // Searched from the dash on, so "1-240x2" splits into "1", "240" and "2".
    const size_t x = item.find('x', dash == std::string::npos ? 0 : dash);
    const std::string a = item.substr(0, dash);
    const std::string b = dash == std::string::npos
                              ? ""
                              : item.substr(dash + 1, x == std::string::npos ? x : x - dash - 1);
    if (!ParseFrame(a, &first))
      throw fail(item, a.empty() ? "has no first frame"
                                 : "is not a frame number 0.." + std::to_string(kMaxFrame));
    last = first;
    if (dash != std::string::npos) {
      if (!ParseFrame(b, &last))
        throw fail(item, "has no last frame 0.." + std::to_string(kMaxFrame));
      if (last < first) throw fail(item, "ends before it starts");
      if (x != std::string::npos) {
        const std::string s = item.substr(x + 1);
        if (!ParseFrame(s, &step) || step < 1)
          throw fail(item, "needs a step of 1 or more after 'x'");
      }
    } else if (item.find('x') != std::string::npos) {
      throw fail(item, "has a step but no range");
    }
    // The last frame is included only if the step lands on it: 1-10x4 gives 1, 5, 9.
    for (long f = first; f <= last; f += step) frames.push_back(f);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Items may overlap or come in any order: "5,1-5" becomes 1 to 5.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

// Expects ascending frames without repeats, since a run grows only while the next number is
// exactly one higher: 1, 2, 3, 7 gives "1-3, 7". ParseFrameList reads the result back with "," or
// ", " as separator, except for an empty list, whose text is empty.
std::string FrameListText(const std::vector<long>& frames, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < frames.size();) {
    size_t j = i;
    while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
    if (!out.empty()) out += separator;
    out += std::to_string(frames[i]);
    if (j > i) out += "-" + std::to_string(frames[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace rqfx
