// Fault test image: an undefined instruction in main, which the board must report
// (with the function) instead of running on.
extern "C" {
volatile unsigned vb_after_fault = 0;
}

int main() {
  asm volatile("udf #7");
  vb_after_fault = 1;
  return 0;
}
