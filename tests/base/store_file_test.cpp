/*
 * Tests StoreFile, which loads a file through a caller's decode function and saves text produced
 * by a callback. The fixture silences logging during each test. LoadThenSave always saves after
 * loading, so each case can check what a save does after a good, missing or failed load.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "base/store_file.h"
#include "testing/temp_dir.h"

namespace vlm {
namespace {

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetSink([](std::string_view) {}); }
  void TearDown() override { log::SetSink({}); }

  // Loads `path` and, whatever happened, saves "new" over it.
  Status LoadThenSave(const std::string& path, const StoreFile::Decode& decode) {
    // The second argument acts as the size limit in these tests: the 65-byte file below is
    // refused, while the four bytes of "new\n" are read back.
    StoreFile store("[TEST]", 64);
    const Status loaded = store.Load(path, decode);
    EXPECT_TRUE(store.Save(path, [] { return std::string("new"); }));
    return loaded;
  }

  testing::TempDir dir_;
};

TEST_F(StoreFileTest, MissingFileIsNoErrorAndGoodFileIsDecoded) {
  std::string seen;
  auto accept = [&](std::string_view text) -> Status {
    seen = text;
    return {};
  };
  // The first call finds no file, loads without error and leaves seen empty; the second call
  // decodes the saved text, which Save ended with a newline.
  EXPECT_TRUE(LoadThenSave(dir_.File("s.json"), accept));
  EXPECT_EQ(seen, "");
  EXPECT_TRUE(LoadThenSave(dir_.File("s.json"), accept));
  EXPECT_EQ(seen, "new\n");
}

TEST_F(StoreFileTest, WhatCannotBeReadBackIsKeptAsideNeverOverwritten) {
  const auto reject = [](std::string_view) -> Status { return Fail("bad"); };
  const auto accept = [](std::string_view) -> Status { return {}; };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    StoreFile::Decode decode;
  } cases[] = {
      {"undecodable", [](const std::string& p) { ASSERT_TRUE(AtomicFile().Write(p, "{broken", 0600)); }, reject},
      {"too large", [](const std::string& p) { ASSERT_TRUE(AtomicFile().Write(p, std::string(65, 'x'), 0600)); },
       accept},
      {"a pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, accept},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.File("s.json");
    c.make(path);
    // An undecodable file, one over the limit, or a FIFO each makes Load fail, yet the following
    // Save still writes "new". The bad file has by then been moved to a name starting with
    // s.json.corrupt-.
    EXPECT_FALSE(LoadThenSave(path, c.decode)) << c.name;
    EXPECT_EQ(ReadFile(path).value(), "new\n") << c.name;
    bool kept = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      kept |= entry.path().filename().string().starts_with("s.json.corrupt-");
    }
    EXPECT_TRUE(kept) << c.name;
  }
}

}  // namespace
}  // namespace vlm
