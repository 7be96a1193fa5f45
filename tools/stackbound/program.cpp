/*
 * Builds the Program of a linked Thumb image from its ELF file and objdump text, then checks it
 * against the compiler's per-function data. read_functions runs first because it fills the
 * start-keyed function map in which every later step looks up addresses. read_code then sums each
 * function's frame from its instructions and records its calls, outward branches and indirect
 * sites. The other steps gather the vector table, pointers in data, the stack size and constructor
 * entries. The checks append text to Program::errors or a Function's errors rather than stopping
 * the load.
 */
#include "program.hpp"

#include <algorithm>
#include <span>

#include "disassembly.hpp"
#include "elf32.hpp"
#include "instruction_effects.hpp"
#include "text.hpp"

namespace stackbound {

// Aliases are scanned in address order, so a name shared by several starts gives the lowest;
// nullptr when no alias matches.
const Function* Program::find(std::string_view name) const {
  for (const auto& [start, f] : functions)
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return &f;
  return nullptr;
}

// The function before upper_bound's result is the last one starting at or below address. Example:
// functions at 0x100 (end 0x120) and 0x200, address 0x130: the step back reaches 0x100, but 0x130
// >= 0x120, so a gap gives nullptr.
const Function* Program::containing(std::uint32_t address) const {
  auto it = functions.upper_bound(address);
  if (it == functions.begin()) return nullptr;
  --it;
  return address < it->second.end ? &it->second : nullptr;
}

namespace {

constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;

// function start -> the objects the compiler's data for it came from
using ObjectsOf = std::map<std::uint32_t, std::set<std::string>>;

// Little-endian, and the caller keeps i + 3 in range. The top byte is widened first because a byte
// of 0x80 or more shifted into bit 31 of a promoted int would overflow.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t i) {
  return bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
}

// A code address with the Thumb bit, found as a value: the function it starts can be
// called through a pointer.
void note_address_taken(Program& program, std::uint32_t value, std::uint32_t where) {
  // Thumb code addresses carry bit 0, so even words are taken as data and skipped.
  if (!(value & 1)) return;
  // Only an exact function start counts, and emplace keeps the first place an address was found.
  if (program.functions.count(value & ~1u)) program.address_taken.emplace(value & ~1u, where);
}

// Every FUNC symbol in executable code, aliases grouped by address.
void read_functions(const elf32::File& elf, Program& program) {
  struct Alias {
    std::string name;
    std::uint32_t size;
    int rank;  // global names first, then weak, then local
  };
  const auto& sections = elf.sections();
  std::map<std::uint32_t, std::vector<Alias>> aliases;
  for (const auto& s : elf.symbols()) {
    if (s.type != elf32::STT_FUNC || s.section == 0 || s.section >= sections.size()) continue;
    if (!(sections[s.section].flags & SHF_EXECINSTR)) continue;
    const int rank = s.binding == elf32::STB_GLOBAL ? 0 : s.binding == elf32::STB_WEAK ? 1 : 2;
    aliases[s.value & ~1u].push_back({s.name, s.size, rank});
  }
  for (auto it = aliases.begin(); it != aliases.end(); ++it) {
    auto& list = it->second;
    // stable_sort keeps symbol-table order among equal ranks, so the first name of the best rank
    // becomes the one name() shows.
    std::stable_sort(list.begin(), list.end(), [](const Alias& a, const Alias& b) { return a.rank < b.rank; });
    Function f;
    f.start = it->first;
    std::uint32_t size = 0;
    for (const auto& a : list) {
      if (std::find(f.names.begin(), f.names.end(), a.name) == f.names.end()) f.names.push_back(a.name);
      size = std::max(size, a.size);
    }
    // Example: a sizeless symbol at 0x8000100 with the next start at 0x8000110 ends at 0x8000110.
    // A sizeless last function gets 2 bytes, one Thumb halfword.
    if (size == 0) {  // no size recorded: up to the next function
      const auto next = std::next(it);
      size = next == aliases.end() ? 2 : next->first - it->first;
    }
    f.end = f.start + size;
    program.functions.emplace(f.start, std::move(f));
  }
}

// Function addresses built in registers: movw/movt pairs and pc-relative adr.
void note_addresses_built(const Instruction& insn, std::map<std::string, std::uint32_t, std::less<>>& movw,
                          Program& program) {
  // A movt combines with the last movw to the same register. The map is never cleared, so that
  // movw may lie anywhere earlier in the listing. Example: movw r3, #0x1235 then movt r3, #0x800
  // notes the function at 0x8001234.
  const std::string_view m = base_mnemonic(insn.mnemonic);
  const auto operands = split_operands(insn.operands);
  if ((m == "movw" || m == "movt") && operands.size() == 2) {
    const auto imm = parse_immediate(operands[1]);
    const std::string reg(operands[0]);
    if (imm && m == "movw") movw[reg] = static_cast<std::uint32_t>(*imm & 0xFFFF);
    if (imm && m == "movt" && movw.count(reg))
      note_address_taken(program, static_cast<std::uint32_t>(*imm & 0xFFFF) << 16 | movw[reg], insn.address);
  }
  // For adr and pc-relative add, the address is read from objdump's parenthesised comment, and bit
  // 0 is set so note_address_taken takes it as code.
  if (m == "adr" || ((m == "add" || m == "addw") && operands.size() == 3 && operands[1] == "pc")) {
    const auto open = insn.comment.find('(');
    if (const auto at = open == std::string::npos ? std::nullopt : parse_hex(insn.comment.substr(open + 1)))
      note_address_taken(program, *at | 1, insn.address);
  }
}

// One instruction's share of its function's frame, and where it leads.
void read_instruction(const Instruction& insn, Function& f, const Program& program) {
  // Every instruction's effect adds to the frame, whatever path it lies on; an effect without a
  // bound is also listed by its description.
  const StackEffect effect = stack_effect(insn);
  f.disasm_frame += effect.bytes;
  if (effect.unknown) f.unknown_stack.push_back(describe(insn));

  const FlowEffect flow = classify_flow(insn);
  // Indirect sites are kept by address only. Calls are always resolved, but branches only when
  // they leave the function's own range, as tail calls do, so branches within it stay local.
  if (flow.kind == Flow::Indirect) {
    f.indirect_sites.push_back(insn.address);
  } else if (flow.kind == Flow::Call ||
             (flow.kind == Flow::Branch && (flow.target < f.start || flow.target >= f.end))) {
    const Function* callee = program.containing(flow.target);
    if (!callee)
      f.errors.push_back(describe(insn) + " leads to " + hex(flow.target) + ", which is in no function");
    else if (callee->start != flow.target)
      f.errors.push_back(describe(insn) + " enters " + callee->name() + " in its middle");
    else
      f.callees.insert(callee->start);
  }
}

// Frames and calls as the linked code shows them.
void read_code(std::string_view disassembly, Program& program) {
  std::map<std::string, std::uint32_t, std::less<>> movw;  // register -> low half, for movw/movt pairs
  // Addresses are noted before the function lookup, so those built outside every function still
  // count.
  for (const Instruction& insn : parse_objdump(disassembly)) {
    note_addresses_built(insn, movw, program);
    auto it = program.functions.upper_bound(insn.address);
    if (it == program.functions.begin()) continue;
    --it;
    if (insn.address >= it->second.end) continue;
    read_instruction(insn, it->second, program);
  }
}

// Handler addresses without the Thumb bit; entry 0 is the initial stack pointer.
void read_vector_table(const elf32::File& elf, const std::filesystem::path& path, Program& program) {
  const auto table = elf.section(".isr_vector");
  if (!table) {
    program.errors.push_back(path.string() + ": no .isr_vector section");
    return;
  }
  const auto bytes = elf.section_bytes(*table);
  // Entry 0 is stored as 0 because it holds the stack pointer, not a handler; a trailing partial
  // word is ignored.
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
    program.vectors.push_back(i == 0 ? 0 : word_at(bytes, i) & ~1u);
}

// Function addresses held as data (literal pools, tables): with those built in registers,
// the only ways into a pointer.
void read_pointers_in_data(const elf32::File& elf, Program& program) {
  for (const auto& s : elf.sections()) {
    // Only loaded PROGBITS sections are read, and these include code with its literal pools.
    // .isr_vector is skipped because read_vector_table takes its words.
    if (!(s.flags & SHF_ALLOC) || s.type != elf32::SHT_PROGBITS || s.name == ".isr_vector") continue;
    const auto bytes = elf.section_bytes(s);
    // The first offset lands on a 4-aligned address: a section at 0x20000002 starts at i = 2
    // (address 0x20000004), and an aligned one at 0. Only aligned words are checked.
    for (std::size_t i = (4 - s.addr % 4) % 4; i + 4 <= bytes.size(); i += 4)
      note_address_taken(program, word_at(bytes, i), s.addr + static_cast<std::uint32_t>(i));
  }
}

// The stack the linker script reserves.
void read_stack_size(const elf32::File& elf, const std::filesystem::path& path, Program& program) {
  const auto top = elf.symbol("_estack"), bottom = elf.symbol("_sstack");
  if (top && bottom && top->value >= bottom->value)
    program.stack_size = top->value - bottom->value;
  else
    program.errors.push_back(path.string() + ": no _sstack/_estack symbols: stack size unknown");
}

// The compiler's frames, for the functions that match one of its by name and size.
ObjectsOf take_compiler_frames(const elf32::File& elf, const CompilerData& compiled, Program& program) {
  std::multimap<std::string, const CompiledFunction*> by_name;
  for (const auto& c : compiled.functions) by_name.emplace(c.name, &c);
  ObjectsOf objects_of;
  for (const auto& s : elf.symbols()) {
    if (s.type != elf32::STT_FUNC) continue;
    const auto it = program.functions.find(s.value & ~1u);
    if (it == program.functions.end()) continue;
    Function& f = it->second;
    const auto [first, last] = by_name.equal_range(s.name);
    for (auto c = first; c != last; ++c) {
      if (c->second->size != s.size) continue;
      const std::uint32_t frame = c->second->frame;
      // Differing frames are recorded as an error, and the larger one is kept.
      if (f.compiler_frame && *f.compiler_frame != frame)
        program.errors.push_back(f.name() + ": compiled more than once with different frames (" +
                                 std::to_string(*f.compiler_frame) + " and " + std::to_string(frame) + " bytes)");
      f.compiler_frame = std::max(f.compiler_frame.value_or(0), frame);
      f.compiler_unbounded = f.compiler_unbounded || !c->second->bounded;
      // These objects limit confirm_compiler_calls to calls reported by the objects this
      // function's frames came from.
      objects_of[f.start].insert(c->second->object);
    }
  }
  return objects_of;
}

// The compiler's calls must all be in the disassembly: proof that the reader misses none.
void confirm_compiler_calls(const CompilerData& compiled, ObjectsOf& objects_of, Program& program) {
  std::map<std::string, std::vector<std::uint32_t>> image_by_name;
  for (const auto& [start, f] : program.functions)
    for (const auto& n : f.names) image_by_name[n].push_back(start);
  for (const auto& call : compiled.calls) {
    for (const auto& caller_start : image_by_name[call.caller]) {
      // A call is checked only for callers whose compiled data came from that call's object, so a
      // same-named function from another object is not blamed.
      if (!objects_of[caller_start].count(call.object)) continue;
      const Function& caller = program.functions.at(caller_start);
      // The compiler reports indirect calls under this name, and any one indirect site in the
      // caller satisfies it.
      if (call.callee == "__indirect_call") {
        if (caller.indirect_sites.empty())
          program.errors.push_back(caller.name() + ": the compiler reports an indirect call the disassembly lacks");
        continue;
      }
      const auto& callees = image_by_name[call.callee];
      if (callees.size() != 1) continue;  // not linked in, or a file-local name used twice
      if (!caller.callees.count(callees.front()))
        program.errors.push_back(caller.name() + ": the compiler reports a call of " + call.callee +
                                 " that the disassembly lacks");
      else
        ++program.calls_confirmed;
    }
  }
}

// The disassembly must reserve at least what the compiler counted: proof for the reader.
void compare_frames(Program& program) {
  for (const auto& [start, f] : program.functions) {
    if (!f.compiler_frame) continue;
    ++program.frames_compared;
    if (f.disasm_frame == *f.compiler_frame) ++program.frames_equal;
    // A disassembly frame above the compiler's is accepted. A lower one is an error only when no
    // unbounded instruction is already listed for the function.
    if (f.disasm_frame < *f.compiler_frame && f.unknown_stack.empty())
      program.errors.push_back(f.name() + ": the disassembly shows " + std::to_string(f.disasm_frame) +
                               " bytes of frame, the compiler " + std::to_string(*f.compiler_frame));
  }
}

// Constructor tables: their entries are the targets of the start-up's constructor loop.
void read_constructor_tables(const elf32::File& elf, Program& program) {
  for (const auto& s : elf.sections()) {
    if (s.name != ".preinit_array" && s.name != ".init_array") continue;
    const auto bytes = elf.section_bytes(s);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const std::uint32_t word = word_at(bytes, i);
      if (program.functions.count(word & ~1u))
        program.constructors.push_back(word & ~1u);
      else
        program.errors.push_back(s.name + " entry " + hex(word) + " is no function");
    }
  }
}

}  // namespace

Program load_program(const std::filesystem::path& path, std::string_view disassembly, const CompilerData& compiled) {
  const elf32::File elf(path.string());
  Program program;
  read_functions(elf, program);
  read_code(disassembly, program);
  read_vector_table(elf, path, program);
  read_pointers_in_data(elf, program);
  read_stack_size(elf, path, program);
  // The compiler steps follow read_code because they compare its frames, calls and indirect sites.
  // confirm_compiler_calls also needs the objects that take_compiler_frames matched.
  ObjectsOf objects_of = take_compiler_frames(elf, compiled, program);
  confirm_compiler_calls(compiled, objects_of, program);
  compare_frames(program);
  read_constructor_tables(elf, program);
  return program;
}

}  // namespace stackbound
