// Ctrl-C and SIGTERM while rqfx renders.  The first signal asks the render to stop:
// it starts no further frame and writes none of the frames in flight, so every
// file it has written is a finished frame.  A second signal, half a second or
// more after the first, ends the process at once (the signal's default action).
#pragma once

namespace rqfx {

class StopOnSignal {
 public:
  StopOnSignal();   // installs the handlers for SIGINT and SIGTERM
  ~StopOnSignal();  // restores the ones before
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // The signal received since the handlers went in (0: none).
  static int Received();
};

}  // namespace rqfx
