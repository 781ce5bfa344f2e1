// The stop flag behind StopOnSignal.  The handler only stores the signal number
// (or, the second time, gives the signal back to its default action), which is
// all a signal handler may safely do.
#include "interrupt.h"

#include <signal.h>

#include <atomic>

namespace rqfx {

namespace {

std::atomic<int> g_received{0};
struct sigaction g_old_int, g_old_term;

void OnSignal(int sig) {
  if (g_received.exchange(sig) != 0) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
}

}  // namespace

StopOnSignal::StopOnSignal() {
  g_received.store(0);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
}

StopOnSignal::~StopOnSignal() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
}

int StopOnSignal::Received() { return g_received.load(); }

}  // namespace rqfx
