// Progress of a render on stderr: one line updated in place on a terminal
// (frames done/total, frames per second, time left), or one line per finished
// frame for logs, and a summary at the end.  Safe to call from several threads.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace rqfx {

enum class ProgressMode {
  kAuto,   // kLine on a terminal, otherwise nothing but the summary
  kLine,   // one line, rewritten in place
  kPlain,  // one line per finished frame: frame, seconds, output
  kNone,   // only the summary
};

class Progress {
 public:
  // `quiet`: nothing but errors, not even the summary.
  Progress(ProgressMode mode, bool quiet);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The frames to come; the clock starts here.
  void Start(size_t total);
  void FrameDone(long frame, double seconds, const std::string& output);
  // A line of its own (errors, warnings), printed above the progress line.  Errors
  // are printed even when quiet.
  void Error(const std::string& line);
  void Note(const std::string& line);
  // The summary ("rqfx: 120 frames in 8.21 s, 14.6 fps"), with what else happened.
  void Summary(const std::string& extra);

  double Elapsed() const;

 private:
  void Print(const std::string& line);  // holds mutex_
  void Draw(bool force);                // holds mutex_
  std::string LineText() const;

  mutable std::mutex mutex_;
  std::FILE* out_ = nullptr;
  ProgressMode mode_;
  bool quiet_;
  size_t total_ = 0;
  size_t done_ = 0;
  bool drawn_ = false;  // the progress line is on screen
  std::chrono::steady_clock::time_point start_, last_draw_;
};

// "0:07", "1:02:03".
std::string Duration(double seconds);

}  // namespace rqfx
