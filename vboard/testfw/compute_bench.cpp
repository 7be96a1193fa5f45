// Compute-bound image for `make bench` and the core's own tests: at 72 MHz from the PLL
// with 2 flash wait states and the prefetch buffer, it repeats rounds of plain work
// (a bitwise CRC-32, an insertion sort, a small matrix product, string handling, a
// divide-heavy loop and an LDM/STM block copy) forever, with no polling and no
// interrupt: nothing the board's fast path could skip. Each round folds its results into
// vb_sum and counts itself in vb_rounds, so a host test can tell that two runs did the
// same work in the same cycles.
#include <cstdint>

#include "testfw.hpp"

extern "C" {

volatile std::uint32_t vb_rounds = 0;
volatile std::uint32_t vb_sum = 0;
volatile std::uint32_t vb_ready = 0;  // the PLL runs

std::uint32_t vb_words[64];
std::uint32_t vb_copy[64] __attribute__((aligned(8)));
std::int32_t vb_a[6][6], vb_b[6][6], vb_c[6][6];
char vb_text[2][16];

// 32 bytes from `from` to `to` a pass, 16 at a time through r3-r6.
void copy_blocks(std::uint32_t* to, const std::uint32_t* from, std::uint32_t passes);
asm(".text\n .balign 4\n .thumb_func\n .global copy_blocks\ncopy_blocks:\n"
    " push {r4-r6}\n"
    "1: ldmia r1!, {r3-r6}\n stmia r0!, {r3-r6}\n ldmia r1!, {r3-r6}\n stmia r0!, {r3-r6}\n"
    " subs r2, #1\n bne 1b\n pop {r4-r6}\n bx lr\n");
}

namespace {

using testfw::reg;
using testfw::use_pll_72mhz;

std::uint32_t next_random(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed;
}

std::uint32_t crc32(const std::uint8_t* data, unsigned n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t sort_words(std::uint32_t& seed) {
  for (auto& w : vb_words) w = next_random(seed) >> 8;
  for (unsigned i = 1; i < 64; ++i) {
    const std::uint32_t v = vb_words[i];
    unsigned j = i;
    for (; j > 0 && vb_words[j - 1] > v; --j) vb_words[j] = vb_words[j - 1];
    vb_words[j] = v;
  }
  return vb_words[0] ^ vb_words[31] ^ vb_words[63];
}

std::uint32_t matrix_product(std::uint32_t& seed) {
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      vb_a[i][j] = static_cast<std::int32_t>(next_random(seed) >> 20) - 2048;
      vb_b[i][j] = static_cast<std::int32_t>(next_random(seed) >> 20) - 2048;
    }
  std::uint32_t trace = 0;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      std::int32_t s = 0;
      for (int k = 0; k < 6; ++k) s += vb_a[i][k] * vb_b[k][j];
      vb_c[i][j] = s;
      if (i == j) trace += static_cast<std::uint32_t>(s);
    }
  return trace;
}

// Decimal text of a number (a divide a digit), reversed in place, then compared.
unsigned to_text(std::uint32_t v, char* out) {
  unsigned n = 0;
  do {
    out[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (unsigned i = 0; i < n / 2; ++i) {
    const char t = out[i];
    out[i] = out[n - 1 - i];
    out[n - 1 - i] = t;
  }
  out[n] = 0;
  return n;
}

int compare_text(const char* a, const char* b) {
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}

std::uint32_t strings(std::uint32_t& seed) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    sum += to_text(next_random(seed), vb_text[0]);
    sum += to_text(next_random(seed) >> (i * 3), vb_text[1]);
    sum += static_cast<std::uint32_t>(compare_text(vb_text[0], vb_text[1]));
  }
  return sum;
}

std::uint32_t divisions(std::uint32_t& seed) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 24; ++i) {
    std::uint32_t a = next_random(seed) >> (i & 15), b = (next_random(seed) >> (20 + (i & 7))) | 1;
    while (b) {  // Euclid: a remainder a step
      const std::uint32_t r = a % b;
      a = b;
      b = r;
    }
    const auto s = static_cast<std::int32_t>(next_random(seed));
    sum += a + static_cast<std::uint32_t>(s / ((static_cast<std::int32_t>(i) - 12) | 1));
  }
  return sum;
}

std::uint32_t block_copy() {
  copy_blocks(vb_copy, vb_words, sizeof vb_copy / 32);
  return vb_copy[5] + vb_copy[60];
}

}  // namespace

int main() {
  use_pll_72mhz();
  vb_ready = 1;
  std::uint32_t seed = 12345;
  for (;;) {
    std::uint32_t sum = crc32(reinterpret_cast<const std::uint8_t*>(vb_words), sizeof vb_words);
    sum += sort_words(seed);
    sum += matrix_product(seed);
    sum += strings(seed);
    sum += divisions(seed);
    sum += block_copy();
    vb_sum = vb_sum * 31u + sum;
    vb_rounds = vb_rounds + 1;
  }
}
