// The font tools as programs: a bad input ends them with status 2 and a message that
// names the file, and the output they were asked to write stays as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "vboard_run.hpp"

namespace {

namespace fs = vboard_run::fs;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// `text` with every "@" replaced by the scratch folder
std::string in(const fs::path& dir, std::string text) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.string().size()))
    text.replace(at, 1, dir.string());
  return text;
}

TEST(ToolInputs, ABadInputEndsWithStatus2NamingTheFileAndTheOutputIsKept) {
  struct Case {
    const char* name;
    std::string command;  // "@" stands for the scratch folder
    const char* message;
  };
  const Case cases[] = {
      {"Unifont file with a malformed line", GLYPHIMAGE_PROGRAM " --unifont @/bad.hex @/out",
       "@/bad.hex:2: malformed glyph line"},
      {"missing Unifont file", GLYPHIMAGE_PROGRAM " --unifont @/missing.hex @/out", "cannot open @/missing.hex"},
      {"font file that is no font", FONTGEN_PROGRAM " @/out --misc-dir @/fonts",
       "@/fonts/8x13.pcf.gz: cannot open font"},
  };
  vboard_run::ScratchDir dir("tool_inputs");
  write(dir / "bad.hex", "0020:00000000000000000000000000000000\n0041 0000000018242442427E424242420000\n");
  write(dir / "fonts" / "8x13.pcf.gz", "not a font");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir / "out", "the old output");
    const int status = std::system((in(dir.path(), c.command) + " 2>" + (dir / "err").string()).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = vboard_run::slurp(dir / "err");
    EXPECT_NE(err.find(in(dir.path(), c.message)), std::string::npos) << err;
    EXPECT_EQ(vboard_run::slurp(dir / "out"), "the old output");
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << "left behind: " << entry.path();
  }
}

}  // namespace
