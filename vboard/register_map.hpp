// A model's registers as the reference manual names them: one table per model of
// registers (name, offset, reset value) and their fields (name, bit position, width,
// access). The tables are this board's own reading of RM0008 and the parts' datasheets,
// written apart from the firmware's headers, so that a wrong bit there shows up as a
// misbehaving board instead of being copied into it.
//
//   namespace cr {  // RCC_CR
//   constexpr Field HSION{"HSION", 0}, HSIRDY{"HSIRDY", 1, 1, Access::r};
//   }
//   constexpr Register CR{"RCC_CR", 0x00, 0x0000'0083, {cr::HSION, cr::HSIRDY}};
//   constexpr RegisterMap kRegisters{CR, CFGR};
//
// A decoder switches on the register's offset by name (`case CR.offset:`), finds the
// register of an address with RegisterMap::find, takes the reset values from the table
// and masks writes with the fields the firmware may write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace vboard {

// RM0008's notation (1.1 "List of abbreviations for registers"): read/write, read-only,
// write-only, cleared by writing 0 or 1, set by software.
enum class Access { rw, r, w, rc_w0, rc_w1, rs };

struct Field {
  std::string_view name;
  unsigned lsb = 0;
  unsigned width = 1;
  Access access = Access::rw;

  constexpr std::uint32_t mask() const { return (width >= 32 ? ~0u : (1u << width) - 1) << lsb; }
  constexpr std::uint32_t get(std::uint32_t word) const { return (word & mask()) >> lsb; }
  constexpr bool in(std::uint32_t word) const { return (word & mask()) != 0; }
  // `value` placed in the field, the rest of the word 0
  constexpr std::uint32_t place(std::uint32_t value) const { return (value << lsb) & mask(); }
  constexpr std::uint32_t set(std::uint32_t word, std::uint32_t value) const { return (word & ~mask()) | place(value); }
  // the firmware can change the field by a write
  constexpr bool writable() const { return access != Access::r; }
};

// The OR of the fields' masks.
constexpr std::uint32_t mask_of(std::initializer_list<Field> fields) {
  std::uint32_t m = 0;
  for (const Field& f : fields) m |= f.mask();
  return m;
}

struct Register {
  static constexpr std::size_t kMaxFields = 32;

  constexpr Register(std::string_view name, std::uint32_t offset, std::uint32_t reset,
                     std::initializer_list<Field> fields)
      : name(name), offset(offset), reset(reset) {
    // The tables are constexpr: a wrong one (a field past bit 31, two fields on one bit)
    // stops the build here.
    std::uint32_t taken = 0;
    for (const Field& f : fields) {
      if (f.width == 0 || f.lsb + f.width > 32) throw std::logic_error("a field outside its register");
      if (taken & f.mask()) throw std::logic_error("two fields on one bit");
      taken |= f.mask();
      this->fields[count++] = f;
    }
  }
  // a register laid out as another (RCC's enable registers as its reset registers)
  constexpr Register(std::string_view name, std::uint32_t offset, std::uint32_t reset, const Register& layout)
      : name(name), offset(offset), reset(reset), fields(layout.fields), count(layout.count) {}

  std::string_view name;
  std::uint32_t offset;
  std::uint32_t reset;
  std::array<Field, kMaxFields> fields{};
  std::size_t count = 0;

  // the bits of the fields with this access
  constexpr std::uint32_t bits(Access access) const {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (fields[i].access == access) m |= fields[i].mask();
    return m;
  }
  // the bits a write can change (every field but the read-only ones)
  constexpr std::uint32_t writable() const {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < count; ++i)
      if (fields[i].writable()) m |= fields[i].mask();
    return m;
  }
  // the bits that belong to a field (the rest is reserved)
  constexpr std::uint32_t defined() const {
    std::uint32_t m = 0;
    for (std::size_t i = 0; i < count; ++i) m |= fields[i].mask();
    return m;
  }
};

template <std::size_t N>
class RegisterMap {
 public:
  template <class... R>
  constexpr explicit RegisterMap(const R&... registers) : registers_{registers...} {
    for (std::size_t i = 0; i < N; ++i) {  // word-aligned, each offset once
      if (registers_[i].offset % 4) throw std::logic_error("a register off its word");
      for (std::size_t j = 0; j < i; ++j)
        if (registers_[j].offset == registers_[i].offset) throw std::logic_error("two registers at one offset");
    }
  }

  // The register that holds the byte at `offset`, or nullptr for a reserved address.
  constexpr const Register* find(std::uint32_t offset) const {
    for (const Register& r : registers_)
      if (offset - r.offset < 4) return &r;
    return nullptr;
  }
  constexpr const Register* begin() const { return registers_.data(); }
  constexpr const Register* end() const { return registers_.data() + N; }

 private:
  std::array<Register, N> registers_;
};

template <class... R>
RegisterMap(const R&...) -> RegisterMap<sizeof...(R)>;

}  // namespace vboard
