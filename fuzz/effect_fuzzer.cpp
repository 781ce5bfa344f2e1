// libFuzzer target for one effect (RQ_FUZZ_MODULE, the module's file name without
// .so, set by fuzz/CMakeLists.txt): every input is one frame (fuzz_frame.h).
#include <cstdint>
#include <memory>

#include "fuzz_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static rqfuzz::FaultProbe probe;
  static const std::unique_ptr<rqhost::Host> host = [] {
    auto h = std::make_unique<rqhost::Host>(RQ_PLUGIN_DIR "/" RQ_FUZZ_MODULE ".so", &probe);
    h->Setup();
    return h;
  }();
  rqfuzz::RunFrame(*host, probe, data, size);
  return 0;
}
