// A small reader for 32-bit little-endian ELF files (the ARM images): loadable
// segments, sections and the symbol table. Throws std::runtime_error naming the file
// and the fault on a bad one: truncated, headers or tables outside the file, sizes
// that do not add up. Everything it returns lies inside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace elf32 {

struct Segment {
  std::uint32_t vaddr;  // where it runs
  std::uint32_t paddr;  // where it is stored (flash for initialised data)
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
inline constexpr std::uint32_t SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_NOBITS = 8;
inline constexpr std::uint16_t ET_REL = 1, ET_EXEC = 2, EM_ARM = 40;
// Larger than any image of a 512 KiB part with its debug information, by far.
inline constexpr std::size_t kMaxFileSize = 256u << 20;

class File {
 public:
  explicit File(const std::string& path);
  // An image already in memory; `name` is what errors call it.
  File(std::vector<std::uint8_t> bytes, const std::string& name);

  std::uint16_t type() const { return type_; }        // ET_EXEC 2, ET_REL 1
  std::uint16_t machine() const { return machine_; }  // EM_ARM 40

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
  void parse();
  void parse_segments();
  void parse_sections();
  void parse_symbols(std::size_t symtab, std::uint32_t names_section);

  std::vector<std::uint8_t> bytes_;
  std::uint16_t type_ = 0, machine_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
};

}  // namespace elf32
