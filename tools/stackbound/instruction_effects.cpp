#include "instruction_effects.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "text.hpp"

namespace stackbound {

namespace {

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

constexpr std::array<std::string_view, 17> kConditions = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                                                          "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};

// "b", "beq", "bls" ... for stem "b"; "bl", "bleq" for stem "bl".
bool is_stem(std::string_view m, std::string_view stem) {
  if (!m.starts_with(stem)) return false;
  const auto rest = m.substr(stem.size());
  return rest.empty() || std::find(kConditions.begin(), kConditions.end(), rest) != kConditions.end();
}

}  // namespace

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

}  // namespace stackbound
