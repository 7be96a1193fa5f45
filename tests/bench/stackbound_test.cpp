// The stack-bound tool on hand-made input: how instructions are read, how the compiler's
// call-graph files are read, and how the bound is put together and refused.
#include "stackbound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using stackbound::Flow;

// Every case shares the same address and an empty comment, so any difference in the result comes
// from the mnemonic and operand text alone.
stackbound::Instruction insn(std::string mnemonic, std::string operands) {
  return {0x08001000, std::move(mnemonic), std::move(operands), ""};
}

// ------------------------------------------------------------------ instructions

struct EffectCase {
  const char* mnemonic;
  const char* operands;
  // How many bytes the instruction reserves on the stack. Releases and other uses of sp count 0,
  // not a negative number.
  std::uint32_t bytes;
  // True where sp takes its value from a register or from memory, so no constant bound follows
  // from the instruction.
  bool unknown;
};

// Register lists count 4 bytes per core register and 8 per d register, so nine registers give 36,
// {d8-d9} gives 16, and so do the four s registers. A pre-indexed store with writeback such as
// "[sp, #-4]!" reserves its offset. "add sp, #-8" counts as 8 reserved, while "add sp, #16"
// releases and counts 0.
TEST(StackEffect, CountsWhatEachInstructionFormReserves) {
  const EffectCase cases[] = {
      {"push", "{r4, r5, r6, lr}", 16, false},
      {"stmdb", "sp!, {r4, r5, r6, r7, r8, r9, sl, fp, lr}", 36, false},
      {"push.w", "{r4, r5, r6, r7, r8, lr}", 24, false},
      {"vpush", "{d8-d9}", 16, false},
      {"vpush", "{s16-s19}", 16, false},
      {"sub", "sp, #132", 132, false},
      {"sub.w", "sp, sp, #280", 280, false},
      {"subw", "sp, sp, #1028", 1028, false},
      {"add", "sp, #-8", 8, false},
      {"str.w", "lr, [sp, #-4]!", 4, false},
      {"strd", "r4, r5, [sp, #-8]!", 8, false},
      // releases and uses of sp that leave it alone
      {"pop", "{r4, pc}", 0, false},
      {"ldmia.w", "sp!, {r4, r5, r6, lr}", 0, false},
      {"add", "sp, #16", 0, false},
      {"ldr.w", "pc, [sp], #4", 0, false},
      {"add.w", "r3, sp, #8", 0, false},
      {"str", "r3, [sp, #4]", 0, false},
      {"cmp", "sp, r0", 0, false},
      {"sub", "r0, sp, #4", 0, false},
      // sp from a register or memory: nothing bounds it
      {"mov", "sp, r1", 0, true},
      {"sub", "sp, r3", 0, true},
      {"add", "sp, r2", 0, true},
      {"ldr", "sp, [r0]", 0, true},
      {"sub.w", "sp, r7, #16", 0, true},
  };
  // The instruction text goes into each failure message, so a broken case in the table names
  // itself.
  for (const auto& c : cases) {
    const auto e = stackbound::stack_effect(insn(c.mnemonic, c.operands));
    EXPECT_EQ(e.bytes, c.bytes) << c.mnemonic << ' ' << c.operands;
    EXPECT_EQ(e.unknown, c.unknown) << c.mnemonic << ' ' << c.operands;
  }
}

struct FlowCase {
  const char* mnemonic;
  const char* operands;
  Flow kind;
  // 0 for every kind that has no direct address in its operands.
  std::uint32_t target;
};

// Only "bl" is a call. Conditional forms such as "bls.n", "ble.w" and "blt" are branches even
// though they start with "bl". A load of pc from sp, a pop with pc or "bx lr" is a return. pc
// loaded through any other register is an indirect jump.
TEST(ClassifyFlow, TellsCallsBranchesIndirectJumpsAndReturnsApart) {
  const FlowCase cases[] = {
      {"bl", "8000130 <RTC_Config>", Flow::Call, 0x8000130},
      {"b.w", "8002e08 <_malloc_r>", Flow::Branch, 0x8002e08},
      {"b.n", "80027b2 <__sfp+0xe>", Flow::Branch, 0x80027b2},
      {"bls.n", "80020a8 <memcpy+0xa0>", Flow::Branch, 0x80020a8},
      {"ble.w", "8001000 <f>", Flow::Branch, 0x8001000},
      {"blt", "8001004 <f+0x4>", Flow::Branch, 0x8001004},
      {"cbz", "r1, 8002f00 <_realloc_r+0x44>", Flow::Branch, 0x8002f00},
      {"cbnz", "r3, 800294e <__sinit+0x6>", Flow::Branch, 0x800294e},
      {"blx", "r3", Flow::Indirect, 0},
      {"bx", "r2", Flow::Indirect, 0},
      {"mov", "pc, r3", Flow::Indirect, 0},
      {"ldr", "pc, [r3, #4]", Flow::Indirect, 0},
      {"ldmia", "r0, {r1, pc}", Flow::Indirect, 0},
      {"bx", "lr", Flow::Return, 0},
      {"pop", "{r4, r5, pc}", Flow::Return, 0},
      {"ldmia.w", "sp!, {r4, r5, r6, r7, r8, r9, sl, pc}", Flow::Return, 0},
      {"ldr.w", "pc, [sp], #4", Flow::Return, 0},
      // look like branches by their first letter only
      {"bic", "r0, r0, #1", Flow::None, 0},
      {"bics", "r0, r1", Flow::None, 0},
      {"bfi", "r0, r1, #0, #4", Flow::None, 0},
      {"bkpt", "0x0000", Flow::None, 0},
      {"tbb", "[pc, r3]", Flow::None, 0},
      {"pop", "{r4, r5}", Flow::None, 0},
  };
  // The target is read as hex from the address in the operands, after a leading register if there
  // is one, e.g. "r1, 8002f00 <...>" gives 0x8002f00.
  for (const auto& c : cases) {
    const auto f = stackbound::classify_flow(insn(c.mnemonic, c.operands));
    EXPECT_EQ(f.kind, c.kind) << c.mnemonic << ' ' << c.operands;
    EXPECT_EQ(f.target, c.target) << c.mnemonic << ' ' << c.operands;
  }
}

// The file header, the section line, the "08002844 <...>:" label and the ".word" literal are all
// dropped. Of the five addressed lines, four instructions remain.
TEST(ParseObjdump, KeepsInstructionsAndLeavesLabelsAndDataOut) {
  const auto list = stackbound::parse_objdump(
      "\n/x/Tessaly.elf:     file format elf32-littlearm\n\n"
      "Disassembly of section .text:\n\n"
      "08002844 <__sinit.part.0>:\n"
      " 8002844:\tmovs\tr3, #0\n"
      " 8002846:\tldr\tr2, [pc, #204]\t@ (8002914 <__sinit.part.0+0xd0>)\n"
      " 8002848:\tstmdb\tsp!, {r4, r5, r6, r7, r8, r9, sl, lr}\n"
      " 8002914:\t.word\t0x080048a8\n"
      " 8002918:\tnop\n");
  // If the size is wrong, the indexed checks below would read past the end, so the test stops
  // here.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].address, 0x8002844u);
  EXPECT_EQ(list[0].mnemonic, "movs");
  EXPECT_EQ(list[0].operands, "r3, #0");
  EXPECT_EQ(list[1].operands, "r2, [pc, #204]");
  // The trailing "@" annotation is kept apart from the operands, without its marker.
  EXPECT_EQ(list[1].comment, "(8002914 <__sinit.part.0+0xd0>)");
  EXPECT_EQ(list[2].operands, "sp!, {r4, r5, r6, r7, r8, r9, sl, lr}");
  EXPECT_EQ(list[3].mnemonic, "nop");
  EXPECT_EQ(list[3].operands, "");
}

// ------------------------------------------------------------------ compiler data

TEST(ParseCallgraph, ReadsFramesOfDefinedFunctionsAndEveryCall) {
  // The call takes the call-graph text, the object's name and the symbol sizes from that object,
  // and it appends to data rather than replacing it.
  stackbound::CompilerData data;
  stackbound::parse_callgraph(
      R"ci(graph: { title: "/w/ind.cpp"
node: { title: "/w/ind.cpp:_ZL1hi" label: "void h(int)\n/w/ind.cpp:3:13\n0 bytes (static)" }
node: { title: "f" label: "int f(int)\n/w/ind.cpp:4:16\n56 bytes (static)" }
node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }
edge: { sourcename: "f" targetname: "__indirect_call" label: "/w/ind.cpp:4:55" }
node: { title: "g" label: "void g(int)\n/w/ind.cpp:2:17" shape : ellipse }
edge: { sourcename: "f" targetname: "g" label: "/w/ind.cpp:4:66" }
edge: { sourcename: "f" targetname: "/w/ind.cpp:_ZL1hi" }
node: { title: "v" label: "void v(int)\n/w/ind.cpp:9:6\n24 bytes (dynamic,bounded)" }
}
)ci",
      "ind.cpp.obj", {{"_ZL1hi", 2}, {"f", 40}, {"v", 30}}, data);

  // Only nodes whose label carries a "bytes" line become functions. g and the indirect-call
  // placeholder have none. The path prefix of a node title is stripped, leaving _ZL1hi.
  ASSERT_EQ(data.functions.size(), 3u);  // g is only declared there
  EXPECT_EQ(data.functions[0].name, "_ZL1hi");
  EXPECT_EQ(data.functions[0].size, 2u);
  // A frame of "0 bytes" is still a defined function, with frame 0.
  EXPECT_EQ(data.functions[0].frame, 0u);
  EXPECT_EQ(data.functions[1].name, "f");
  // The frame comes from the label, and the size comes from the map passed in.
  EXPECT_EQ(data.functions[1].frame, 56u);
  EXPECT_EQ(data.functions[1].size, 40u);
  // Per these checks, bounded is true for "(static)". "(dynamic,bounded)" on v gives false.
  EXPECT_TRUE(data.functions[1].bounded);
  EXPECT_EQ(data.functions[2].frame, 24u);
  EXPECT_FALSE(data.functions[2].bounded);

  // Every edge becomes a call, in file order, including the one to the placeholder and the one to
  // the declared-only g. Each call records the object it came from.
  ASSERT_EQ(data.calls.size(), 3u);
  EXPECT_EQ(data.calls[0].callee, "__indirect_call");
  EXPECT_EQ(data.calls[1].callee, "g");
  EXPECT_EQ(data.calls[2].callee, "_ZL1hi");
  EXPECT_EQ(data.calls[2].object, "ind.cpp.obj");
}

// ------------------------------------------------------------------ the bound

// A program put together by hand: functions with frames and calls, and a vector table.
class Bound : public ::testing::Test {
 protected:
  // The table starts zeroed, so only the slots a test fills point at functions. Slot 1 is reset, 2
  // is NMI, 3 is HardFault, 15 is SysTick and 19 is RTC in the tests below.
  Bound() { p.vectors.assign(76, 0); }

  // Each function takes the next 0x40 bytes from 0x08000100, so starts are unique keys. The frame
  // goes only into disasm_frame, and the start is returned as the handle for call() and at().
  std::uint32_t fn(const std::string& name, std::uint32_t frame) {
    stackbound::Function f;
    f.start = next;
    f.end = next + 0x40;
    f.names = {name};
    f.disasm_frame = frame;
    next += 0x40;
    p.functions[f.start] = f;
    return f.start;
  }
  stackbound::Function& at(std::uint32_t start) { return p.functions.at(start); }
  void call(std::uint32_t from, std::uint32_t to) { at(from).callees.insert(to); }

  // This is a substring match, so tests check a distinctive fragment of a message rather than its
  // full wording.
  bool has_error(const stackbound::StackBound& b, const std::string& part) {
    return std::any_of(b.errors.begin(), b.errors.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }

  stackbound::Program p;
  std::uint32_t next = 0x08000100;
};

// The thread chain is 0+24+40+80 = 144 through deep, against 0+24+100 = 124 through shallow. The
// interrupt level takes RTC's 16 over SysTick's 0+8 = 8. The interrupt, fault and NMI levels each
// add a 36-byte exception frame, giving 108. The total is 144+16+108 = 268.
TEST_F(Bound, AddsTheDeepestChainOfEachLevelAndOneExceptionFramePerLevel) {
  const auto reset = fn("Reset_Handler", 0), main_fn = fn("main", 24), shallow = fn("shallow", 100),
             deep = fn("deep", 40), leaf = fn("leaf", 80), rtc = fn("RTC_IRQHandler", 16),
             systick = fn("SysTick_Handler", 0), tick = fn("TimingDelay_Decrement", 8),
             hard = fn("HardFault_Handler", 0), nmi = fn("NMI_Handler", 0);
  call(reset, main_fn);
  call(main_fn, shallow);
  call(main_fn, deep);
  call(deep, leaf);
  call(systick, tick);
  p.vectors[1] = reset;
  p.vectors[2] = nmi;
  p.vectors[3] = hard;
  p.vectors[15] = systick;
  p.vectors[19] = rtc;

  const auto b = stackbound::bound_stack(p);
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(b.thread.bytes, 0u + 24 + 40 + 80);  // deep > leaf beats shallow
  ASSERT_EQ(b.thread.steps.size(), 4u);
  // Steps run in call order: Reset_Handler, main, deep, leaf.
  EXPECT_EQ(b.thread.steps[3].function, "leaf");
  EXPECT_EQ(b.interrupt.bytes, 16u);  // RTC and SysTick share one level: the larger counts
  EXPECT_EQ(b.interrupt.steps.front().function, "RTC_IRQHandler");
  EXPECT_EQ(b.exception_frame_bytes(), 3u * 36);
  EXPECT_EQ(b.worst_case(), 144u + 16 + 108);
  // All ten functions are counted, including shallow, which is off the worst chain.
  EXPECT_EQ(b.functions, 10u);
}

// f's compiler frame of 16 replaces its disassembly frame of 12. Reset_Handler has only a
// disassembly frame, so each source counts once.
TEST_F(Bound, PrefersTheCompilersFrameToTheDisassemblys) {
  const auto reset = fn("Reset_Handler", 0), f = fn("f", 12);
  at(f).compiler_frame = 16;
  call(reset, f);
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  EXPECT_EQ(b.thread.bytes, 16u);
  EXPECT_EQ(b.compiler_frames, 1u);
  EXPECT_EQ(b.disassembly_frames, 1u);
}

// walk and step call each other. The error spells the cycle out with " > " between the names.
TEST_F(Bound, RefusesRecursion) {
  const auto reset = fn("Reset_Handler", 0), a = fn("walk", 16), b_fn = fn("step", 8);
  call(reset, a);
  call(a, b_fn);
  call(b_fn, a);
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  EXPECT_TRUE(has_error(b, "recursion")) << (b.errors.empty() ? "" : b.errors.front());
  EXPECT_TRUE(has_error(b, "walk > step > walk"));
}

// The __sfp and __sinit.part.0 cycle is accepted and followed twice: 0+24+32+24+32 = 112. The
// memset branch from the second __sfp reaches only 0+24+32+24+4 = 84.
TEST_F(Bound, UnrollsTheLibrarysGuardedRecursionTwice) {
  const auto reset = fn("Reset_Handler", 0), sfp = fn("__sfp", 24), sinit = fn("__sinit.part.0", 32),
             memset_fn = fn("memset", 4);
  call(reset, sfp);
  call(sfp, sinit);
  call(sfp, memset_fn);
  call(sinit, sfp);
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  // gtest builds the message only on failure, so front() is reached only when errors is non-empty.
  EXPECT_TRUE(b.errors.empty()) << b.errors.front();
  EXPECT_EQ(b.thread.bytes, 2u * (24 + 32));  // a third __sfp is ruled out
}

// The indirect site in _printf_i resolves only to address-taken functions. __sfputs_r gives 48+24
// = 72. Had __ssputs_r's 200 counted, the bound would be 248.
TEST_F(Bound, ResolvesIndirectCallsToAddressTakenMembersOfTheirFamily) {
  const auto reset = fn("Reset_Handler", 0), core = fn("_printf_i", 48), to_stream = fn("__sfputs_r", 24),
             to_string = fn("__ssputs_r", 200);
  at(core).indirect_sites.push_back(at(core).start + 4);
  call(reset, core);
  p.address_taken[to_stream] = 0x08004000;  // __ssputs_r is linked but never put in a pointer
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(b.thread.bytes, 48u + 24);
  EXPECT_EQ(b.indirect_sites, 1u);
  (void)to_string;
}

// Both an indirect site in an unknown function and an address-taken function that no rule covers
// are reported. Neither stops the other from being found.
TEST_F(Bound, RefusesIndirectCallsAndPointerTargetsNoRuleCovers) {
  const auto reset = fn("Reset_Handler", 0), dispatch = fn("dispatch", 8), handler = fn("onEvent", 8);
  at(dispatch).indirect_sites.push_back(at(dispatch).start + 2);
  call(reset, dispatch);
  p.address_taken[handler] = 0x08004000;
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  EXPECT_TRUE(has_error(b, "dispatch: indirect call"));
  EXPECT_TRUE(has_error(b, "address of onEvent is taken"));
}

// Runtime_Init's indirect site reaches the listed constructor: 0+8+40 = 48.
TEST_F(Bound, RunsTheConstructorTablesFromTheStartUpsLoop) {
  const auto reset = fn("Reset_Handler", 0), init = fn("Runtime_Init", 8), ctor = fn("_GLOBAL__sub_I_x", 40);
  at(init).indirect_sites.push_back(at(init).start + 6);
  call(reset, init);
  p.constructors.push_back(ctor);
  p.address_taken[ctor] = 0x08004000;
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  EXPECT_TRUE(b.errors.empty());
  EXPECT_EQ(b.thread.bytes, 48u);
}

// An unknown stack change in Reset_Handler is tolerated. The same change in any other function
// yields exactly one error, naming that function.
TEST_F(Bound, RefusesAStackPointerSetFromARegisterExceptByTheResetHandler) {
  const auto reset = fn("Reset_Handler", 0), f = fn("switcher", 8);
  at(reset).unknown_stack.push_back("0x8000100: mov sp, r1");
  at(f).unknown_stack.push_back("0x8000140: mov sp, r0");
  call(reset, f);
  p.vectors[1] = reset;
  const auto b = stackbound::bound_stack(p);
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_NE(b.errors.front().find("switcher"), std::string::npos);
}

// A frame size from the compiler is not enough when the compiler marks it unbounded.
TEST_F(Bound, RefusesFramesTheCompilerCouldNotBound) {
  const auto reset = fn("Reset_Handler", 0), f = fn("vla", 8);
  at(f).compiler_frame = 8;
  at(f).compiler_unbounded = true;
  call(reset, f);
  p.vectors[1] = reset;
  EXPECT_TRUE(has_error(stackbound::bound_stack(p), "vla: the compiler found no static bound"));
}

}  // namespace
