/*
 * Reads a whole 32-bit little-endian ELF image into memory and decodes it entirely in the
 * constructor. parse checks the identification bytes and reads the header fields. parse_segments
 * then keeps each loadable program header with a copy of its file bytes. parse_sections names
 * every section from the section-name table and hands each symbol table to parse_symbols. Header
 * and table offsets go through u16, u32, cstr and inside, which throw Malformed; the constructor
 * turns that into a runtime_error that starts with the file's name. The lookups afterwards only
 * read bytes_ and the vectors filled while parsing.
 */
#include "elf32.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace elf32 {
namespace {

// A fault in the file; File's constructors add the file's name.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Sizes of the ELF32 file header, one program header, one section header and one symbol entry. A
// file may declare larger header entries, but never smaller ones.
constexpr std::size_t kHeaderSize = 52, kProgramHeaderSize = 32, kSectionHeaderSize = 40, kSymbolSize = 16;

// Checks at > size - 4 only after size >= 4, so at + 4 can never wrap. The top byte is widened to
// uint32 first, so shifting it by 24 stays in unsigned arithmetic.
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < 4 || at > b.size() - 4) throw Malformed("truncated file");
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (b.size() < 2 || at > b.size() - 2) throw Malformed("truncated file");
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
// A NUL-terminated name inside [begin, end) of the file.
std::string cstr(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t end) {
  std::string s;
  while (at < end && b[at]) s.push_back(static_cast<char>(b[at++]));
  // Reaching end without a NUL throws, as does a start at or past end. So a name with no
  // terminator inside its table is rejected rather than cut short.
  if (at >= end) throw Malformed("a name runs past the end of its string table");
  return s;
}
// [offset, offset + size) lies inside a file of `file_size` bytes.
bool inside(std::size_t file_size, std::uint64_t offset, std::uint64_t size) {
  // Subtracts instead of adding offset + size, so huge values cannot wrap. Example: offset 10,
  // size 5, file_size 12 gives 12 - 10 = 2 < 5, which is false.
  return offset <= file_size && size <= file_size - offset;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  // Opening at the end (ate) makes tellg the file's size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open " + path);
  const std::streamoff size = in.tellg();
  if (size < 0) throw std::runtime_error("cannot read " + path);
  // Rejected before the vector is allocated, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(size) > kMaxFileSize)
    throw std::runtime_error(path + ": " + std::to_string(size) + " bytes, far too large for an ELF image");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) throw std::runtime_error("cannot read " + path);
  return bytes;
}

}  // namespace

File::File(const std::string& path) : File(read_file(path), path) {}

// Only Malformed is caught and renamed; other exceptions such as bad_alloc pass through unchanged.
File::File(std::vector<std::uint8_t> bytes, const std::string& name) : bytes_(std::move(bytes)) {
  try {
    parse();
  } catch (const Malformed& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

void File::parse() {
  const auto& b = bytes_;
  // Checked again here because this constructor can be given bytes that read_file never saw.
  if (b.size() > kMaxFileSize) throw Malformed("far too large for an ELF image");
  if (b.size() < kHeaderSize || std::memcmp(b.data(),
                                            "\x7f"
                                            "ELF",
                                            4) != 0)
    throw Malformed("not an ELF file");
  // Byte 4 is the class (1 = 32-bit) and byte 5 the data encoding (1 = little-endian).
  if (b[4] != 1 || b[5] != 1) throw Malformed("not a 32-bit little-endian ELF file");
  // Header offsets: e_type at 16, e_machine at 18, e_entry at 24.
  type_ = u16(b, 16);
  machine_ = u16(b, 18);
  entry_ = u32(b, 24);
  parse_segments();
  parse_sections();
}

void File::parse_segments() {
  const auto& b = bytes_;
  const std::uint32_t phoff = u32(b, 28);
  const std::uint16_t phentsize = u16(b, 42), phnum = u16(b, 44);
  // With no program headers, segments_ stays empty and read_loaded returns only 0xFF.
  if (phnum == 0) return;
  if (phentsize < kProgramHeaderSize)
    throw Malformed("program header entries of " + std::to_string(phentsize) + " bytes");
  // The product is computed in 64 bits: 65535 * 65535 would not fit a 32-bit size on every
  // platform.
  if (!inside(b.size(), phoff, std::uint64_t{phnum} * phentsize))
    throw Malformed("program headers past the end of the file (truncated?)");
  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t p = phoff + std::size_t{i} * phentsize;
    // Other program header types are skipped, so an index into segments_ is not a program header
    // index; the error text below uses the header index i.
    if (u32(b, p) != 1) continue;  // PT_LOAD only
    const std::uint32_t offset = u32(b, p + 4), filesz = u32(b, p + 16), memsz = u32(b, p + 20);
    const std::string which = "segment " + std::to_string(i);
    if (!inside(b.size(), offset, filesz)) throw Malformed(which + " past the end of the file (truncated?)");
    // Memory beyond filesz up to memsz is zero-filled at run time; data holds only the filesz
    // bytes from the file.
    if (filesz > memsz) throw Malformed(which + " holds more bytes in the file than in memory");
    segments_.push_back(Segment{
        u32(b, p + 8), u32(b, p + 12), memsz, {b.begin() + offset, b.begin() + offset + filesz}, u32(b, p + 24)});
  }
}

void File::parse_sections() {
  const auto& b = bytes_;
  const std::uint32_t shoff = u32(b, 32);
  const std::uint16_t shentsize = u16(b, 46), shnum = u16(b, 48), shstrndx = u16(b, 50);
  // Without section headers, sections_ and symbols_ both stay empty.
  if (shoff == 0 || shnum == 0) return;
  if (shentsize < kSectionHeaderSize)
    throw Malformed("section header entries of " + std::to_string(shentsize) + " bytes");
  if (!inside(b.size(), shoff, std::uint64_t{shnum} * shentsize))
    throw Malformed("section headers past the end of the file (truncated?)");
  // An shstrndx of 0 is accepted, and then every section gets an empty name (see below).
  if (shstrndx >= shnum) throw Malformed("section name table " + std::to_string(shstrndx) + " does not exist");
  auto header = [&](std::size_t i) { return shoff + i * shentsize; };
  const std::uint32_t names_off = u32(b, header(shstrndx) + 16), names_size = u32(b, header(shstrndx) + 20);
  if (!inside(b.size(), names_off, names_size)) throw Malformed("section name table past the end of the file");
  std::vector<std::size_t> symtabs;
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t h = header(i);
    // sh_name at +0 of a header is an offset into the section-name table.
    const std::size_t name_at = std::size_t{names_off} + u32(b, h);
    // Section's fields run name, type, flags, addr, size, offset, so +20 (sh_size) comes before
    // +16 (sh_offset).
    Section s{shstrndx == 0 ? std::string() : cstr(b, name_at, std::size_t{names_off} + names_size),
              u32(b, h + 4),
              u32(b, h + 8),
              u32(b, h + 12),
              u32(b, h + 20),
              u32(b, h + 16)};
    // NOBITS sections (such as .bss) take no bytes in the file, so their offset and size are not
    // checked.
    if (s.type != SHT_NOBITS && !inside(b.size(), s.offset, s.size))
      throw Malformed("section " + s.name + " past the end of the file (truncated?)");
    // Symbol tables are parsed only after every section is read, because sh_link may name a later
    // section.
    if (s.type == SHT_SYMTAB) symtabs.push_back(i);
    sections_.push_back(std::move(s));
  }
  // sh_link at +24 gives the string table that holds this table's symbol names.
  for (std::size_t i : symtabs) parse_symbols(i, u32(b, header(i) + 24));
}

void File::parse_symbols(std::size_t symtab, std::uint32_t names_section) {
  const auto& b = bytes_;
  if (names_section >= sections_.size()) throw Malformed("symbol names in a section that does not exist");
  const Section& table = sections_[symtab];
  const Section& names = sections_[names_section];
  const std::size_t names_end = std::size_t{names.offset} + names.size;
  // A trailing partial entry is ignored: a 40-byte table yields two 16-byte symbols.
  for (std::size_t at = table.offset; at + kSymbolSize <= std::size_t{table.offset} + table.size; at += kSymbolSize) {
    // st_info holds the type in its low nibble and the binding in its high nibble. st_name is at
    // +0, st_value at +4, st_size at +8 and st_shndx at +14.
    const std::uint8_t info = b[at + 12];
    symbols_.push_back({cstr(b, std::size_t{names.offset} + u32(b, at), names_end), u32(b, at + 4), u32(b, at + 8),
                        static_cast<std::uint8_t>(info & 0xF), static_cast<std::uint8_t>(info >> 4), u16(b, at + 14)});
  }
}

// A global or weak symbol wins over a local one of the same name; otherwise the first match is
// returned.
std::optional<Symbol> File::symbol(const std::string& name) const {
  for (const auto& s : symbols_)
    if (s.name == name && s.binding != STB_LOCAL) return s;
  for (const auto& s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<Section> File::section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::vector<std::uint8_t> File::read_loaded(std::uint32_t paddr, std::uint32_t size) const {
  // Only the filesz bytes of each segment are copied in; its memsz tail and any gaps read 0xFF.
  // Where segments overlap, a later one overwrites an earlier one.
  std::vector<std::uint8_t> out(size, 0xFF);  // unprogrammed flash reads as erased
  for (const auto& seg : segments_) {
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::uint32_t a = paddr + i;
      // a >= seg.paddr is tested first, so a - seg.paddr cannot wrap below zero.
      if (a >= seg.paddr && a - seg.paddr < seg.data.size()) out[i] = seg.data[a - seg.paddr];
    }
  }
  return out;
}

std::vector<std::uint8_t> File::section_bytes(const Section& s) const {
  // A NOBITS section comes back as size zero bytes, capped at kMaxFileSize.
  if (s.type == SHT_NOBITS) {
    if (s.size > kMaxFileSize) throw std::runtime_error("ELF: section " + s.name + " is absurdly large");
    return std::vector<std::uint8_t>(s.size, 0);
  }
  // Checked again because the caller may pass a Section that did not come from this file.
  if (!inside(bytes_.size(), s.offset, s.size)) throw std::runtime_error("ELF: section past end of file");
  return {bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.size};
}

}  // namespace elf32
