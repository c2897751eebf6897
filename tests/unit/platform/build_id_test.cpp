#include "platform/build_id.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace quorvane::platform {
namespace {

// The ID is the one the linker wrote into this test program, as readelf
// reads it from the file.
TEST(ProgramBuildId, IsTheLinkersNoteOfThisProgram) {
  const std::string id = programBuildId();
  ASSERT_GE(id.size(), 16U);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The test program's own path: /proc/self names readelf in readelf.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto notes = runProcess("/usr/bin/readelf", {"-n", program});
  if (!notes.ok()) GTEST_SKIP() << "readelf cannot run here";
  EXPECT_NE(notes.output.find("Build ID: " + id + "\n"), std::string::npos) << notes.output;
  EXPECT_EQ(programBuildId(), id);
}

}  // namespace
}  // namespace quorvane::platform
