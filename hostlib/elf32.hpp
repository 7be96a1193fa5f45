// A small reader for 32-bit little-endian ELF files (the ARM images): loadable
// segments, sections and the symbol table. Throws std::runtime_error on a bad file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elf32 {

struct Segment {
  std::uint32_t vaddr;   // where it runs
  std::uint32_t paddr;   // where it is stored (flash for initialised data)
  std::uint32_t memsz;
  std::vector<std::uint8_t> data;  // filesz bytes
  std::uint32_t flags;
};

struct Section {
  std::string name;
  std::uint32_t type;
  std::uint32_t flags;
  std::uint32_t addr;
  std::uint32_t size;
  std::uint32_t offset;
};

struct Symbol {
  std::string name;
  std::uint32_t value;
  std::uint32_t size;
  std::uint8_t type;     // STT_*
  std::uint8_t binding;  // STB_*
  std::uint16_t section;
};

inline constexpr std::uint8_t STT_OBJECT = 1, STT_FUNC = 2;
inline constexpr std::uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
inline constexpr std::uint32_t SHT_PROGBITS = 1, SHT_NOBITS = 8;

class File {
 public:
  explicit File(const std::string& path);

  std::uint32_t entry() const { return entry_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  std::optional<Symbol> symbol(const std::string& name) const;
  std::optional<Section> section(const std::string& name) const;
  // Bytes of the image at a load (physical) address, as they would be programmed into flash.
  std::vector<std::uint8_t> read_loaded(std::uint32_t paddr, std::uint32_t size) const;
  // The raw bytes of a section in the file.
  std::vector<std::uint8_t> section_bytes(const Section& s) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace elf32
