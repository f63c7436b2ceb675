// Replays a fuzz target's committed corpus through the target itself in the
// ordinary (sanitized) test build: the target's own checks run on every
// input that fuzzing once found interesting, so CI catches a regression.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(FuzzReplay, CommittedCorpus) {
  namespace fs = std::filesystem;
  size_t replayed = 0;
  for (const auto& e : fs::directory_iterator(ZV_CORPUS_DIR)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string in = ss.str();
    SCOPED_TRACE(e.path().string());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    ++replayed;
  }
  EXPECT_GT(replayed, 0u) << "empty corpus " << ZV_CORPUS_DIR;
}

}  // namespace
