#include "elf32.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace elf32 {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("ELF: truncated file");
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("ELF: truncated file");
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::string cstr(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::string s;
  while (at < b.size() && b[at]) s.push_back(static_cast<char>(b[at++]));
  return s;
}

}  // namespace

File::File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  const auto& b = bytes_;
  if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0)
    throw std::runtime_error(path + ": not an ELF file");
  if (b[4] != 1 || b[5] != 1) throw std::runtime_error(path + ": not a 32-bit little-endian ELF file");

  entry_ = u32(b, 24);
  const std::uint32_t phoff = u32(b, 28), shoff = u32(b, 32);
  const std::uint16_t phentsize = u16(b, 42), phnum = u16(b, 44);
  const std::uint16_t shentsize = u16(b, 46), shnum = u16(b, 48), shstrndx = u16(b, 50);

  for (unsigned i = 0; i < phnum; ++i) {
    const std::size_t p = phoff + std::size_t{i} * phentsize;
    if (u32(b, p) != 1) continue;  // PT_LOAD only
    const std::uint32_t offset = u32(b, p + 4), filesz = u32(b, p + 16);
    if (std::size_t{offset} + filesz > b.size()) throw std::runtime_error(path + ": segment past end of file");
    Segment s{u32(b, p + 8), u32(b, p + 12), u32(b, p + 20),
              {b.begin() + offset, b.begin() + offset + filesz}, u32(b, p + 24)};
    segments_.push_back(std::move(s));
  }

  if (shoff == 0 || shnum == 0) return;
  const std::uint32_t strtab_off = u32(b, shoff + std::size_t{shstrndx} * shentsize + 16);
  struct Raw {
    std::uint32_t link, entsize;
  };
  std::vector<Raw> raw;
  for (unsigned i = 0; i < shnum; ++i) {
    const std::size_t s = shoff + std::size_t{i} * shentsize;
    sections_.push_back({cstr(b, strtab_off + u32(b, s)), u32(b, s + 4), u32(b, s + 8), u32(b, s + 12),
                         u32(b, s + 20), u32(b, s + 16)});
    raw.push_back({u32(b, s + 24), u32(b, s + 36)});
  }
  for (unsigned i = 0; i < shnum; ++i) {
    if (sections_[i].type != 2) continue;  // SHT_SYMTAB
    const std::uint32_t names = sections_.at(raw[i].link).offset;
    for (std::uint32_t at = sections_[i].offset; at + 16 <= sections_[i].offset + sections_[i].size; at += 16) {
      const std::uint8_t info = b.at(at + 12);
      symbols_.push_back({cstr(b, names + u32(b, at)), u32(b, at + 4), u32(b, at + 8),
                          static_cast<std::uint8_t>(info & 0xF), static_cast<std::uint8_t>(info >> 4),
                          u16(b, at + 14)});
    }
  }
}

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
  std::vector<std::uint8_t> out(size, 0xFF);  // unprogrammed flash reads as erased
  for (const auto& seg : segments_) {
    for (std::uint32_t i = 0; i < size; ++i) {
      const std::uint32_t a = paddr + i;
      if (a >= seg.paddr && a - seg.paddr < seg.data.size()) out[i] = seg.data[a - seg.paddr];
    }
  }
  return out;
}

std::vector<std::uint8_t> File::section_bytes(const Section& s) const {
  if (s.type == SHT_NOBITS) return std::vector<std::uint8_t>(s.size, 0);
  if (std::size_t{s.offset} + s.size > bytes_.size()) throw std::runtime_error("ELF: section past end of file");
  return {bytes_.begin() + s.offset, bytes_.begin() + s.offset + s.size};
}

}  // namespace elf32
