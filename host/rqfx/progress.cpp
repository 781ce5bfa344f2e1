// The progress line and the per-frame log.
#include "progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

namespace rqfx {

namespace {

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

std::string Duration(double seconds) {
  // Rounding to whole seconds comes before the split, so 59.6 gives "1:00" and never "0:60";
  // negative input counts as 0. 3723 becomes "1:02:03".
  const long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

Progress::Progress(ProgressMode mode, bool quiet)
    : mode_(mode), quiet_(quiet), start_(std::chrono::steady_clock::now()) {
  out_ = stderr;
  // kAuto is settled here once, by whether descriptor 2 is a terminal, so the later mode checks
  // never meet it.
  if (mode_ == ProgressMode::kAuto) mode_ = ::isatty(2) ? ProgressMode::kLine : ProgressMode::kNone;
  // Comes last so that quiet overrides even an explicitly chosen mode.
  if (quiet_) mode_ = ProgressMode::kNone;
}

void Progress::Start(size_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  total_ = total;
  done_ = 0;
  start_ = std::chrono::steady_clock::now();
  Draw(true);
}

Progress::~Progress() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) std::fputs("\r\033[K", out_);
}

double Progress::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

std::string Progress::LineText() const {
  std::string line = "rqfx: " + std::to_string(done_) + "/" + std::to_string(total_) + " frames";
  const double t = Elapsed();
  // Without a finished frame or measurable time there is no rate to divide by.
  if (done_ > 0 && t > 0) {
    // The average since Start, not a recent rate: 30 of 120 frames in 10 s give "3.00 fps" and 90
    // / 3 = "0:30 left".
    const double fps = static_cast<double>(done_) / t;
    line += "  " + Fixed(fps, fps < 10 ? 2 : 1) + " fps";
    // Also keeps the unsigned subtraction below from wrapping.
    if (done_ < total_)
      line += "  " + Duration(static_cast<double>(total_ - done_) / fps) + " left";
  }
  return line;
}

void Progress::Draw(bool force) {
  if (mode_ != ProgressMode::kLine) return;
  const auto now = std::chrono::steady_clock::now();
  // Unforced redraws come at most every 100 ms, unless no line is on screen.
  if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  // The erase after the text removes the tail of a longer previous line.
  std::fprintf(out_, "\r%s\033[K", LineText().c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Progress::Print(const std::string& line) {
  // A partly drawn line is cleared first, and drawn again below the message.
  if (drawn_) std::fputs("\r\033[K", out_);
  drawn_ = false;
  std::fprintf(out_, "%s\n", line.c_str());
  std::fflush(out_);
}

void Progress::FrameDone(long frame, double seconds, const std::string& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  if (mode_ == ProgressMode::kPlain)
    Print("frame " + std::to_string(frame) + "  " + Fixed(seconds, 3) + " s  " + output);
  // The last frame forces the draw, or the throttle could leave the line short of the total.
  Draw(done_ == total_);
}

void Progress::Error(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Relies on the lock taken above, since Print and Draw take none themselves.
  Print(line);
  Draw(true);
}

void Progress::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (quiet_) return;
  Print(line);
  Draw(true);
}

void Progress::Summary(const std::string& extra) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (drawn_) std::fputs("\r\033[K", out_);
  // Keeps the destructor from erasing the line that holds the cursor after the summary.
  drawn_ = false;
  if (quiet_) return;
  const double t = Elapsed();
  std::string line = "rqfx: " + std::to_string(done_) + (done_ == 1 ? " frame" : " frames") +
                     " in " + Fixed(t, 2) + " s";
  if (done_ > 0 && t > 0) line += ", " + Fixed(static_cast<double>(done_) / t, 1) + " fps";
  std::fprintf(out_, "%s%s\n", line.c_str(), extra.c_str());
  std::fflush(out_);
}

}  // namespace rqfx
