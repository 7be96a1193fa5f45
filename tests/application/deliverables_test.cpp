// The firmware build's deliverables: main.o and Quillon.o are relocatable ARM objects
// that carry the named operations under their plain names, and the Tessaly and Brinmor
// images hold exactly their code.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "elf32.hpp"

namespace {

// FW_OUTPUT_DIR is a macro that the build defines.
const std::string kDir = FW_OUTPUT_DIR;

// Reads the 52-byte header directly, apart from elf32::File. A file shorter than that fails the
// read and throws.
std::uint16_t header_u16(const std::string& path, unsigned offset) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b(52);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!in) throw std::runtime_error("cannot read the ELF header of " + path);
  return static_cast<std::uint16_t>(b[offset] | b[offset + 1] << 8);
}

struct Object {
  std::string path;
  elf32::File file;
  // path is declared before file, so it is initialised first and file can open it.
  explicit Object(const std::string& name) : path(kDir + "/" + name), file(path) {}

  // Defined global functions, name -> symbol.
  std::vector<elf32::Symbol> functions() const {
    std::vector<elf32::Symbol> out;
    for (const auto& s : file.symbols())
      if (s.type == elf32::STT_FUNC && s.binding == elf32::STB_GLOBAL && s.section != 0) out.push_back(s);
    return out;
  }

  // The code of a function, and which of its bytes a relocation will patch at link time.
  struct Code {
    std::vector<std::uint8_t> bytes;
    std::vector<bool> relocated;
  };
  Code code(const elf32::Symbol& f) const {
    const elf32::Section& text = file.sections().at(f.section);
    const auto bytes = file.section_bytes(text);
    // A Thumb function's value has bit 0 set; clearing it gives the byte offset into its section.
    const std::uint32_t start = f.value & ~1u;  // Thumb bit
    Code out{{bytes.begin() + start, bytes.begin() + start + f.size}, std::vector<bool>(f.size, false)};
    for (const auto& rel : file.sections()) {
      // Type 9 is SHT_REL; the relocations for a section are found by the name ".rel" followed by
      // that section's name.
      if (rel.type != 9 || rel.name != ".rel" + text.name) continue;  // SHT_REL for this section
      const auto entries = file.section_bytes(rel);
      // Each Elf32_Rel entry is 8 bytes, r_offset then r_info; only r_offset is used.
      for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
        const std::uint32_t offset = entries[at] | entries[at + 1] << 8 | entries[at + 2] << 16 |
                                     static_cast<std::uint32_t>(entries[at + 3]) << 24;
        // Marks the four bytes from offset that fall inside this function.
        for (std::uint32_t i = offset; i < offset + 4; ++i)  // every ARM/Thumb relocation here patches a word
          if (i >= start && i < start + f.size) out.relocated[i - start] = true;
      }
    }
    return out;
  }
};

void expect_relocatable_arm(const std::string& path) {
  // 1 is ET_REL and 40 is EM_ARM, read from e_type at offset 16 and e_machine at offset 18.
  EXPECT_EQ(header_u16(path, 16), 1) << path << " is not a relocatable object (ET_REL)";
  EXPECT_EQ(header_u16(path, 18), 40) << path << " is not an ARM object";
}

void expect_defines(const Object& o, const std::vector<std::string>& names, std::uint8_t type) {
  for (const auto& name : names) {
    const auto s = o.file.symbol(name);
    ASSERT_TRUE(s) << name << " missing from " << o.path;
    EXPECT_EQ(s->binding, elf32::STB_GLOBAL) << name;
    EXPECT_EQ(s->type, type) << name;
    EXPECT_NE(s->section, 0) << name << " is not defined in " << o.path;
  }
  for (const auto& s : o.file.symbols()) {
    if (s.binding != elf32::STB_LOCAL && s.section != 0) {
      // rfind("_Z", 0) is 0 only when the name begins with "_Z", the C++ mangling prefix, so every
      // defined non-local symbol must carry a plain C name.
      EXPECT_NE(s.name.rfind("_Z", 0), 0u) << "mangled global " << s.name << " in " << o.path;
    }
  }
}

// Every function of the object that the image links is there byte for byte.
void expect_same_code(const Object& o, const std::string& image_name, const std::set<std::string>& required) {
  const elf32::File image(kDir + "/" + image_name);
  std::set<std::string> seen;
  for (const auto& f : o.functions()) {
    const auto in_image = image.symbol(f.name);
    if (!in_image) continue;  // dropped by the linker as unused
    seen.insert(f.name);
    EXPECT_EQ(in_image->size, f.size) << f.name << " in " << image_name;
    const auto code = o.code(f);
    // The image's symbol value is an absolute address; its code is read from the image's segments
    // at that address.
    const auto linked = image.read_loaded(in_image->value & ~1u, in_image->size);
    std::size_t differing = 0;
    // Relocated bytes are skipped because the linker fills them with addresses that the object
    // cannot know.
    for (std::size_t i = 0; i < code.bytes.size() && i < linked.size(); ++i)
      if (!code.relocated[i] && code.bytes[i] != linked[i]) ++differing;
    EXPECT_EQ(differing, 0u) << f.name << " differs in " << image_name;
  }
  // A required name passes only if it is defined in the object and also found in the image.
  for (const auto& name : required) EXPECT_TRUE(seen.count(name)) << name << " not linked into " << image_name;
}

const std::vector<std::string> kDriver = {"DHT11_Init",     "DHT11_Read_TempAndHumidity", "DHT11_GPIO_Config",
                                          "DHT11_Mode_IPU", "DHT11_Mode_Out_PP",          "DHT11_ReadByte"};
const std::vector<std::string> kApplication = {"main", "DateChanged", "TimeModificatiopn", "TimeTest", "dateSync"};
const std::vector<std::string> kApplicationData = {"year", "month",  "day",       "hour",   "minute",
                                                   "sec",  "oldday", "oldminute", "oldhour"};

TEST(Deliverables, QuillonIsTheDriverAsARelocatableObject) {
  const Object quillon("Quillon.o");
  expect_relocatable_arm(quillon.path);
  expect_defines(quillon, kDriver, elf32::STT_FUNC);
}

TEST(Deliverables, MainIsTheApplicationAsARelocatableObject) {
  const Object main_o("main.o");
  expect_relocatable_arm(main_o.path);
  expect_defines(main_o, kApplication, elf32::STT_FUNC);
  expect_defines(main_o, kApplicationData, elf32::STT_OBJECT);
  const auto driver = main_o.file.symbol("DHT11_Read_TempAndHumidity");
  ASSERT_TRUE(driver);
  // Section 0 means undefined: main.o refers to the driver's function but holds none of its code.
  EXPECT_EQ(driver->section, 0) << "the driver belongs to Quillon.o, main.o only calls it";
}

TEST(Deliverables, BothImagesCarryQuillonsCode) {
  const Object quillon("Quillon.o");
  const std::set<std::string> driver(kDriver.begin(), kDriver.end());
  expect_same_code(quillon, "Tessaly.elf", driver);
  expect_same_code(quillon, "Brinmor.elf", driver);
}

TEST(Deliverables, TessalyCarriesMainsCode) {
  expect_same_code(Object("main.o"), "Tessaly.elf", {"main", "DateChanged", "TimeModificatiopn", "dateSync"});
}

}  // namespace
