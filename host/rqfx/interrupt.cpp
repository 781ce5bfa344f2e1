// The stop flag behind StopOnSignal.  The handler only stores the signal number
// (or, the second time, hands the signal to the handler before it), which is all
// a signal handler may safely do.
#include "interrupt.h"

#include <signal.h>
#include <time.h>

#include <atomic>

namespace rqfx {

namespace {

std::atomic<int> g_received{0};
std::atomic<long long> g_first_ns{0};  // when the first signal came (monotonic clock)
struct sigaction g_old_int, g_old_term;

long long NowNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);  // async-signal-safe
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void OnSignal(int sig) {
  const long long now = NowNs();
  int none = 0;
  if (g_received.compare_exchange_strong(none, sig)) {
    g_first_ns.store(now);
    return;
  }
  // A signal right after the first is the same request: `timeout` and process
  // groups deliver one interrupt more than once.  A later one is the user
  // insisting.
  if (now - g_first_ns.load() < 500000000LL) return;
  ::sigaction(sig, sig == SIGINT ? &g_old_int : &g_old_term, nullptr);
  ::raise(sig);
}

// Installs OnSignal for one signal unless it is ignored; keeps the one before.
void Install(int sig, struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, nullptr, old);
  if (old->sa_handler != SIG_IGN) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

StopOnSignal::StopOnSignal() {
  g_received.store(0);
  Install(SIGINT, &g_old_int);
  Install(SIGTERM, &g_old_term);
}

StopOnSignal::~StopOnSignal() {
  ::sigaction(SIGINT, &g_old_int, nullptr);
  ::sigaction(SIGTERM, &g_old_term, nullptr);
}

int StopOnSignal::Received() { return g_received.load(); }

}  // namespace rqfx
