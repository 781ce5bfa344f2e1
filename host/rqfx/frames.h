// Image sequences: file name patterns with a frame number in them, and lists of
// frame numbers as a user types them.
//
// A pattern holds one frame placeholder: a run of '#', one per digit as
// compositors write it ("shot.####.png": frame 7 is shot.0007.png), or a printf
// field "%d" / "%0Nd" ("shot.%04d.png").  Numbers wider than the padding are
// written in full (frame 12345 of "####" is 12345).  "%%" is a literal '%'.
// Frame numbers are 0 .. kMaxFrame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rqfx {

// Frame numbers above this are refused (the host's time for a frame must fit).
inline constexpr long kMaxFrame = 9999999;

class FramePattern {
 public:
  // Throws UsageError for two placeholders or a malformed '%' field.
  explicit FramePattern(const std::string& text);

  const std::string& text() const { return text_; }
  bool is_sequence() const { return sequence_; }
  // The file name of a frame (the text itself when it is not a sequence).
  std::string Path(long frame) const;
  // The frames whose files exist, in ascending order.  Only names the pattern
  // would write count: "shot.0012.png" is frame 12 of "shot.####.png", while
  // "shot.12.png" is not.
  std::vector<long> FramesOnDisk() const;

 private:
  std::string text_;
  bool sequence_ = false;
  std::string prefix_, suffix_;  // around the placeholder
  int width_ = 0;                // minimum number of digits
};

// "1-240", "1-240x2" (every second frame), "1,5,10-20", "7": ascending, without
// repeats.  Throws UsageError with the reason.
std::vector<long> ParseFrameList(const std::string& text);

// Frames as a short text: "1-5, 7, 9-12" (runs joined by `separator`).
std::string FrameListText(const std::vector<long>& frames, std::string_view separator = ", ");

}  // namespace rqfx
