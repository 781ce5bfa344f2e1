// Ctrl-C and SIGTERM while rqfx renders a sequence.  The first signal asks the
// render to stop: it starts no further frame and writes none of the frames still
// being rendered, so every file it has written is a finished frame.  A second
// signal, half a second or more after the first, goes to the handler there was
// before (the one that removes the temporaries of writes under way and ends the
// process by the signal).  A signal that was ignored stays ignored.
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
