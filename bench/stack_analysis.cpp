#include "stack_analysis.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "elf32.hpp"

#ifndef BENCH_OBJDUMP
#define BENCH_OBJDUMP "arm-none-eabi-objdump"
#endif

namespace bench {

namespace {

// ------------------------------------------------------------------ text helpers

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_operands(std::string_view ops) {
  // commas inside {...} and [...] do not separate operands
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const char c = ops[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(ops.substr(from, i - from)));
      from = i + 1;
    }
  }
  if (from < ops.size()) out.push_back(trim(ops.substr(from)));
  return out;
}

std::optional<std::uint32_t> parse_hex(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  if (i == 0) return std::nullopt;
  return v;
}

// "#280", "#-4", "#0x118"
std::optional<std::int64_t> parse_immediate(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.front() != '#') return std::nullopt;
  s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    const auto h = parse_hex(s.substr(2));
    if (!h) return std::nullopt;
    v = *h;
  } else {
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
  }
  return negative ? -v : v;
}

// Bytes a register list such as "{r4, r5, lr}" or "{d8-d9}" occupies on the stack.
std::uint32_t register_list_bytes(std::string_view list) {
  const auto open = list.find('{'), close = list.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  std::uint32_t bytes = 0;
  for (auto reg : split_operands(list.substr(open + 1, close - open - 1))) {
    const std::uint32_t width = reg.starts_with('d') ? 8 : 4;
    const auto dash = reg.find('-');
    if (dash == std::string_view::npos) {
      bytes += width;
      continue;
    }
    // a range: rA-rB, dA-dB, sA-sB
    auto number = [](std::string_view r) {
      std::uint32_t n = 0;
      for (char c : r.substr(1)) n = n * 10 + static_cast<std::uint32_t>(c - '0');
      return n;
    };
    const std::uint32_t a = number(trim(reg.substr(0, dash))), b = number(trim(reg.substr(dash + 1)));
    bytes += width * (b >= a ? b - a + 1 : 1);
  }
  return bytes;
}

bool list_has_pc(std::string_view ops) {
  const auto open = ops.find('{');
  if (open == std::string_view::npos) return false;
  for (auto reg : split_operands(ops.substr(open + 1, ops.find('}') - open - 1)))
    if (reg == "pc") return true;
  return false;
}

// Mnemonic without the .n/.w width suffix.
std::string_view base_mnemonic(std::string_view m) {
  if (m.ends_with(".n") || m.ends_with(".w")) m.remove_suffix(2);
  return m;
}

constexpr std::array<std::string_view, 17> kConditions = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                                                          "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};

// "b", "beq", "bls" ... for stem "b"; "bl", "bleq" for stem "bl".
bool is_stem(std::string_view m, std::string_view stem) {
  if (!m.starts_with(stem)) return false;
  const auto rest = m.substr(stem.size());
  return rest.empty() || std::find(kConditions.begin(), kConditions.end(), rest) != kConditions.end();
}

std::string describe(const Instruction& insn) {
  std::ostringstream s;
  s << "0x" << std::hex << insn.address << std::dec << ": " << insn.mnemonic << ' ' << insn.operands;
  return s.str();
}

std::string hex(std::uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// ------------------------------------------------------------------ indirect-call rules

// Functions whose address the C library stores and later calls through a pointer, grouped
// by the pointer they are stored in. A pointer of one kind never holds a function of another
// kind, so each indirect call reaches only the members of its own family.
struct Family {
  std::string_view what;
  std::vector<std::string_view> members;
  std::vector<std::string_view> callers;  // the functions that call through such a pointer
};

const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      // FILE's _read/_write/_seek/_close slots; stdio fills them with these and nothing else
      {"stream I/O hooks",
       {"__sread", "__swrite", "__sseek", "__sclose", "__seofread"},
       {"__sflush_r", "__sfvwrite_r", "__srefill_r", "_fclose_r", "_fseek_r", "_fseeko_r", "_ftell_r", "_ftello_r"}},
      // the character sink the printf core hands to its helpers: a stream, or a string
      {"printf output sinks",
       {"__sfputs_r", "__ssputs_r", "__sprint_r", "__ssprint_r"},
       {"_printf_i", "_printf_common", "_printf_float"}},
      // what _fwalk applies to every open stream
      {"stream walkers",
       {"_fflush_r", "__fp_lock", "__fp_unlock", "_fclose_r", "lflush", "__sflushw_r"},
       {"_fwalk", "_fwalk_reent"}},
      // the reentrancy structure's clean-up hook, called on exit only
      {"exit clean-up", {"_cleanup_r"}, {"exit", "__call_exitprocs", "_reclaim_reent"}},
  };
  return table;
}

// The start-up's constructor loops: their targets are whatever the image's tables hold.
constexpr std::array<std::string_view, 2> kConstructorCallers = {"Runtime_Init", "__libc_init_array"};

// Guarded recursion of the C library, with the most times each function can be on one chain.
// __sfp calls __sinit while the global reent is not set up; __sinit marks the global reent
// set up before its own __sfp calls, so only __sinit of another reent followed by __sinit of
// the global one can nest: each function at most twice.
struct BoundedRecursion {
  std::array<std::string_view, 3> functions;
  unsigned entries;
};
constexpr std::array<BoundedRecursion, 1> kBoundedRecursion = {{{{"__sfp", "__sinit", "__sinit.part.0"}, 2}}};

}  // namespace

std::optional<std::vector<std::string_view>> indirect_targets(std::string_view caller) {
  std::optional<std::vector<std::string_view>> out;
  for (const auto& family : families()) {
    if (std::find(family.callers.begin(), family.callers.end(), caller) == family.callers.end()) continue;
    if (!out) out.emplace();
    out->insert(out->end(), family.members.begin(), family.members.end());
  }
  return out;
}

unsigned max_entries(std::string_view function) {
  for (const auto& r : kBoundedRecursion)
    if (std::find(r.functions.begin(), r.functions.end(), function) != r.functions.end()) return r.entries;
  return 1;
}

bool has_indirect_rule_for_target(std::string_view function) {
  for (const auto& family : families())
    if (std::find(family.members.begin(), family.members.end(), function) != family.members.end()) return true;
  return false;
}

// ------------------------------------------------------------------ instructions

std::vector<Instruction> parse_objdump(std::string_view text) {
  std::vector<Instruction> out;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    // " 8002008:\tmov\tip, r0\t@ comment"
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon + 1 >= line.size() || line[colon + 1] != '\t') continue;
    const std::string_view head = trim(line.substr(0, colon));
    if (head.empty() || head.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
    const auto address = parse_hex(head);
    if (!address) continue;
    std::string_view rest = line.substr(colon + 2);
    std::string_view note;
    if (const auto comment = rest.find('@'); comment != std::string_view::npos) {
      note = trim(rest.substr(comment + 1));
      rest = rest.substr(0, comment);
    }
    const auto tab = rest.find('\t');
    const std::string_view mnemonic = trim(rest.substr(0, tab));
    const std::string_view operands = tab == std::string_view::npos ? std::string_view{} : trim(rest.substr(tab + 1));
    if (mnemonic.empty() || mnemonic.front() == '.') continue;  // .word, .short: data in the code
    out.push_back({*address, std::string(mnemonic), std::string(operands), std::string(note)});
  }
  return out;
}

StackEffect stack_effect(const Instruction& insn) {
  const std::string_view m = base_mnemonic(insn.mnemonic);
  const std::string_view ops = insn.operands;
  const auto operands = split_operands(ops);

  if (m == "push" || m == "vpush") return {register_list_bytes(ops), false};
  if (m.starts_with("stm") && !operands.empty() && operands[0] == "sp!") {
    // stmdb/stmfd grow the stack; stmia/stmea on sp would shrink it
    return {(m == "stmdb" || m == "stmfd") ? register_list_bytes(ops) : 0, false};
  }
  // pre-indexed store with write-back below sp: str lr, [sp, #-4]!
  if (const auto at = ops.find("[sp, #-"); at != std::string_view::npos && ops.ends_with("]!")) {
    const auto imm = parse_immediate(ops.substr(at + 5, ops.size() - 2 - (at + 5)));
    if (imm && *imm < 0) return {static_cast<std::uint32_t>(-*imm), false};
    return {0, true};
  }
  if (operands.empty() || operands[0] != "sp") return {};
  // sp is the first operand: is it written?
  if (m == "cmp" || m == "cmn" || m == "tst" || m == "teq" || m.starts_with("str")) return {};
  if (m == "sub" || m == "subs" || m == "subw" || m == "add" || m == "adds" || m == "addw") {
    // "sp, #N" or "sp, sp, #N"
    const bool from_sp = operands.size() == 2 || (operands.size() == 3 && operands[1] == "sp");
    const auto imm = parse_immediate(operands.back());
    if (!from_sp || !imm) return {0, true};
    const std::int64_t taken = m.starts_with("sub") ? *imm : -*imm;
    return {taken > 0 ? static_cast<std::uint32_t>(taken) : 0, false};
  }
  return {0, true};  // mov sp, rN; ldr sp, [...]: no static bound
}

FlowEffect classify_flow(const Instruction& insn) {
  const std::string_view m = base_mnemonic(insn.mnemonic);
  const std::string_view ops = insn.operands;
  const auto operands = split_operands(ops);

  auto target = [&](std::size_t index) -> std::uint32_t {
    if (index >= operands.size()) return 0;
    return parse_hex(operands[index]).value_or(0);
  };

  if (is_stem(m, "b")) return {Flow::Branch, target(0)};
  if (is_stem(m, "bl")) return {Flow::Call, target(0)};
  if (is_stem(m, "blx")) {
    if (!operands.empty() && parse_hex(operands[0]) && operands[0].find(' ') != std::string_view::npos)
      return {Flow::Call, target(0)};
    return {Flow::Indirect, 0};
  }
  if (is_stem(m, "bx")) return {ops == "lr" ? Flow::Return : Flow::Indirect, 0};
  if (m == "cbz" || m == "cbnz") return {Flow::Branch, target(1)};
  if (m == "pop" || (m.starts_with("ldm") && !operands.empty() && operands[0] == "sp!"))
    return {list_has_pc(ops) ? Flow::Return : Flow::None, 0};
  if (m.starts_with("ldm") && list_has_pc(ops)) return {Flow::Indirect, 0};
  if (!operands.empty() && operands[0] == "pc") {
    // ldr pc, [sp], #4 is a one-register pop; everything else that loads pc jumps somewhere
    if (m.starts_with("ldr") && operands.size() >= 2 && operands[1] == "[sp]") return {Flow::Return, 0};
    if ((m == "mov" || m == "movs") && operands.size() == 2 && operands[1] == "lr") return {Flow::Return, 0};
    return {Flow::Indirect, 0};
  }
  return {};
}

// ------------------------------------------------------------------ compiler data

namespace {

// The text between the quotes after `key: "`, starting the search at `from`.
std::optional<std::string_view> quoted(std::string_view line, std::string_view key) {
  const auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const auto open = line.find('"', at + key.size());
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = open + 1;
  while (close < line.size() && !(line[close] == '"' && line[close - 1] != '\\')) ++close;
  if (close >= line.size()) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

// Titles of file-local functions carry their source path: "/path/file.cpp:name".
std::string assembler_name(std::string_view title) {
  const auto colon = title.rfind(':');
  return std::string(colon == std::string_view::npos ? title : title.substr(colon + 1));
}

}  // namespace

void parse_callgraph(std::string_view text, const std::string& object,
                     const std::map<std::string, std::uint32_t>& sizes, CompilerData& out) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

    if (line.starts_with("node:")) {
      const auto title = quoted(line, "title:");
      const auto label = quoted(line, "label:");
      if (!title || !label) continue;
      // the label's last line: "56 bytes (static)"; functions defined elsewhere have none
      const auto nl = label->rfind("\\n");
      if (nl == std::string_view::npos) continue;
      const std::string_view usage = label->substr(nl + 2);
      const auto space = usage.find(" bytes (");
      if (space == std::string_view::npos) continue;
      std::uint32_t frame = 0;
      for (char c : usage.substr(0, space)) {
        if (c < '0' || c > '9') throw std::runtime_error(object + ": bad frame size in " + std::string(line));
        frame = frame * 10 + static_cast<std::uint32_t>(c - '0');
      }
      const std::string_view kind = usage.substr(space + 8);
      CompiledFunction f;
      f.name = assembler_name(*title);
      f.object = object;
      const auto size = sizes.find(f.name);
      f.size = size == sizes.end() ? 0 : size->second;
      f.frame = frame;
      f.bounded = kind.starts_with("static");
      out.functions.push_back(std::move(f));
    } else if (line.starts_with("edge:")) {
      const auto source = quoted(line, "sourcename:");
      const auto target = quoted(line, "targetname:");
      if (!source || !target) continue;
      out.calls.push_back({assembler_name(*source), assembler_name(*target), object});
    }
  }
}

CompilerData load_compiler_data(const std::filesystem::path& dir) {
  CompilerData data;
  if (!std::filesystem::is_directory(dir)) throw std::runtime_error(dir.string() + ": no such folder");
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file() && entry.path().extension() == ".ci") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& ci : files) {
    std::filesystem::path object = ci;
    object.replace_extension(".obj");  // x.cpp.ci -> x.cpp.obj
    std::map<std::string, std::uint32_t> sizes;
    if (std::filesystem::exists(object)) {
      const elf32::File elf(object.string());
      for (const auto& s : elf.symbols())
        if (s.type == elf32::STT_FUNC) sizes[s.name] = s.size;
    }
    std::ifstream in(ci);
    std::ostringstream text;
    text << in.rdbuf();
    parse_callgraph(text.str(), object.string(), sizes, data);
  }
  return data;
}

// ------------------------------------------------------------------ the program

const Function* Program::find(std::string_view name) const {
  for (const auto& [start, f] : functions)
    if (std::find(f.names.begin(), f.names.end(), name) != f.names.end()) return &f;
  return nullptr;
}

const Function* Program::containing(std::uint32_t address) const {
  auto it = functions.upper_bound(address);
  if (it == functions.begin()) return nullptr;
  --it;
  return address < it->second.end ? &it->second : nullptr;
}

std::string disassemble(const std::filesystem::path& elf, const std::string& objdump) {
  const std::string tool = objdump.empty() ? BENCH_OBJDUMP : objdump;
  // -z: show runs of zero bytes too, so no instruction is skipped
  const std::string command = "'" + tool + "' -d -z --no-show-raw-insn '" + elf.string() + "' 2>&1";
  struct Closer {
    void operator()(FILE* f) const { pclose(f); }
  };
  std::unique_ptr<FILE, Closer> pipe(popen(command.c_str(), "r"));
  if (!pipe) throw std::runtime_error("cannot run " + tool);
  std::string out;
  std::array<char, 65536> buffer;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  const int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error(tool + " failed on " + elf.string() + ":\n" + out.substr(0, 400));
  return out;
}

Program load_program(const std::filesystem::path& path, std::string_view disassembly, const CompilerData& compiled) {
  const elf32::File elf(path.string());
  Program program;
  constexpr std::uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
  const auto& sections = elf.sections();

  // functions: every FUNC symbol in executable code, aliases grouped by address
  struct Alias {
    std::string name;
    std::uint32_t size;
    int rank;  // global names first, then weak, then local
  };
  std::map<std::uint32_t, std::vector<Alias>> aliases;
  for (const auto& s : elf.symbols()) {
    if (s.type != elf32::STT_FUNC || s.section == 0 || s.section >= sections.size()) continue;
    if (!(sections[s.section].flags & SHF_EXECINSTR)) continue;
    const int rank = s.binding == elf32::STB_GLOBAL ? 0 : s.binding == elf32::STB_WEAK ? 1 : 2;
    aliases[s.value & ~1u].push_back({s.name, s.size, rank});
  }
  for (auto it = aliases.begin(); it != aliases.end(); ++it) {
    auto& list = it->second;
    std::stable_sort(list.begin(), list.end(), [](const Alias& a, const Alias& b) { return a.rank < b.rank; });
    Function f;
    f.start = it->first;
    std::uint32_t size = 0;
    for (const auto& a : list) {
      if (std::find(f.names.begin(), f.names.end(), a.name) == f.names.end()) f.names.push_back(a.name);
      size = std::max(size, a.size);
    }
    if (size == 0) {  // no size recorded: up to the next function
      const auto next = std::next(it);
      size = next == aliases.end() ? 2 : next->first - it->first;
    }
    f.end = f.start + size;
    program.functions.emplace(f.start, std::move(f));
  }

  // frames and calls as the linked code shows them
  std::map<std::string, std::uint32_t, std::less<>> movw;  // register -> low half, for movw/movt pairs
  auto note_taken = [&](std::uint32_t value, std::uint32_t where) {
    if (!(value & 1)) return;
    if (program.functions.count(value & ~1u)) program.address_taken.emplace(value & ~1u, where);
  };
  for (const Instruction& insn : parse_objdump(disassembly)) {
    const std::string_view m = base_mnemonic(insn.mnemonic);
    const auto operands = split_operands(insn.operands);
    if ((m == "movw" || m == "movt") && operands.size() == 2) {
      const auto imm = parse_immediate(operands[1]);
      const std::string reg(operands[0]);
      if (imm && m == "movw") movw[reg] = static_cast<std::uint32_t>(*imm & 0xFFFF);
      if (imm && m == "movt" && movw.count(reg))
        note_taken(static_cast<std::uint32_t>(*imm & 0xFFFF) << 16 | movw[reg], insn.address);
    }
    // a pc-relative address of code (adr) is another way to a function pointer
    if (m == "adr" || ((m == "add" || m == "addw") && operands.size() == 3 && operands[1] == "pc")) {
      const auto open = insn.comment.find('(');
      if (const auto at = open == std::string::npos ? std::nullopt : parse_hex(insn.comment.substr(open + 1)))
        note_taken(*at | 1, insn.address);
    }

    auto it = program.functions.upper_bound(insn.address);
    if (it == program.functions.begin()) continue;
    --it;
    Function& f = it->second;
    if (insn.address >= f.end) continue;

    const StackEffect effect = stack_effect(insn);
    f.disasm_frame += effect.bytes;
    if (effect.unknown) f.unknown_stack.push_back(describe(insn));

    const FlowEffect flow = classify_flow(insn);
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

  // vector table: handler addresses without the Thumb bit
  if (const auto table = elf.section(".isr_vector")) {
    const auto bytes = elf.section_bytes(*table);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const std::uint32_t word =
          bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
      program.vectors.push_back(i == 0 ? 0 : word & ~1u);
    }
  } else {
    program.errors.push_back(path.string() + ": no .isr_vector section");
  }

  // function addresses held as data (literal pools, tables): the only ways into a pointer
  for (const auto& s : sections) {
    if (!(s.flags & SHF_ALLOC) || s.type != elf32::SHT_PROGBITS || s.name == ".isr_vector") continue;
    const auto bytes = elf.section_bytes(s);
    for (std::size_t i = (4 - s.addr % 4) % 4; i + 4 <= bytes.size(); i += 4) {
      const std::uint32_t word =
          bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
      note_taken(word, s.addr + static_cast<std::uint32_t>(i));
    }
  }

  // the stack the linker script reserves
  const auto top = elf.symbol("_estack"), bottom = elf.symbol("_sstack");
  if (top && bottom && top->value >= bottom->value)
    program.stack_size = top->value - bottom->value;
  else
    program.errors.push_back(path.string() + ": no _sstack/_estack symbols: stack size unknown");

  // the compiler's frames, for the functions that match one of its by name and size
  std::multimap<std::string, const CompiledFunction*> by_name;
  for (const auto& c : compiled.functions) by_name.emplace(c.name, &c);
  std::map<std::string, std::vector<std::uint32_t>> image_by_name;
  for (const auto& [start, f] : program.functions)
    for (const auto& n : f.names) image_by_name[n].push_back(start);
  std::map<std::uint32_t, std::set<std::string>> objects_of;  // function start -> objects it came from
  for (const auto& s : elf.symbols()) {
    if (s.type != elf32::STT_FUNC) continue;
    const auto it = program.functions.find(s.value & ~1u);
    if (it == program.functions.end()) continue;
    Function& f = it->second;
    const auto [first, last] = by_name.equal_range(s.name);
    for (auto c = first; c != last; ++c) {
      if (c->second->size != s.size) continue;
      const std::uint32_t frame = c->second->frame;
      if (f.compiler_frame && *f.compiler_frame != frame)
        program.errors.push_back(f.name() + ": compiled more than once with different frames (" +
                                 std::to_string(*f.compiler_frame) + " and " + std::to_string(frame) + " bytes)");
      f.compiler_frame = std::max(f.compiler_frame.value_or(0), frame);
      f.compiler_unbounded = f.compiler_unbounded || !c->second->bounded;
      objects_of[f.start].insert(c->second->object);
    }
  }

  // the compiler's calls must all be in the disassembly: proof that the reader misses none
  for (const auto& call : compiled.calls) {
    for (const auto& caller_start : image_by_name[call.caller]) {
      if (!objects_of[caller_start].count(call.object)) continue;
      const Function& caller = program.functions.at(caller_start);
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

  // the disassembly must reserve at least what the compiler counted: proof for the reader
  for (const auto& [start, f] : program.functions) {
    if (!f.compiler_frame) continue;
    ++program.frames_compared;
    if (f.disasm_frame == *f.compiler_frame) ++program.frames_equal;
    if (f.disasm_frame < *f.compiler_frame && f.unknown_stack.empty())
      program.errors.push_back(f.name() + ": the disassembly shows " + std::to_string(f.disasm_frame) +
                               " bytes of frame, the compiler " + std::to_string(*f.compiler_frame));
  }

  // constructor tables: their entries are the targets of the start-up's constructor loop
  for (const auto& s : sections) {
    if (s.name != ".preinit_array" && s.name != ".init_array") continue;
    const auto bytes = elf.section_bytes(s);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const std::uint32_t word =
          bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
      if (program.functions.count(word & ~1u))
        program.constructors.push_back(word & ~1u);
      else
        program.errors.push_back(s.name + " entry " + hex(word) + " is no function");
    }
  }
  return program;
}

// ------------------------------------------------------------------ the bound

namespace {

class Walker {
 public:
  explicit Walker(const Program& p) : program_(p), reset_(p.vectors.size() > 1 ? p.vectors[1] : 0) {}

  Chain depth(std::uint32_t start) {
    const auto it = program_.functions.find(start);
    if (it == program_.functions.end()) {
      errors_.insert("no function at " + hex(start));
      return {};
    }
    const Function& f = it->second;
    const unsigned limit = entries_allowed(f);
    unsigned& active = active_[start];
    if (active >= limit) {
      if (limit > 1) return {};  // a deeper nesting the library's own guard rules out
      std::string cycle;
      bool in = false;
      for (const auto s : stack_) {
        if (s == start) in = true;
        if (in) cycle += program_.functions.at(s).name() + " > ";
      }
      errors_.insert("recursion, no bound: " + cycle + f.name());
      return {};
    }
    // a result depends on the chain above only through the guarded recursions on it
    const std::string key = std::to_string(start) + context();
    if (const auto done = memo_.find(key); done != memo_.end()) return done->second;

    ++active;
    stack_.push_back(start);
    visit(f);
    Chain deepest;
    for (const auto callee : children(f)) {
      Chain c = depth(callee);
      if (c.bytes > deepest.bytes || deepest.steps.empty()) deepest = std::move(c);
    }
    Chain mine;
    mine.bytes = f.frame() + deepest.bytes;
    mine.steps.push_back({f.name(), f.frame()});
    mine.steps.insert(mine.steps.end(), deepest.steps.begin(), deepest.steps.end());
    stack_.pop_back();
    --active_[start];

    memo_[key] = mine;
    return mine;
  }

  Chain deepest_of(const std::vector<std::size_t>& vector_numbers) {
    Chain best;
    for (const auto n : vector_numbers) {
      if (n >= program_.vectors.size() || program_.vectors[n] == 0) continue;
      Chain c = depth(program_.vectors[n]);
      if (c.bytes > best.bytes || best.steps.empty()) best = std::move(c);
    }
    return best;
  }

  void finish(StackBound& out) {
    out.functions = static_cast<std::uint32_t>(visited_.size());
    for (const auto s : visited_) {
      const Function& f = program_.functions.at(s);
      if (f.compiler_frame)
        ++out.compiler_frames;
      else
        ++out.disassembly_frames;
    }
    out.indirect_sites = indirect_sites_;
    out.errors.insert(out.errors.end(), errors_.begin(), errors_.end());
    out.notes.insert(out.notes.end(), notes_.begin(), notes_.end());
  }

 private:
  void visit(const Function& f) {
    if (!visited_.insert(f.start).second) return;
    for (const auto& e : f.errors) errors_.insert(f.name() + ": " + e);
    if (f.compiler_unbounded) errors_.insert(f.name() + ": the compiler found no static bound for its frame");
    for (const auto& u : f.unknown_stack) {
      if (f.start == reset_ && u.find(": mov sp, ") != std::string::npos) {
        // the reset handler starts the stack afresh from its top before the run-time start
        notes_.insert(f.name() + " sets sp to the stack top (" + u + ")");
        continue;
      }
      errors_.insert(f.name() + ": stack pointer set without a bound (" + u + ")");
    }
    indirect_sites_ += static_cast<std::uint32_t>(f.indirect_sites.size());
  }

  std::vector<std::uint32_t> children(const Function& f) {
    std::vector<std::uint32_t> out(f.callees.begin(), f.callees.end());
    drop_unreachable_growth(f, out);
    if (f.indirect_sites.empty()) return out;

    const bool constructor_loop = std::any_of(f.names.begin(), f.names.end(), [](const std::string& n) {
      return std::find(kConstructorCallers.begin(), kConstructorCallers.end(), n) != kConstructorCallers.end();
    });
    if (constructor_loop) {
      const auto targets = constructors();
      if (targets.empty())
        notes_.insert(f.name() + ": " + std::to_string(f.indirect_sites.size()) +
                      " indirect calls run the constructor tables, which are empty");
      out.insert(out.end(), targets.begin(), targets.end());
      return out;
    }
    std::optional<std::vector<std::string_view>> rule;
    for (const auto& n : f.names)
      if (!rule) rule = indirect_targets(n);
    if (!rule) {
      for (const auto site : f.indirect_sites)
        errors_.insert(f.name() + ": indirect call at " + hex(site) + " that no rule resolves");
      return out;
    }
    // only functions whose address the image takes can be in a pointer
    std::string reached;
    for (const auto name : *rule) {
      if (const Function* t = program_.find(name); t && program_.address_taken.count(t->start)) {
        out.push_back(t->start);
        reached += (reached.empty() ? "" : ", ") + std::string(name);
      }
    }
    notes_.insert(f.name() + ": " + std::to_string(f.indirect_sites.size()) + " indirect calls, reaching " +
                  (reached.empty() ? std::string("nothing linked") : reached));
    return out;
  }

  const std::vector<std::uint32_t>& constructors() const { return program_.constructors; }

  // The string sink of the printf core grows its buffer (realloc/malloc/free) only for a
  // stream whose buffer came from malloc: asprintf's and open_memstream's. sprintf,
  // snprintf and vsnprintf hand it a fixed buffer, so in an image with none of the growing
  // callers those calls cannot run, and charging them would only inflate the bound.
  void drop_unreachable_growth(const Function& f, std::vector<std::uint32_t>& out) {
    static constexpr std::array<std::string_view, 2> kSinks = {"__ssputs_r", "__ssprint_r"};
    static constexpr std::array<std::string_view, 3> kGrowth = {"_realloc_r", "_malloc_r", "_free_r"};
    static constexpr std::array<std::string_view, 8> kGrowingCallers = {
        "_vasprintf_r", "_asprintf_r", "asprintf", "vasprintf",
        "_vasnprintf_r", "asnprintf", "open_memstream", "_open_memstream_r"};
    const bool sink = std::any_of(f.names.begin(), f.names.end(), [](const std::string& n) {
      return std::find(kSinks.begin(), kSinks.end(), n) != kSinks.end();
    });
    if (!sink) return;
    for (const auto name : kGrowingCallers)
      if (program_.find(std::string(name))) return;
    std::erase_if(out, [&](std::uint32_t start) {
      const Function& callee = program_.functions.at(start);
      const bool growth = std::any_of(callee.names.begin(), callee.names.end(), [](const std::string& n) {
        return std::find(kGrowth.begin(), kGrowth.end(), n) != kGrowth.end();
      });
      if (growth) notes_.insert(f.name() + " > " + callee.name() + ": not charged, no caller gives it a growable buffer");
      return growth;
    });
  }

  static unsigned entries_allowed(const Function& f) {
    unsigned n = 1;
    for (const auto& name : f.names) n = std::max(n, max_entries(name));
    return n;
  }

  // The guarded recursions active on the current chain.
  std::string context() const {
    std::string out;
    for (const auto& [start, count] : active_)
      if (count && entries_allowed(program_.functions.at(start)) > 1)
        out += ";" + std::to_string(start) + "x" + std::to_string(count);
    return out;
  }

  const Program& program_;
  std::uint32_t reset_ = 0;
  std::map<std::string, Chain> memo_;
  std::map<std::uint32_t, unsigned> active_;
  std::set<std::uint32_t> visited_;
  std::vector<std::uint32_t> stack_;
  std::set<std::string> errors_, notes_;
  std::uint32_t indirect_sites_ = 0;
};

}  // namespace

StackBound bound_stack(const Program& program) {
  StackBound out;
  out.errors = program.errors;
  Walker walk(program);

  // every function whose address is taken must belong to a rule, or an indirect call could
  // reach it unaccounted
  for (const auto& [start, where] : program.address_taken) {
    const Function& f = program.functions.at(start);
    const bool known =
        std::any_of(f.names.begin(), f.names.end(),
                    [](const std::string& n) { return has_indirect_rule_for_target(n); }) ||
        std::find(program.constructors.begin(), program.constructors.end(), start) != program.constructors.end();
    if (!known)
      out.errors.push_back("the address of " + f.name() + " is taken (at " + hex(where) +
                           ") and no rule says which indirect calls reach it");
  }

  if (program.vectors.size() < 16) {
    out.errors.push_back("vector table too short");
    return out;
  }
  out.thread = walk.depth(program.vectors[1]);
  // configurable priorities: SVCall, DebugMonitor, PendSV, SysTick and the device lines.
  // Only RTC and SysTick are enabled, both at pre-emption priority 1: they never nest.
  std::vector<std::size_t> configurable = {11, 12, 14, 15};
  for (std::size_t n = 16; n < program.vectors.size(); ++n) configurable.push_back(n);
  out.interrupt = walk.deepest_of(configurable);
  out.fault = walk.deepest_of({3, 4, 5, 6});
  out.nmi = walk.deepest_of({2});
  walk.finish(out);
  return out;
}

}  // namespace bench
