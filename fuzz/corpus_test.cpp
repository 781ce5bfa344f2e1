// The fuzz corpus as regression cases: every file under fuzz/corpus/<module>/ is
// run as a frame of that module (fuzz_frame.h), in every build of the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_frame.h"

namespace {

namespace fs = std::filesystem;

// Directory iteration order is unspecified, so the names are sorted to keep the test order the
// same between runs.
std::vector<std::string> Modules() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(RQ_FUZZ_CORPUS))
    if (e.is_directory()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EveryKeptInputRendersSafely) {
  // Declared before the host, which is given its address, so it is destroyed after the host.
  rqfuzz::FaultProbe probe;
  rqhost::Host host(std::string(RQ_PLUGIN_DIR) + "/" + GetParam() + ".so", &probe);
  host.Setup();
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(RQ_FUZZ_CORPUS) / GetParam()))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  // A module directory without files fails here instead of passing with nothing rendered.
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    std::ifstream in(f, std::ios::binary);
    // Stream buffer iterators keep whitespace bytes. An empty file still renders: every read gives
    // 0, hence an 8-bit 1x1 frame with no failed call.
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    rqfuzz::RunFrame(host, probe, bytes.data(), bytes.size());
  }
}

// The directory name becomes the test's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Modules, FuzzCorpus, ::testing::ValuesIn(Modules()),
                         [](const auto& info) { return info.param; });

}  // namespace
